/*
 * Supplies the globals and device functions that the hardware register, timer and DMA code links
 * against, so that code runs without the real devices. Most device calls append a line of text to
 * g_calls, while GIF and VIF data is copied into g_gif and g_vif; tests then compare these logs
 * with what they expect. Reads return values made from the register asked for, or values that a
 * test placed beforehand. fresh() puts the logs and the clock back to a known start, and advance()
 * moves the time.
 */
#include "hw_doubles.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

#include "clock.hpp"
#include "gif.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "ipu.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "ps2/generated.hpp"
#include "ps2/memory.hpp"
#include "sif.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vif.hpp"
#include "vu_thread.hpp"

namespace doubles {

std::vector<std::string> g_calls;
std::vector<Received> g_gif;
std::vector<Received> g_vif;
std::uint64_t g_gif_quadwords = 0;
std::uint64_t g_gif_transfers = 0;
bool g_vif_stalled[2] = {false, false};
bool g_interruptible = false;
int g_wake_idle = 0;
int g_drains = 0;
std::map<std::uint32_t, std::uint64_t> g_gs_regs;
std::uint8_t g_image_byte = 1;
std::vector<std::vector<std::uint8_t>> g_ipu_out;

std::vector<std::uint32_t> gif_words() {
    std::vector<std::uint32_t> all;
    for (const Received &r : g_gif) all.insert(all.end(), r.words.begin(), r.words.end());
    return all;
}

int count_calls(const std::string &prefix) {
    int n = 0;
    for (const std::string &c : g_calls) n += c.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

// The reset comes first because the devices log their own resets, and those lines must be gone
// before a test looks at g_calls. The values that tests place themselves (g_gs_regs,
// g_vif_stalled, g_interruptible, g_image_byte, g_ipu_out) and g_options are not touched here, so
// they carry over within a process.
void fresh() {
    ps2::hw::reset();
    ps2::g_events.clear();
    ps2::g_base = 0;
    ps2::g_given = 0;
    ps2::g_cpu.budget = 0;
    g_calls.clear();
    g_gif.clear();
    g_vif.clear();
    g_gif_quadwords = 0;
    g_gif_transfers = 0;
    g_wake_idle = 0;
    g_drains = 0;
}

// Due events do not fire here; the test calls run_due_events() afterwards.
void advance(std::uint64_t cycles) { ps2::g_base += cycles; }

// The copy is unchecked: offset and length must stay within g_ram.
void put_words(std::uint32_t ram_offset, const std::vector<std::uint32_t> &words) {
    std::memcpy(ps2::g_ram + ram_offset, words.data(), words.size() * 4);
}

std::uint32_t ram_word(std::uint32_t ram_offset) {
    std::uint32_t w;
    std::memcpy(&w, ps2::g_ram + ram_offset, 4);
    return w;
}

std::vector<std::uint32_t> tag(std::uint32_t id, std::uint32_t qwc, std::uint32_t addr, bool irq, std::uint32_t w2,
                               std::uint32_t w3) {
    // The count takes bits 0-15, the id starts at bit 28 and the interrupt flag is bit 31, so an
    // id above 7 would run into the flag. Id 3 with count 4 and irq gives 0xB0000004.
    return {(qwc & 0xFFFF) | (id << 28) | (irq ? 0x80000000u : 0), addr, w2, w3};
}

namespace {
std::vector<std::uint32_t> words_of(const void *data, std::size_t count) {
    std::vector<std::uint32_t> w(count);
    std::memcpy(w.data(), data, count * 4);
    return w;
}
}  // namespace

}  // namespace doubles

using doubles::g_calls;

namespace ps2 {

Cpu g_cpu;
Options g_options;
u64 g_frames = 0;
bool g_resumed = false;
u64 g_iop_synced = 0;

alignas(64) u8 g_ram[kRamSize + kGuardSize];
alignas(64) u8 g_spr[kScratchpadSize + kGuardSize];
alignas(16) u8 g_vu0_code[4096];
alignas(16) u8 g_vu0_mem[4096];
alignas(16) u8 g_vu1_code[16384];
alignas(16) u8 g_vu1_mem[16384];
bool g_watch_on = false;
u32 g_watch_base = 0;
u32 g_watch_end = 0;

void watch_hit(u32, u32, const char *) {}
void watch_span(u32 a, u32 n, const char *via) {
    // Logged just while a watch is on, so tests that compare g_calls exactly see no extra lines.
    if (g_watch_on) g_calls.push_back(fmt::format("watch {:08X} {} {}", a, n, via));
}

// Records the reason and returns, so the code under test carries on after a halt.
void halt(const std::string &reason) { g_calls.push_back("halt " + reason); }
void sync_iop() {}
void vblank() { g_calls.push_back("vblank"); }
void drain_vu_thread() { ++doubles::g_drains; }

namespace iop {
void vblank(bool start) { g_calls.push_back(fmt::format("iop.vblank {}", start)); }
}  // namespace iop

namespace kernel {
void wake_idle() { ++doubles::g_wake_idle; }
bool interruptible() { return doubles::g_interruptible; }
bool in_handler() { return false; }
int current_thread() { return 1; }
// Gives an action that can be called but does nothing, whatever the alarm number.
std::function<void()> alarm_action(int) {
    return [] {};
}
}  // namespace kernel

namespace vu {
void reset() { g_calls.push_back("vu.reset"); }
void code_changed(int unit) { g_calls.push_back(fmt::format("vu.code_changed {}", unit)); }
}  // namespace vu

namespace gs {
void reset() { g_calls.push_back("gs.reset"); }
// An address that no test has set reads as 0, and find() keeps the read from adding an entry.
// Unlike gif::read and vif::read, it leaves no line in g_calls.
u64 read_privileged(u32 address) {
    const auto it = doubles::g_gs_regs.find(address);
    return it == doubles::g_gs_regs.end() ? 0 : it->second;
}
void write_privileged(u32 address, u64 value) {
    g_calls.push_back(fmt::format("gs.write {:08X} {:X}", address, value));
}
void vblank(bool start) { g_calls.push_back(fmt::format("gs.vblank {}", start)); }
void raise_finish() { g_calls.push_back("gs.raise_finish"); }
void read_image(u8 *out, u32 quadwords) {
    g_calls.push_back(fmt::format("gs.read_image {}", quadwords));
    // The counter runs on from one call to the next and wraps from 0xFF to 0.
    for (u32 i = 0; i < 16 * quadwords; ++i) out[i] = doubles::g_image_byte++;
}
}  // namespace gs

namespace gif {
void reset() { g_calls.push_back("gif.reset"); }
// Logs nothing in g_calls. The totals count each transfer, while the data is kept just for the
// first kKeep, which bounds the memory a long test takes.
void transfer(int path, const u8 *data, u32 quadwords) {
    doubles::g_gif_quadwords += quadwords;
    doubles::g_gif_transfers += 1;
    if (doubles::g_gif.size() < doubles::kKeep)
        doubles::g_gif.push_back({path, doubles::words_of(data, 4 * quadwords), false});
}
u32 read(u32 address) {
    g_calls.push_back(fmt::format("gif.read {:08X}", address));
    // The low address byte is part of the answer, so a test can tell which register was read:
    // 0x10003020 gives 0x6120.
    return 0x6100 + (address & 0xFF);
}
void write(u32 address, u32 value) { g_calls.push_back(fmt::format("gif.write {:08X} {:X}", address, value)); }
void vif1_idle() { g_calls.push_back("gif.vif1_idle"); }
}  // namespace gif

namespace vif {
void reset() { g_calls.push_back("vif.reset"); }
void transfer(int unit, const u8 *data, u32 quadwords) {
    g_calls.push_back(fmt::format("vif.transfer {} {}", unit, quadwords));
    if (doubles::g_vif.size() < doubles::kKeep)
        doubles::g_vif.push_back({unit, doubles::words_of(data, 4 * quadwords), false});
}
// Marked with tag_words to tell these words from transfer() data; kKeep does not limit them.
void transfer_words(int unit, const u32 *words, u32 count) {
    g_calls.push_back(fmt::format("vif.transfer_words {} {}", unit, count));
    doubles::g_vif.push_back({unit, doubles::words_of(words, count), true});
}
bool stalled(int unit) { return doubles::g_vif_stalled[unit & 1]; }
u32 read(int unit, u32 offset) {
    g_calls.push_back(fmt::format("vif.read {} {:X}", unit, offset));
    return 0x7000 + offset;
}
void write(int unit, u32 offset, u32 value) {
    g_calls.push_back(fmt::format("vif.write {} {:X} {:X}", unit, offset, value));
}
}  // namespace vif

namespace ipu {
void reset() { g_calls.push_back("ipu.reset"); }
u32 read32(u32 address) {
    g_calls.push_back(fmt::format("ipu.read32 {:08X}", address));
    return 0x1B000000u | (address & 0xFFFF);
}
void write32(u32 address, u32 value) { g_calls.push_back(fmt::format("ipu.write32 {:08X} {:X}", address, value)); }
// Logs the first of the four words, which is enough to recognise the quadword.
void write_fifo(const u8 *data) {
    u32 w;
    std::memcpy(&w, data, 4);
    g_calls.push_back(fmt::format("ipu.write_fifo {:X}", w));
}
void read_fifo(u8 *out) {
    g_calls.push_back("ipu.read_fifo");
    // Zeroed before the queue is looked at, so an empty queue gives a quadword of zeros. Entries
    // must hold at least 16 bytes.
    std::memset(out, 0, 16);
    if (doubles::g_ipu_out.empty()) return;
    std::memcpy(out, doubles::g_ipu_out.front().data(), 16);
    doubles::g_ipu_out.erase(doubles::g_ipu_out.begin());
}
void dma_started(int channel) { g_calls.push_back(fmt::format("ipu.dma_started {}", channel)); }
}  // namespace ipu

namespace sif {
u32 get_reg(u32 which) {
    g_calls.push_back(fmt::format("sif.get_reg {:X}", which));
    return 0x51F0 + which;
}
void set_reg(u32 which, u32 value) { g_calls.push_back(fmt::format("sif.set_reg {:X} {:X}", which, value)); }
}  // namespace sif

}  // namespace ps2
