/*
 * Holds the single process-wide sink; installing another replaces it, without locking.
 */
#include "spu2_sink.hpp"

#include <utility>

namespace ps2::iop::spu2 {

namespace {
Sink g_sink;
}  // namespace

void set_sink(Sink sink) { g_sink = std::move(sink); }

const Sink &sink() { return g_sink; }

}  // namespace ps2::iop::spu2
