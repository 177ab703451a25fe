// The GS register model's stand-in until it is built: nothing is drawn and there is no picture.
// The window thread's drain still empties the render ring, so that a threaded run does not stop
// on a full ring, and hands every "present" message to its callback.
#include "gs.hpp"

#include <cstring>

#include "queue.hpp"

namespace ps2::gs {

namespace {
u32 g_present_frame = 0;
}  // namespace

void init() {}

void start_thread() { queue::render().start(queue::kRingBytes); }

int render_pending(const std::function<void(const DisplayRegs &)> &on_present, double) {
    queue::role() = 2;
    queue::Ring &ring = queue::render();
    if (ring.size == 0) return 0;
    queue::Header header;
    const u8 *payload = nullptr;
    while (ring.peek(header, payload)) {
        const bool picture =
            header.type == static_cast<u32>(queue::Type::Present) && header.bytes == sizeof(DisplayRegs);
        if (picture) {
            DisplayRegs regs;
            std::memcpy(&regs, payload, sizeof regs);
            g_present_frame = header.arg_a;
            if (on_present) on_present(regs);
        }
        ring.pop(header);
        if (picture) return 1;
    }
    return 0;
}

void post_present() {}
void flush_and_wait() {}
bool present() { return false; }
bool present(const DisplayRegs &) { return false; }
bool display(std::vector<u32> &, u32 &, u32 &) { return false; }
bool display(const DisplayRegs &, std::vector<u32> &, u32 &, u32 &) { return false; }
bool copy_frame(std::vector<u32> &, u32 &, u32 &) { return false; }
bool copy_frame(const DisplayRegs &, std::vector<u32> &, u32 &, u32 &) { return false; }
int attach_window(int, void *, u64, void *, const char *, u32, u32) { return 0; }
void resize_window(u32, u32) {}
u32 present_frame() { return g_present_frame; }
double gpu_busy_ms() { return 0.0; }
u64 primitives_drawn() { return 0; }

// Register, event and transfer stand-ins: the privileged registers read 0 and take no writes,
// events raise nothing, and a GS-to-host transfer reads zeros.
void reset() {}
u64 read_privileged(u32) { return 0; }
void write_privileged(u32, u64) {}
void vblank(bool) {}
void raise_finish() {}
void read_image(u8 *out, u32 quadwords) { std::memset(out, 0, 16ull * quadwords); }

void stats() {}

}  // namespace ps2::gs
