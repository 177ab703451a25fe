// What the runner shell uses of the memory card in slot 1.
#pragma once

#include <string>

namespace ps2 {

// Writes the card image to its file when it changed since the last write. `quick` is for callers
// on another thread than the emulation thread that must not wait long for the card.
void flush_memory_card(bool quick);
// For the crash reporter: saves a card that changed since its last write to the card's "crash"
// sibling file. 0: nothing to save; 1: saved, `path` names the copy; 2: the card stayed busy;
// 3: the copy could not be written.
int save_memory_card_after_crash(std::string &path);

}  // namespace ps2
