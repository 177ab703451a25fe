// The IOP's DVD drive library cdvdman, replaced by host code over the disc image, and the two
// functions that fetch whole files from the disc: read_disc_file and load_module. Emulation
// thread only.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "iop/kernel.hpp"

namespace ps2::iop::kernel {

// The drive: a read in flight, its callback, its waiters and the read's progress.
struct Drive {
    bool busy = false;
    u32 callback = 0;  // IOP address, 0 for none
    u32 error = 0;     // always 0, cleared when a read starts
    std::vector<s32> waiters;  // threads blocked in sceCdSync, in the order they blocked
    u64 read_start = 0;  // IOP cycles
    u32 read_count = 0;  // sectors
};
extern Drive g_cd;

// The streaming state, saved as it stands (20 bytes).
struct StreamState {
    u32 buffer_sectors;
    u32 banks;
    u32 buffer;
    u32 position;  // sector
    u8 streaming;
    u8 padding[3];
};
static_assert(sizeof(StreamState) == 20);
extern StreamState g_st;

inline constexpr u32 kJobCdRead = 7;

bool cd_busy();
// The drive's clock as an 8-byte BCD record: status 0, second, minute, hour, 0, day, month,
// year modulo 100, in Japan's time (the emulated clock plus nine hours, the date moving with it).
std::array<u8, 8> clock_record();
// A whole disc file; empty when it is missing, a directory or larger than 64 MiB.
std::vector<u8> read_disc_file(const std::string &path);

}  // namespace ps2::iop::kernel

namespace ps2::iop {

// Reads a module file ("cdrom0:\..." from the disc; "rom0:..." and anything else bring no bytes)
// and loads and starts it with load_module_buffer: the module id or a negative refusal.
s32 load_module(const std::string &path, const std::string &args, ModuleDone done);

}  // namespace ps2::iop
