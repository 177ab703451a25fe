// What the runner shell uses of the memory card in slot 1.
#pragma once

namespace ps2 {

// Writes the card image to its file when it changed since the last write. `quick` is for callers
// on another thread than the emulation thread that must not wait long for the card.
void flush_memory_card(bool quick);

}  // namespace ps2
