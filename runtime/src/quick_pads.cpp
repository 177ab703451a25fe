// The vblank's pad hand-over as recording and replay see it: a running replay replaces the live
// pads by the recorded ones; otherwise a running recording notes what changed.
#include "pads.hpp"
#include "quick.hpp"

namespace ps2::quick {

void pads_hook(PadSample (&pads)[2], u32 &apply) {
    if (g_rep.active) {
        if (!g_rep.ended) replay_pads(pads, apply);
        return;
    }
    if (g_rec.file != nullptr) record_pads(pads, apply);
}

}  // namespace ps2::quick
