// What the runner shell and the save-state layer use of the memory card in slot 1.
#pragma once

#include <vector>

#include "ps2/cpu.hpp"

namespace ps2 {

// Writes the card image to its file when it changed since the last write, then (quick = false)
// reports the card's use when it changed since the last report. `quick` is for callers on another
// thread than the emulation thread: they only try the card's lock (100 x 5 ms).
void flush_memory_card(bool quick);
// For the crash reporter: saves a card that changed since its last write to the card's "crash"
// sibling file. 0: nothing to save; 1: saved, `*out` (when not null) names the copy; 2: the card
// stayed busy; 3: the copy could not be written.
int save_memory_card_after_crash(const char **out);
// A copy of the whole card image for quick saves, recordings and reports; false without a card,
// or when `wait` is false and the card stays busy through 40 tries 5 ms apart.
bool memory_card_image(std::vector<u8> &out, bool wait);

}  // namespace ps2
