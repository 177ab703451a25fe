// The module manager: LoadStartModule of a module on a test disc whose start rests in DelayThread
// (the caller sleeps until the start returns), starts that report at once, modules that link but
// cannot start, refusals, StartModule with its result word on the stack, linking from IOP memory,
// and the module table's lists, searches and status record.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdvd.hpp"
#include "disc.hpp"
#include "disc/iso_writer.hpp"
#include "iop.hpp"
#include "iop/hw.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace modload_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop::Cpu;
using iop_test::call_export;
using iop_test::captured;
using iop_test::put_text;
using iop_test::put_word;
using iop_test::run;
using iop_test::Script;
using iop_test::step;
using iop_test::text;
using iop_test::word;

constexpr u32 kPath = 0x00080000;
constexpr u32 kArgs = 0x00080100;
constexpr u32 kResult = 0x00080200;
constexpr u32 kIds = 0x00080300;
constexpr u32 kCount = 0x00080380;
constexpr u32 kRecord = 0x00080400;
constexpr u32 kImage = 0x00180000;  // a module image lying in IOP memory

constexpr const char *kStarterPath = "cdrom0:\\MODULES\\STARTER.IRX;1";
constexpr u32 kStarterResult = 0x5A0;
// The start rests 1 ms in DelayThread: 36,864 IOP cycles.
constexpr u64 kStartCycles = 36'864;

u32 u(s32 v) { return static_cast<u32>(v); }

// The starter fixture where a module of it lies.
iop_test::Module starter(s32 id) {
    iop_test::Module m;
    m.id = id;
    m.base = kernel::g_modules.at(id).base;
    m.symbols = guest::symbols("iop/iop_starter");
    return m;
}

class IopModload : public iop_test::WithScripts {
protected:
    void SetUp() override {
        WithScripts::SetUp();
        const std::vector<u8> image = iop_test::irx("iop_starter");
        disc_test::Node root = disc_test::dir("", {disc_test::dir(
            "MODULES", {disc_test::file("STARTER.IRX;1", std::string(image.begin(), image.end())),
                        disc_test::file("BROKEN.IRX;1", "not a module")})});
        disc_test::write_volume(disc, 0, root);
        disc::open("modload.iso", disc.bytes.size(), disc_test::memory_reader(disc.bytes));
        put_text(kPath, kStarterPath);
    }
    // A LoadStartModule step with the path at kPath.
    static iop::HleFn load_start(u32 arg_length, u32 arg_address, u32 result) {
        return step("modload", 7, {kPath, arg_length, arg_address, result});
    }
    // A StartModule step: the result address goes in the stack word at sp + 16.
    static iop::HleFn start(s32 id, u32 arg_length, u32 arg_address, u32 result) {
        return [=](Cpu &c) {
            put_word(c.r[iop::kSp] + 16, result);
            step("modload", 8, {u(id), 0, arg_length, arg_address})(c);
        };
    }
    // Links the starter from an image put into IOP memory at kImage; its id.
    s32 link_from_memory(u32 address = kImage) {
        const std::vector<u8> image = iop_test::irx("iop_starter");
        std::memcpy(iop::g_ram + kImage, image.data(), image.size());
        return call_export("modload", 10, {address});
    }
    disc_test::Image disc;
};

TEST_F(IopModload, LoadStartModuleSleepsUntilTheStartReturns) {
    put_text(kArgs, "abc");
    Script &caller = script({load_start(4, kArgs, kResult), note('l')});
    put_word(kResult, 0xEEEE);
    run(1000);
    EXPECT_TRUE(caller.results.empty());
    ASSERT_EQ(kernel::thread(caller.id)->wait_kind, kernel::WaitKind::Host);
    ASSERT_EQ(kernel::g_modules.size(), 1u);
    const iop_test::Module m = starter(kernel::g_modules.begin()->first);
    EXPECT_EQ(kernel::g_modules.at(m.id).name, "STARTER");
    EXPECT_EQ(word(m.at("started_argc")), 2u);
    EXPECT_EQ(text(m.at("started_arg")), "abc");
    EXPECT_EQ(word(kResult), 0xEEEEu) << "not before the start returns";

    run(kStartCycles - 2000);
    EXPECT_TRUE(caller.results.empty());
    run(2000);
    EXPECT_EQ(word(m.at("start_done")), 1u);
    ASSERT_FALSE(caller.results.empty());
    EXPECT_EQ(caller.results.front(), m.id);
    EXPECT_EQ(word(kResult), kStarterResult);
    EXPECT_EQ(log, "l");
}

// An argument length of 0, an address of 0, or bytes past the end of RAM give an empty block:
// argv holds the path alone.
TEST_F(IopModload, ArgumentsOutsideRamOrMissingGiveAnEmptyBlock) {
    put_text(kArgs, "abc");
    put_text(0x1FFFFC, "xyz");  // above the first thread's stack
    struct Case {
        u32 length, address;
        u32 argc;
    };
    for (const Case &c : {Case{0, kArgs, 1}, Case{4, 0, 1}, Case{4, 0x1FFFFE, 1}, Case{4, 0x801FFFFC, 2}}) {
        SCOPED_TRACE(c.address);
        Script &caller = script({load_start(c.length, c.address, 0)});
        run(kStartCycles + 1000);
        ASSERT_EQ(caller.results.size(), 1u);
        EXPECT_EQ(word(starter(caller.results[0]).at("started_argc")), c.argc);
    }
}

// The start has reported by the time the load returns (a module the runtime serves): the id comes
// at once, without a wait. Refusals: -201 for a file that cannot be loaded, -202 with no thread to
// wait in, -100 inside an interrupt handler (nothing loaded).
TEST_F(IopModload, StartsThatReportAtOnceAndRefusals) {
    put_text(kPath + 0x40, "rom0:SIFCMD");
    put_text(kPath + 0x80, "cdrom0:\\MODULES\\BROKEN.IRX;1");
    put_text(kPath + 0xC0, "cdrom0:\\MODULES\\NONE.IRX;1");
    put_word(kResult, 0xEEEE);
    Script &served = script({step("modload", 7, {kPath + 0x40, 0, 0, kResult})});
    run(10);
    EXPECT_EQ(served.results.size(), 1u) << "no wait";
    const s32 sifcmd = served.results.at(0);
    EXPECT_EQ(kernel::g_modules.at(sifcmd).name, "SIFCMD");
    EXPECT_EQ(word(kResult), 0u);

    Script &broken = script({step("modload", 7, {kPath + 0x80, 0, 0, kResult}),
                             step("modload", 7, {kPath + 0xC0, 0, 0, kResult})});
    EXPECT_EQ(iop_test::run_captured(100),
              "[iop] cdrom0:\\MODULES\\BROKEN.IRX;1 is not an ELF module\n"
              "[iop] cannot read module cdrom0:\\MODULES\\NONE.IRX;1\n"
              "[iop] cdrom0:\\MODULES\\NONE.IRX;1 is not an ELF module\n");
    EXPECT_EQ(broken.results, (std::vector<s32>{-201, -201}));

    EXPECT_EQ(call_export("modload", 7, {kPath, 0, 0, 0}), -202) << "no running thread";
    EXPECT_EQ(call_export("modload", 8, {u(sifcmd), 0, 0, 0}), -202);

    std::vector<s32> results;
    const u32 handler = iop_test::builtin([&](Cpu &c) {
        results.push_back(call_export(c, "modload", 7, {kPath, 0, 0, 0}));
        results.push_back(call_export(c, "modload", 8, {u(sifcmd), 0, 0, 0}));
        c.r[iop::kV0] = 0;
    });
    put_word(kArgs, 10);
    put_word(kArgs + 4, 0);
    const std::size_t threads = kernel::g_threads.size();
    call_export("thbase", 35, {kArgs, handler, 0});
    run(100);
    EXPECT_EQ(results, (std::vector<s32>{-100, -100}));
    EXPECT_EQ(kernel::g_modules.size(), 1u) << "nothing loaded";
    EXPECT_EQ(kernel::g_threads.size(), threads) << "nothing started";
}

// A module that links but cannot start answers -202 at once and stays listed, as a module linked
// from memory does; no callback runs and nobody waits.
TEST_F(IopModload, AModuleThatCannotStartAnswersMinus202AtOnce) {
    // Memory for the module and its arguments but not for its 16 KiB start stack.
    Script &caller = script({load_start(0, 0, kResult)});
    const u32 hole = kernel::alloc(0x3000, 0, 0);
    while (kernel::free_max() != 0) kernel::alloc(kernel::free_max(), 0, 0);
    kernel::free(hole);
    put_word(kResult, 0xEEEE);
    EXPECT_EQ(iop_test::run_captured(100), "[iop] out of memory allocating 0x4000\n");
    EXPECT_EQ(caller.results, (std::vector<s32>{-202}));
    ASSERT_EQ(kernel::g_modules.size(), 1u);
    EXPECT_EQ(kernel::g_modules.begin()->second.name, "STARTER");
    EXPECT_EQ(word(kResult), 0xEEEEu);

    // A module without an entry address.
    iop_test::boot();
    const s32 id = link_from_memory();
    ASSERT_GT(id, 0);
    kernel::g_modules.at(id).entry = 0;
    Script &starter_caller = script({start(id, 0, 0, kResult)});
    run(100);
    EXPECT_EQ(starter_caller.results, (std::vector<s32>{-202}));
    EXPECT_EQ(call_export("modload", 17, {u(id), kRecord}), 0) << "still listed";
}

// StartModule: the caller sleeps until the start returns, then gets the id, and the result goes to
// the address in the stack word at sp + 16. A caller that was released from that wait is not woken
// by the start's end, even while it waits for something else.
TEST_F(IopModload, StartModuleSleepsUntilTheStartReturns) {
    const s32 id = link_from_memory();
    ASSERT_GT(id, 0);
    EXPECT_EQ(kernel::g_threads.size(), 0u) << "linked, not started";
    put_text(kArgs, "xy");
    put_word(kResult, 0xEEEE);
    Script &caller = script({start(id, 3, kArgs, kResult)});
    run(1000);
    EXPECT_TRUE(caller.results.empty());
    EXPECT_EQ(text(starter(id).at("started_arg")), "xy");
    run(kStartCycles);
    EXPECT_EQ(caller.results, (std::vector<s32>{id}));
    EXPECT_EQ(word(kResult), kStarterResult);

    // Released, then asleep in SleepThread when the start returns.
    const s32 again = link_from_memory();
    put_word(starter(again).at("start_result"), 0x7A0);
    Script &released = script({start(again, 0, 0, kResult), step("thbase", 24)});
    run(1000);
    EXPECT_EQ(call_export("thbase", 18, {u(released.id)}), 0);
    run(kStartCycles);
    EXPECT_EQ(released.results, (std::vector<s32>{-418}));
    EXPECT_EQ(kernel::thread(released.id)->wait_kind, kernel::WaitKind::Sleep);
    EXPECT_EQ(word(starter(again).at("start_done")), 1u);
    EXPECT_EQ(word(kResult), 0x7A0u) << "the result is still written";
}

TEST_F(IopModload, LinkingFromMemory) {
    const s32 id = link_from_memory();
    ASSERT_GT(id, 0);
    EXPECT_EQ(kernel::g_modules.at(id).name, "kestrel starter") << "the image's own name";
    EXPECT_NE(kernel::g_modules.at(id).base, kImage) << "linked where the allocator places it";
    EXPECT_GT(link_from_memory(kImage | 0x80000000), id) << "segment bits are dropped";

    std::string printed = captured([&] { EXPECT_GT(call_export("modload", 9, {kImage, 0x100000, 0}), 0); });
    EXPECT_EQ(printed,
              "[iop] modload LoadModuleBufferAddress: destination 0x00100000 offset 0x0 ignored, the module is "
              "linked elsewhere\n");
    printed = captured([&] { EXPECT_GT(call_export("modload", 9, {kImage, 0, 0}), 0); });
    EXPECT_EQ(printed, "");

    const std::size_t listed = kernel::g_modules.size();
    EXPECT_EQ(call_export("modload", 10, {0x00300000}), -201) << "past RAM";
    printed = captured([&] { EXPECT_EQ(call_export("modload", 10, {kArgs}), -201); });
    EXPECT_EQ(printed, "[iop] buffer is not an ELF module\n");
    EXPECT_EQ(kernel::g_modules.size(), listed);
    EXPECT_EQ(call_export("modload", 30, {1, 2, 3}), 0) << "SetModuleFlags";
}

TEST_F(IopModload, TheModuleTable) {
    for (const char *path : {"rom0:SYSMEM", "rom0:SIFCMD", "rom0:SIFMAN", "rom0:sifcmd", "rom0:LOADCORE"})
        iop::load_module(path, {}, {});
    const std::vector<s32> ids = [] {
        std::vector<s32> v;
        for (const auto &[id, m] : kernel::g_modules) v.push_back(id);
        return v;
    }();
    ASSERT_EQ(ids.size(), 5u);

    put_word(kIds + 8, 0xEEEE);
    EXPECT_EQ(call_export("modload", 16, {kIds, 2, kCount}), 0);
    EXPECT_EQ(std::vector<u32>({word(kIds), word(kIds + 4), word(kIds + 8)}),
              (std::vector<u32>{u(ids[0]), u(ids[1]), 0xEEEE}));
    EXPECT_EQ(word(kCount), 5u);
    EXPECT_EQ(call_export("modload", 16, {kIds, 0, 0}), 0) << "no count address";

    // Names match case aside, whole names only.
    put_text(kPath, "SifCmd");
    put_word(kIds, 0);
    put_word(kIds + 4, 0xEEEE);
    EXPECT_EQ(call_export("modload", 18, {kPath, kIds, 1, kCount}), 0);
    EXPECT_EQ(word(kIds), u(ids[1]));
    EXPECT_EQ(word(kIds + 4), 0xEEEEu) << "one id fits";
    EXPECT_EQ(word(kCount), 2u);
    EXPECT_EQ(call_export("modload", 22, {kPath}), ids[1]);
    for (const char *name : {"SIFCM", "SIFCMD1", ""}) {
        put_text(kPath, name);
        EXPECT_EQ(call_export("modload", 22, {kPath}), -202) << name;
    }

    // The status record: a name of 60 characters keeps its first 55, then zeros.
    const std::string long_name(60, 'N');
    const s32 id = iop_test::link_irx("iop_starter", "host0:" + long_name + ".IRX").id;
    const kernel::Module &m = kernel::g_modules.at(id);
    std::memset(iop::g_ram + kRecord, 0xEE, 80);
    EXPECT_EQ(call_export("modload", 17, {u(id), kRecord}), 0);
    EXPECT_EQ(text(kRecord), std::string(55, 'N'));
    std::vector<u32> words;
    for (u32 offset = 56; offset < 80; offset += 4) words.push_back(word(kRecord + offset));
    EXPECT_EQ(words, (std::vector<u32>{u(id), 0, m.entry, m.gp, m.base, m.size}));
    EXPECT_EQ(call_export("modload", 17, {99, kRecord}), -202);

    // A record that runs past the end of RAM is written round to its start, with a report.
    const std::string printed = captured([&] { EXPECT_EQ(call_export("modload", 17, {u(id), 0x1FFFC0}), 0); });
    EXPECT_EQ(printed,
              "[iop] modload ReferModuleStatus: 0x001FFFC0 size 0x50 reaches past the end of memory, written round to "
              "the start\n");
    EXPECT_EQ(text(0x1FFFC0), std::string(55, 'N'));
    EXPECT_EQ(word(0x1FFFF8), u(id));
    EXPECT_EQ(std::vector<u32>({word(0), word(4), word(8), word(12)}), (std::vector<u32>{m.entry, m.gp, m.base, m.size}))
        << "round at the start";
}

}  // namespace modload_test
}  // namespace
