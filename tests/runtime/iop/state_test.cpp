// The "iop" state section: written, read and written again byte for byte with a busy IOP; trap
// words brought in line with a boot whose built-in ids differ; the saves that are refused; damaged
// sections that fail with an error.
#include "state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace state_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::run;
using iop_test::word;

constexpr u32 kSaveVersion = 9;

void note_job(const kernel::Job &) {}

std::vector<u8> save() {
    state::Writer w;
    w.version = kSaveVersion;
    iop::state(w);
    return w.take();
}

void load(const std::vector<u8> &bytes) {
    state::Reader r(bytes.data(), bytes.size());
    r.version = kSaveVersion;
    iop::state(r);
    EXPECT_EQ(r.available(), 0u) << "the whole section is read";
}

// The error a load of these bytes fails with.
std::string load_error(const std::vector<u8> &bytes) {
    try {
        load(bytes);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "(no error)";
}

std::size_t find(const std::vector<u8> &bytes, const void *what, std::size_t size, std::size_t from = 0) {
    const auto *w = static_cast<const u8 *>(what);
    const auto it = std::search(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), w, w + size);
    return it == bytes.end() ? std::string::npos : static_cast<std::size_t>(it - bytes.begin());
}

std::size_t find_tag(const std::vector<u8> &bytes, const char *tag) {
    char padded[8] = {};
    std::strncpy(padded, tag, sizeof padded);
    return find(bytes, padded, sizeof padded);
}

class IopState : public ::testing::Test {
protected:
    // A boot with the fixture's library "kfixture", optionally after `extra` other built-ins, so
    // that its id moves.
    void boot(int extra = 0) {
        iop_test::boot();
        for (int i = 0; i < extra; ++i) iop::register_hle("extra", static_cast<u32>(i), [](Cpu &) {});
        fixture_id = iop::register_hle("kfixture", 4, [](Cpu &c) { c.r[iop::kV0] = 0; });
        for (u32 kind : {7u, 8u}) kernel::register_job(kind, note_job);
        loops = iop_test::load("iop_loops");
    }
    // A module linked to built-ins and one linked to the other's library, threads waiting, ready
    // and dormant, events queued, an interrupt handler.
    void busy() {
        fixture = iop_test::load_irx("iop_fixture");
        exporter = iop_test::link_irx("iop_exporter");
        kernel::register_library("kguest", exporter.at("kguest_exports"));
        importer = iop_test::link_irx("iop_importer");
        const u32 sleep = iop_test::builtin([](Cpu &c) { kernel::block(c, kernel::WaitKind::Sema, 2); });
        iop_test::spawn(iop_test::address_of(loops, "call_forever"), 5, 0, sleep);
        iop_test::spawn(iop_test::address_of(loops, "spin"), 20);
        iop_test::spawn(iop_test::address_of(loops, "spin"), 20);
        kernel::create_thread(iop_test::address_of(loops, "spin"), 0x100, 30, 0, 0, 0);
        kernel::register_interrupt(9, 0x00100000, 0x44, 1);
        kernel::interrupt_state(true);
        run(10'000);
        iop::run(3);
        kernel::schedule(kernel::now() + 100, {7, {1, 2, 3, 4}});
        kernel::schedule(kernel::now() + 100, {8, {5, 6, 7, 8}});
        kernel::schedule(kernel::now() + 50, {6, {2, 0, 0, 0}});
    }
    std::vector<guest::Symbol> loops;
    iop_test::Module fixture, exporter, importer;
    u32 fixture_id = 0;
};

TEST_F(IopState, WrittenReadAndWrittenAgainGivesTheSameBytes) {
    boot();
    busy();
    ASSERT_EQ(kernel::g_threads.size(), 5u);
    const std::vector<u8> first = save();
    // The nested sections, in their order, after the registers and RAM.
    std::size_t at = 8 + sizeof(Cpu) + iop::kRamBytes;
    for (const char *tag : {"iopkern", "ioplibs", "cdvd", "cdvdfsv", "iophw", "sio2", "spu2", "iopio"}) {
        const std::size_t found = find_tag(first, tag);
        EXPECT_GE(found, at) << tag;
        at = found;
    }

    boot();
    load(first);
    EXPECT_EQ(kernel::g_threads.size(), 5u);
    EXPECT_EQ(kernel::g_modules.size(), 3u);
    EXPECT_EQ(kernel::g_events.size(), 3u);
    EXPECT_EQ(save(), first);

    // The loaded machine runs on: the events fire, the running thread goes on.
    const s32 running = kernel::g_current;
    run(1000);
    EXPECT_TRUE(kernel::g_events.empty());
    EXPECT_EQ(kernel::g_current, running);
}

// Loaded into a boot whose built-in ids are shifted, every trap-linked import stub and every
// kernel stub holds this boot's id; stubs that jump to a guest library stay.
TEST_F(IopState, ALoadBringsTrapWordsInLineWithTheCurrentIds) {
    boot();
    busy();
    const u32 stub = fixture.at("fixture_report");
    const u32 old_id = fixture_id;
    ASSERT_EQ(word(stub), 0xFC000000u | old_id);
    const u32 jump = word(importer.at("guest_triple"));
    const std::vector<u8> saved = save();

    boot(1);
    ASSERT_EQ(fixture_id, old_id + 1);
    const u32 extra_stub = iop_test::builtin([](Cpu &) {});
    const u32 extra_id = kernel::g_hle_stubs.back().second;
    load(saved);
    EXPECT_EQ(word(stub), 0xFC000000u | fixture_id);
    EXPECT_EQ(word(stub + 4), 0x24000004u);
    EXPECT_EQ(word(importer.at("guest_triple")), jump);
    EXPECT_EQ(word(0x1000), 0xFC000000u);
    EXPECT_EQ(word(0x1010), 0xFC000001u);
    EXPECT_EQ(word(extra_stub), 0xFC000000u | extra_id);
}

TEST_F(IopState, SavesInsideAGuestCallOrWhileAModuleStartsAreRefused) {
    boot();
    std::string inside;
    const u32 saver = iop_test::builtin([&](Cpu &) {
        try {
            save();
        } catch (const std::runtime_error &e) {
            inside = e.what();
        }
    });
    kernel::call_guest(saver);
    EXPECT_EQ(inside, "the IOP is inside a guest call");

    iop_test::load_irx("iop_fixture");
    try {
        save();
        ADD_FAILURE() << "saved while a module starts";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "an IOP module is still starting");
    }
    run(5000);
    EXPECT_NO_THROW(save());
}

TEST_F(IopState, DamagedSectionsFailWithAnError) {
    boot();
    busy();
    kernel::schedule(0x123456789ABCDEull, {7, {0, 0, 0, 0}});
    const std::vector<u8> good = save();
    const u64 marker = 0x123456789ABCDEull;
    const std::size_t event = find(good, &marker, sizeof marker);
    ASSERT_NE(event, std::string::npos);
    const std::size_t kind = event + 16;
    const std::size_t threads = find_tag(good, "iopkern") + 8;

    struct Case {
        const char *what;
        std::size_t at;
        u32 value;
        std::string error;
    };
    const Case cases[] = {
        {"an event of kind 99", kind, 99, "IOP state: a timed job of kind 99 has no function"},
        {"an event of kind 0", kind, 0, "IOP state: a timed job of kind 0 has no function"},
        {"an event of a kind without a function", kind, 13, "IOP state: a timed job of kind 13 has no function"},
        {"more threads than data", threads, 100'000, "IOP state: 100000 threads do not fit in the data left"},
        {"a count that wraps", threads, 0xFFFFFFFF, "IOP state: 4294967295 threads do not fit in the data left"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<u8> bad = good;
        std::memcpy(bad.data() + c.at, &c.value, 4);
        boot();
        kernel::register_job(13, nullptr);  // whatever the boot registers, this kind has no function here
        EXPECT_EQ(load_error(bad), c.error);
    }

    // A module name longer than what is left.
    std::vector<u8> bad = good;
    const std::string name = "kestrel fixture";
    const std::size_t length = find(good, name.data(), name.size(), threads) - 4;
    const u32 huge = 0x7FFFFFFF;
    std::memcpy(bad.data() + length, &huge, 4);
    boot();
    EXPECT_EQ(load_error(bad), "IOP state: 2147483647 name bytes do not fit in the data left");

    // Cut short in the kernel's last values.
    boot();
    const std::vector<u8> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(find_tag(good, "ioplibs") - 10));
    EXPECT_EQ(load_error(cut), "state file is truncated");
}

}  // namespace state_test
}  // namespace
