// Recording stand-ins for the GS transfers, CLUT loads and downloads in gs_test, so that the register
// model's tests see which of them it calls; the real ones are tested in gs_transfer_test.
#include <fmt/format.h>

#include "gs.hpp"
#include "gs_doubles.hpp"

namespace ps2::gs {

HostTransfer g_transfer;
u8 g_carry[4];
u64 g_carried = 0;

void start_transfer(u64 trxdir) {
    g_state.trxdir = trxdir;
    doubles::g_calls.push_back(fmt::format("start_transfer {:X}", trxdir));
}
void write_image(const u8 *, u32 quadwords) { doubles::g_calls.push_back(fmt::format("write_image {}", quadwords)); }
void write_hwreg(u64 value) { doubles::g_calls.push_back(fmt::format("hwreg {:X}", value)); }
void load_clut(u64 tex0) { doubles::g_calls.push_back(fmt::format("load_clut {:X}", tex0)); }
void note_transfer(u32 reg, u64 value) { doubles::g_calls.push_back(fmt::format("note_transfer {:X} {:X}", reg, value)); }
void read_image(u8 *, u32) {}
void forget_downloads() { doubles::g_calls.push_back("forget_downloads"); }
void end_transfers() { doubles::g_calls.push_back("end_transfers"); }
void feed_image(const u8 *, u32) {}
void render_read_image(u8 *, u32) {}
void downloads_loaded() {}
void serve_download(u8 *, u32) {}
void serve_download_async(const void *, u32) {}
void drain_render() {}
void remember(const DownloadKey &, const u8 *, u32) {}
std::vector<DownloadKey> cached_downloads() { return {}; }

}  // namespace ps2::gs
