// A recording stand-in for the VIF, for the tests of the rings, the vector-unit thread and the
// GIF: it logs what it is handed.
#include <fmt/format.h>

#include "ring_doubles.hpp"
#include "vif.hpp"

namespace ps2 {

namespace vif {
void transfer(int unit, const u8 *data, u32 quadwords) {
    std::string line = fmt::format("vif.transfer {} {}", unit, quadwords);
    for (u32 i = 0; i < quadwords * 4; ++i) {
        u32 w;
        __builtin_memcpy(&w, data + 4 * i, 4);
        line += fmt::format(" {:08X}", w);
    }
    doubles::log(line);
}
void transfer_words(int unit, const u32 *words, u32 count) {
    doubles::log(fmt::format("vif.transfer_words {} {} first {:08X}", unit, count, count ? words[0] : 0));
}
void write(int unit, u32 offset, u32 value) {
    if (doubles::g_vif_write_hook) doubles::g_vif_write_hook(offset, value);
    doubles::log(fmt::format("vif.write {} {:X} {:X}", unit, offset, value));
}
void reset_vu_side() { doubles::log("vif.reset_vu_side"); }
void stats() {}
}  // namespace vif

}  // namespace ps2
