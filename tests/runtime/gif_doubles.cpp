/*
 * Stands in for the ps2::gs calls the GIF makes by turning each one into a line of text. Register
 * and image writes and Q resets go to the render log, signal and transfer notes to the scan log.
 * One mutex guards both lists, so different threads may append while a test reads, and readers get
 * copies.
 */
#include "gif_doubles.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "gs.hpp"

namespace doubles {

namespace {
std::mutex g_mutex;
std::vector<std::string> g_render;
std::vector<std::string> g_scan;

void render_line(std::string line) {
    std::lock_guard lock(g_mutex);
    g_render.push_back(std::move(line));
}

void scan_line(std::string line) {
    std::lock_guard lock(g_mutex);
    g_scan.push_back(std::move(line));
}
}  // namespace

std::vector<std::string> render_log() {
    std::lock_guard lock(g_mutex);
    return g_render;
}

std::vector<std::string> scan_log() {
    std::lock_guard lock(g_mutex);
    return g_scan;
}

void clear_gs_logs() {
    std::lock_guard lock(g_mutex);
    g_render.clear();
    g_scan.clear();
}

}  // namespace doubles

namespace ps2::gs {

void write(u32 reg, u64 value) { doubles::render_line(fmt::format("w {:X} {:X}", reg, value)); }
void write_packed(u32 reg, const Reg128 &data) {
    doubles::render_line(fmt::format("p {:X} {:016X} {:016X}", reg, data.d[0], data.d[1]));
}
void write_image(const u8 *data, u32 quadwords) {
    u32 first = 0;
    // Four bytes are read whatever quadwords says, so data must hold at least that much. A
    // difference later in the block does not show in the log.
    std::memcpy(&first, data, 4);
    doubles::render_line(fmt::format("i {} {:08X}", quadwords, first));
}
void reset_q() { doubles::render_line("q"); }
void signal(u32 reg, u64 value) { doubles::scan_line(fmt::format("s {:X} {:X}", reg, value)); }
void note_transfer(u32 reg, u64 value) { doubles::scan_line(fmt::format("t {:X} {:X}", reg, value)); }

}  // namespace ps2::gs
