// The write watch (a debugging aid: PS2_WATCH names a range of EE RAM whose every write is
// printed) and the block writes into IOP memory that the SIF and file-service models use. The
// watch values and its two report functions are declared in ps2/memory.hpp, because generated
// code tests and calls them.
#pragma once

#include <cstdint>

#include "ps2/memory.hpp"

namespace ps2 {

// Reads PS2_WATCH ("start,length", both hexadecimal) at boot and switches the watch on for that
// range of RAM offsets. An unusable value leaves the watch off without a message.
void init_watch();

}  // namespace ps2

namespace ps2::iop {

// Reports a span that reaches past the end of IOP memory; the caller handles the data. At most
// eight such reports appear per run, counted together with put_ram and fill_ram.
void bad_span(const char *what, u32 address, u64 size, const char *tail);
// Copies size bytes into IOP memory at address & 0x1FFFFF; a span past the end is reported and
// continues at the start of memory.
void put_ram(const char *what, u32 address, const void *data, u64 size);
// Fills like put_ram copies.
void fill_ram(const char *what, u32 address, u8 value, u64 size);

}  // namespace ps2::iop
