// A recording stand-in for the GIF, for the vector-unit thread's tests: it logs what the thread
// hands it and passes packets on to the render ring as the real one does on that thread.
#include <fmt/format.h>

#include "gif.hpp"
#include "queue.hpp"
#include "ring_doubles.hpp"

namespace ps2::gif {

void transfer(int path, const u8 *data, u32 quadwords) {
    doubles::log(fmt::format("gif.transfer {} {} role {}", path, quadwords, gs::queue::role()));
    gs::queue::post(gs::queue::Type::Gif, static_cast<u32>(path), quadwords, data, quadwords * 16);
}
void vif1_idle() { doubles::log("gif.vif1_idle"); }
void drop_held() { doubles::log(fmt::format("gif.drop_held render at {}", gs::queue::render().write_pos.load())); }
void stats() {}

}  // namespace ps2::gif
