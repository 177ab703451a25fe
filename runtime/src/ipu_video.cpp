// The IPU's stand-in answer until the MPEG decoder is built: no picture has been decoded unless a
// test says otherwise.
#include "ipu_video.hpp"

namespace ps2::ipu {

u64 g_stand_in_decode_frame = 0;

u64 last_decode_frame() { return g_stand_in_decode_frame; }

}  // namespace ps2::ipu
