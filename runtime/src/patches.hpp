// Memory patches: writes the runner makes to the game's memory without changing its code, once at
// boot, at every vblank or both, optionally guarded by a 16-bit word of the game. They come from
// patch files given with "--patches" (the game's own list and the launcher's boot file). PS2_POKE
// adds one-off developer writes at chosen frames.
//
// A patch file is text, groups of four fields separated by white space, read as "%u %lx %u %llx":
// kind (decimal), address (hexadecimal), size in bytes (decimal) and value (hexadecimal); usually
// one entry per line. Kinds: 0 at boot, 1 at every vblank, 2 (and 4-255) at both, 3 a condition:
// when the 16-bit word at the address differs from the value, the next `size` entries are skipped.
// Sizes 1, 2 and 4 write that many low bytes of the value; any other size writes all eight.
#pragma once

#include <string>

namespace ps2 {

// Reads a patch file and appends its entries to g_options.patches. A file that cannot be opened or
// read, or that holds anything but whole entries, is reported (with its name and the line) and
// none of its entries is kept; the result is then false.
bool load_patches(const std::string &path);

// Applies the patch list: at_boot true once at boot, false at every vblank, where the PS2_POKE
// writes of the current frame come first.
void apply_patches(bool at_boot);

}  // namespace ps2
