// Scripted stand-ins for what the IPU reaches outside itself: the toIPU and fromIPU channels, the
// interrupt controller and the frame counter.
#include <algorithm>
#include <cstring>

#include "dmac.hpp"
#include "hw.hpp"
#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "vblank.hpp"

namespace ipu_test {

std::deque<Quadword> g_dma_in;
u64 g_pulls = 0;
u64 g_out_room = 0;
std::vector<u8> g_taken;
std::vector<u32> g_raised;
u64 g_frame = 0;

void restart(u32 ctrl) {
    ps2::ipu::write32(kCtrl, kResetFifos);
    ps2::ipu::reset();
    ps2::ipu::write32(kCtrl, ctrl);
    g_dma_in.clear();
    g_pulls = 0;
    g_out_room = ~u64{0};
    g_taken.clear();
    g_raised.clear();
}

u32 reg(u32 address) { return ps2::ipu::read32(address); }
void command(u32 value) { ps2::ipu::write32(kCmd, value); }
int interrupts() { return static_cast<int>(std::count(g_raised.begin(), g_raised.end(), kIpuLine)); }

void write_fifo(const std::vector<Quadword> &q) {
    for (const Quadword &w : q) ps2::ipu::write_fifo(w.data());
}

void queue_dma(const std::vector<Quadword> &q) { g_dma_in.insert(g_dma_in.end(), q.begin(), q.end()); }

// Values are taken in the host's byte order.
std::vector<s16> taken_values() {
    std::vector<s16> v(g_taken.size() / 2);
    std::memcpy(v.data(), g_taken.data(), 2 * v.size());
    return v;
}

}  // namespace ipu_test

namespace ps2 {

u64 frame_count() { return ipu_test::g_frame; }
u64 frames_run() { return ipu_test::g_frame; }

namespace dmac {

// An empty queue returns false and leaves `out` untouched.
bool ipu_pull(u8 *out) {
    if (ipu_test::g_dma_in.empty()) return false;
    std::memcpy(out, ipu_test::g_dma_in.front().data(), 16);
    ipu_test::g_dma_in.pop_front();
    ++ipu_test::g_pulls;
    return true;
}

// Counts in quadwords and may accept only part: with room for 10 and 48 offered it stores 160
// bytes and returns 10, and the caller must keep the rest.
u64 ipu_push_many(const u8 *data, u64 n) {
    const u64 k = std::min(n, ipu_test::g_out_room);
    ipu_test::g_taken.insert(ipu_test::g_taken.end(), data, data + 16 * k);
    ipu_test::g_out_room -= k;
    return k;
}

}  // namespace dmac

namespace hw {
// Records every cause, while interrupts() counts only kIpuLine.
void intc_raise(u32 cause) { ipu_test::g_raised.push_back(cause); }
}  // namespace hw

}  // namespace ps2
