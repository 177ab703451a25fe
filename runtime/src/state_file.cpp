// The machine state file: the header, the EE part (registers, memories, clock and events), then one
// tagged section per device in a fixed order, and the end tag. One function walks the whole
// machine in both directions. Every load first keeps the running machine as an undo image, so a
// file that fails halfway leaves the machine exactly as it was.
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "clock.hpp"
#include "dmac.hpp"
#include "gif.hpp"
#include "gs.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "ipu.hpp"
#include "kernel.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "quick_files.hpp"
#include "sif.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"
#include "vif.hpp"
#include "vu_micro.hpp"
#include "vu_thread.hpp"

namespace ps2 {

namespace {

static_assert(sizeof(Cpu) == 1456, "the state file holds the EE register file as 1456 bytes");

// Test hook: the next undo image read back fails as though it were damaged.
bool g_fail_next_undo = false;

void machine_state(state::Stream &s) {
    char magic[8];
    std::memcpy(magic, kStateMagic, sizeof magic);
    u32 version = kStateVersion;
    s.bytes(magic, sizeof magic);
    s.value(version);
    if (std::memcmp(magic, kStateMagic, sizeof magic) != 0) throw std::runtime_error("not a state file");
    const bool readable = s.writing ? version == kStateVersion : version >= kStateOldest && version <= kStateVersion;
    if (!readable) throw std::runtime_error("state file from another version");
    s.version = version;

    s.tag("ee");
    s.value(g_cpu);
    s.bytes(g_ram, kRamSize);
    s.bytes(g_spr, kScratchpadSize);
    clock_state(s);

    kernel::state(s);
    hw::state(s);
    dmac::state(s);
    // The vector-unit thread works off everything posted to it before VIF, VU, GS and GIF are taken
    // or replaced; without that thread this returns at once.
    drain_vu_thread();
    vif::state(s);
    vu::state(s);
    ipu::state(s);
    gs::state(s);
    gif::state(s);
    iop::state(s);
    sif::state(s);
    s.tag("end");
}

// Reads an image over the machine; throws what the sections throw.
void restore(const u8 *data, std::size_t size) {
    state::Reader reader(data, size);
    machine_state(reader);
}

}  // namespace

namespace quick {

u64 g_size_hint = 0x3000000;

int serialize(state::Writer &writer, std::string &error) {
    try {
        std::vector<u8> &buffer = writer.buffer();
        buffer.clear();
        buffer.reserve(g_size_hint);
        machine_state(writer);
        g_size_hint = buffer.size() + 0x100000;
        return 0;
    } catch (const std::exception &e) {
        error = e.what();
        return error.find("interrupt handler") != std::string::npos ? 1 : 2;
    }
}

bool restore_state(const u8 *data, std::size_t size, std::string &error) {
    try {
        restore(data, size);
        return true;
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
}

bool restore_undo(const std::vector<u8> &undo) {
    if (g_fail_next_undo) {
        g_fail_next_undo = false;
        return false;
    }
    std::string ignored;
    return restore_state(undo.data(), undo.size(), ignored);
}

void fail_next_undo_for_test() { g_fail_next_undo = true; }

}  // namespace quick

bool save_state(const std::string &path) {
    try {
        state::Writer writer;
        std::string error;
        if (quick::serialize(writer, error) != 0) throw std::runtime_error(error);
        const std::vector<u8> &data = writer.buffer();
        if (!os::replace_file(path, data.data(), data.size(), &error)) throw std::runtime_error(error);
        std::fprintf(stderr, "[state] saved frame %llu to %s (%zu KB)\n", static_cast<unsigned long long>(g_frames),
                     path.c_str(), data.size() / 1024);
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[state] cannot save: %s\n", e.what());
        return false;
    }
}

bool load_state(const u8 *data, std::size_t size) {
    try {
        // The running machine first, so that a file that fails anywhere changes nothing.
        state::Writer undo;
        std::string error;
        if (quick::serialize(undo, error) != 0) throw std::runtime_error(error);
        if (!quick::restore_state(data, size, error)) {
            if (!quick::restore_undo(undo.buffer())) {
                std::fprintf(stderr, "[state] cannot load: %s\n", error.c_str());
                halt("a state load failed and could not be undone");
                return false;
            }
            throw std::runtime_error(error);
        }
        g_resumed = true;
        std::fprintf(stderr, "[state] loaded frame %llu\n", static_cast<unsigned long long>(g_frames));
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "[state] cannot load: %s\n", e.what());
        return false;
    }
}

bool load_state(const std::string &path) {
    std::vector<u8> data;
    if (!quick::read_whole(os::path(path), data)) {
        std::fprintf(stderr, "[state] cannot open %s\n", path.c_str());
        return false;
    }
    if (!load_state(data.data(), data.size())) return false;
    quick::card_note(path);
    return true;
}

}  // namespace ps2
