// Where the SPU2's mixed sound goes: the sink the runner shell installs before the run.
#pragma once

#include <functional>

#include "ps2/cpu.hpp"

namespace ps2::iop::spu2 {

// Takes interleaved 16-bit stereo samples and their frame count (32 frames at 48,000 Hz a batch).
using Sink = std::function<void(const s16 *samples, u32 frames)>;

// Installs the sound output; every mixed batch is passed to it from then on.
void set_sink(Sink sink);
// The installed sink (empty until one is set), which the mixer calls with each batch.
const Sink &sink();

}  // namespace ps2::iop::spu2
