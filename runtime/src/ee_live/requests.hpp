// What the translator adds to a request before the generator sees it: pointers in guest memory
// into a window, the calls of an image that are already translated, the limits of a slice of the
// main program, the entry points the program and entries.txt give for a window, and the one
// analysis of the main program they need.
#pragma once

#include <vector>

#include "ps2/cpu.hpp"
#include "recomp/live.hpp"

namespace ps2::ee::live {

// The aligned words of guest RAM that point into [start, start + size) at a non-zero word that has
// no translated code yet; ascending, without duplicates.
std::vector<u32> pointers_into(u32 start, u32 size);
// Of these addresses, those that follow a return (through a delay slot and up to eight words of
// zero filler); in their order.
std::vector<u32> function_starts(std::vector<u32> addresses);
// The J and JAL targets inside the image that already have translated code; ascending.
std::vector<u32> served_calls(const std::vector<u8> &image, u32 base);
// Limits a request for a slice of the main program to the code the build lacks.
void limit_to_new_code(recomp::LiveRequest &request);
// Adds the program's calls into the request's window and the image's entries.txt lines to its
// entries; each count grows by the addresses that source added.
void add_window_entries(recomp::LiveRequest &request, u64 &program_calls, u64 &entries_lines);
// Analyses the main program once per run (under setup_lock); returns when it is done or failed.
void ensure_analysis();

}  // namespace ps2::ee::live
