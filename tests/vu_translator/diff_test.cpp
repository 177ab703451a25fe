// Compiled microprograms against the interpreters: every program of the corpus (translated ahead
// of time by the build and compiled into this test) runs compiled and interpreted from the same
// registers and data, VU1 on the fast interpreter, VU0 on the reference one, hand-over off; the
// results must agree bit for bit: registers, flags, data memory, the GIF packets kicked and the
// final cycle count. Runs that leave through vu::interpret are not compared (timing restarts
// there). Rows of the differences made on purpose pin what differs and compare the rest.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ps2/vu.hpp"
#include "runtime/vu_doubles.hpp"
#include "runtime/vu_interp_fixture.hpp"
#include "system.hpp"
#include "vu_micro.hpp"
#include "vu_translator/corpus.hpp"

void register_generated_vu();
namespace gen {
std::uint32_t g_final_t = 0;
}

namespace {

using ps2::Vu0Regs;
using vu_corpus::Case;
using vu_corpus::Check;

std::uint8_t *data_of(int unit) { return unit == 0 ? ps2::g_vu0_mem : ps2::g_vu1_mem; }
std::size_t data_size(int unit) { return unit == 0 ? sizeof ps2::g_vu0_mem : sizeof ps2::g_vu1_mem; }

// What one run leaves.
struct Outcome {
    Vu0Regs r;
    std::vector<std::uint8_t> mem;
    std::vector<doubles::Packet> packets;
    std::uint32_t t = 0;
};

// Loads the case, registers the corpus once, and returns its compiled function (null: the
// generator refused it).
ps2::vu::ProgramFn prepare(const Case &c) {
    static const bool registered = (register_generated_vu(), true);
    (void)registered;
    vutest::clear_units();
    std::memcpy(c.unit == 0 ? ps2::g_vu0_code : ps2::g_vu1_code, c.code.data(), c.code.size());
    ps2::vu::code_changed(c.unit);
    ps2::vu::interp_switches().no_handoff = true;
    return c.unit == 0 ? ps2::vu::lookup_vu0(c.entry) : ps2::vu::lookup(c.entry);
}

void start(const Case &c, const Vu0Regs *regs = nullptr) {
    Vu0Regs &r = *ps2::vu::regs(c.unit);
    vu_corpus::seed(r, data_of(c.unit), static_cast<std::uint32_t>(data_size(c.unit) / 16), c.seed);
    if (regs) r = *regs;
}

Outcome finish(const Case &c, std::size_t packets_before) {
    Outcome o;
    o.r = *ps2::vu::regs(c.unit);
    o.mem.assign(data_of(c.unit), data_of(c.unit) + data_size(c.unit));
    const std::vector<doubles::Packet> all = doubles::packets();
    o.packets.assign(all.begin() + static_cast<std::ptrdiff_t>(packets_before), all.end());
    return o;
}

// Runs compiled; false when the program left through vu::interpret.
bool run_compiled(const Case &c, ps2::vu::ProgramFn fn, Outcome &out, const Vu0Regs *regs = nullptr) {
    start(c, regs);
    std::int64_t left = -1;
    ps2::vu::g_capture = c.unit == 1 ? &left : nullptr;
    const std::size_t before = doubles::packets().size();
    gen::g_final_t = 0;
    // VU0 leaves through vu::interpret by running the reference interpreter to the end.
    constexpr std::uint32_t kUnset = 0xFFFFFFFFu;
    ps2::vu::g_last_t[0] = kUnset;
    fn(*ps2::vu::regs(c.unit), data_of(c.unit));
    ps2::vu::g_capture = nullptr;
    out = finish(c, before);
    out.t = gen::g_final_t;
    return left < 0 && ps2::vu::g_last_t[0] == kUnset;
}

Outcome run_interpreted(const Case &c, const Vu0Regs *regs = nullptr) {
    start(c, regs);
    const std::size_t before = doubles::packets().size();
    if (c.unit == 0)
        ps2::vu::run_reference(0, c.entry);
    else
        ps2::vu::run_fast(1, c.entry);
    Outcome o = finish(c, before);
    o.t = ps2::vu::g_last_t[c.unit];
    return o;
}

// The differences, one per line; empty when the two agree.
std::string differences(const Outcome &a, const Outcome &b) {
    std::ostringstream d;
    const auto word = [&](const char *what, int index, std::uint32_t x, std::uint32_t y) {
        if (x != y)
            d << what << (index >= 0 ? "[" + std::to_string(index) + "]" : "") << std::hex << ": compiled 0x" << x
              << ", interpreted 0x" << y << std::dec << "\n";
    };
    for (int n = 0; n < 32; ++n)
        for (int l = 0; l < 4; ++l)
            word(("vf" + std::to_string(n) + " lane").c_str(), l, a.r.vf[n].w[l], b.r.vf[n].w[l]);
    for (int l = 0; l < 4; ++l) word("acc", l, a.r.acc.w[l], b.r.acc.w[l]);
    for (int n = 0; n < 16; ++n) word("vi", n, a.r.vi[n], b.r.vi[n]);
    word("q", -1, a.r.q, b.r.q);
    word("p", -1, a.r.p, b.r.p);
    word("i", -1, a.r.i, b.r.i);
    word("r", -1, a.r.r, b.r.r);
    word("mac", -1, a.r.mac, b.r.mac);
    word("status", -1, a.r.status, b.r.status);
    word("clip", -1, a.r.clip, b.r.clip);
    word("tpc", -1, a.r.tpc, b.r.tpc);
    word("cycles", -1, a.t, b.t);
    for (std::size_t k = 0; k < a.mem.size(); ++k)
        if (a.mem[k] != b.mem[k]) {
            d << "data memory from byte " << k << "\n";
            break;
        }
    if (a.packets.size() != b.packets.size()) {
        d << "GIF packets: compiled " << a.packets.size() << ", interpreted " << b.packets.size() << "\n";
    } else {
        for (std::size_t k = 0; k < a.packets.size(); ++k)
            if (a.packets[k].path != b.packets[k].path || a.packets[k].bytes != b.packets[k].bytes)
                d << "GIF packet " << k << " differs\n";
    }
    return d.str();
}

TEST(VuDiff, CompiledProgramsAgreeWithTheInterpreters) {
    std::map<int, std::map<std::string, int>> counts;
    int failures = 0;
    for (const Case &c : vu_corpus::corpus()) {
        if (c.check != Check::kAgree) continue;
        const ps2::vu::ProgramFn fn = prepare(c);
        if (fn == nullptr) {
            ++counts[c.unit]["refused by the generator"];
            continue;
        }
        Outcome compiled;
        if (!run_compiled(c, fn, compiled)) {
            ++counts[c.unit]["left through the interpreter"];
            continue;
        }
        const Outcome interpreted = run_interpreted(c);
        const std::string d = differences(compiled, interpreted);
        ++counts[c.unit]["compared"];
        if (!d.empty() && ++failures <= 20) ADD_FAILURE() << c.name << " (key " << std::hex << c.key << ")\n" << d;
    }
    for (const int unit : {0, 1}) {
        std::printf("[vu-diff] vu%d:", unit);
        for (const auto &[what, n] : counts[unit]) std::printf(" %s %d,", what.c_str(), n);
        std::printf("\n");
        // Most of the corpus stays compiled to the end, or the comparison says little.
        EXPECT_GT(counts[unit]["compared"],
                  3 * (counts[unit]["left through the interpreter"] + counts[unit]["refused by the generator"]));
    }
    EXPECT_EQ(failures, 0);
}

const Case &row(Check check) {
    static const std::vector<Case> all = vu_corpus::corpus();
    for (const Case &c : all)
        if (c.check == check) return c;
    throw std::runtime_error("no such row");
}

// Compiled and interpreted from the same start; `pin` checks what differs on purpose and makes it
// equal, then the rest is compared.
template <class Pin>
void compare_with(Check check, const Vu0Regs *regs, Pin pin) {
    const Case &c = row(check);
    const ps2::vu::ProgramFn fn = prepare(c);
    ASSERT_NE(fn, nullptr) << c.name;
    Outcome compiled;
    ASSERT_TRUE(run_compiled(c, fn, compiled, regs)) << c.name;
    const Outcome interpreted = run_interpreted(c, regs);
    pin(compiled.r, interpreted.r);
    EXPECT_EQ(differences(compiled, interpreted), "") << c.name;
}

Vu0Regs seeded(Check check) {
    const Case &c = row(check);
    std::vector<std::uint8_t> mem(data_size(c.unit));
    Vu0Regs r;
    vu_corpus::seed(r, mem.data(), static_cast<std::uint32_t>(mem.size() / 16), c.seed);
    return r;
}

TEST(VuDiff, MaxAndMiniOfOppositeZerosKeepTheFirstOperandWhenCompiled) {
    compare_with(Check::kMaxZeros, nullptr, [](Vu0Regs &compiled, const Vu0Regs &interpreted) {
        // MAX.xy vf1, vf13 (-0, +0), vf14 (+0, -0); MINI.xy vf2, vf14, vf13.
        EXPECT_EQ(compiled.vf[1].w[0], 0x80000000u);
        EXPECT_EQ(compiled.vf[1].w[1], 0u);
        EXPECT_EQ(compiled.vf[2].w[0], 0u);
        EXPECT_EQ(compiled.vf[2].w[1], 0x80000000u);
        EXPECT_EQ(interpreted.vf[1].w[0], 0u);
        EXPECT_EQ(interpreted.vf[1].w[1], 0u);
        EXPECT_EQ(interpreted.vf[2].w[0], 0x80000000u);
        EXPECT_EQ(interpreted.vf[2].w[1], 0x80000000u);
        compiled.vf[1] = interpreted.vf[1];
        compiled.vf[2] = interpreted.vf[2];
    });
}

TEST(VuDiff, EmptyDestMaskChangesNoFlagsWhenCompiled) {
    const Vu0Regs before = seeded(Check::kEmptyDest);
    compare_with(Check::kEmptyDest, nullptr, [&](Vu0Regs &compiled, const Vu0Regs &interpreted) {
        EXPECT_EQ(compiled.mac, before.mac);
        EXPECT_EQ(compiled.status, before.status);
        EXPECT_EQ(interpreted.mac, 0u);
        EXPECT_EQ(interpreted.status, before.status & ~0xFu);
        compiled.mac = interpreted.mac;
        compiled.status = interpreted.status;
    });
}

TEST(VuDiff, FlagUpdatesNothingReadsAreLeftOut) {
    // SUB to zero, then MUL four pairs later, whose MAC an FMAND reads: the SUB's update is left
    // out of the compiled program, so its sticky zero bit is missing at the end.
    Vu0Regs start = seeded(Check::kUnreadFlags);
    start.status = 0;
    compare_with(Check::kUnreadFlags, &start, [](Vu0Regs &compiled, const Vu0Regs &interpreted) {
        EXPECT_EQ(interpreted.status & 0x40u, 0x40u);
        EXPECT_EQ(compiled.status & 0x40u, 0u);
        EXPECT_EQ(compiled.status | 0x40u, interpreted.status);
        compiled.status = interpreted.status;
    });
    // No reader in the program: compiled code leaves MAC and status alone; the interpreter, seeing
    // a reader elsewhere in micro memory, computes them (SUB to zero: MAC zero bits, status Z).
    const Vu0Regs before = seeded(Check::kNoReaders);
    compare_with(Check::kNoReaders, nullptr, [&](Vu0Regs &compiled, const Vu0Regs &interpreted) {
        EXPECT_EQ(compiled.mac, before.mac);
        EXPECT_EQ(compiled.status, before.status);
        EXPECT_EQ(interpreted.mac, 0xFu);
        EXPECT_EQ(interpreted.status & 1u, 1u);
        compiled.mac = interpreted.mac;
        compiled.status = interpreted.status;
    });
}

// An endless program gives up after a million pairs, as the interpreter does, with its integer
// registers stored.
TEST(VuDiff, EndlessProgramsGiveUpAfterAMillionPairs) {
    for (const Case &c : vu_corpus::corpus()) {
        if (c.check != Check::kEndless) continue;
        const ps2::vu::ProgramFn fn = prepare(c);
        ASSERT_NE(fn, nullptr) << c.name;
        Outcome compiled;
        std::string err = vutest::captured([&] { run_compiled(c, fn, compiled); });
        EXPECT_NE(err.find(fmt::format("[vu{}] program at 0x0100 did not end\n", c.unit)), std::string::npos) << err;
        const Outcome interpreted = run_interpreted(c);
        // IADDI vi2 runs once per three pairs: 333,334 times in a million.
        Vu0Regs start;
        std::vector<std::uint8_t> mem(data_size(c.unit));
        vu_corpus::seed(start, mem.data(), static_cast<std::uint32_t>(mem.size() / 16), c.seed);
        EXPECT_EQ(compiled.r.vi[2], static_cast<std::uint16_t>(start.vi[2] + 333334)) << c.name;
        EXPECT_EQ(compiled.r.vi[2], interpreted.r.vi[2]) << c.name;
        EXPECT_EQ(differences(compiled, interpreted), "") << c.name;
    }
}

// With the run halting, an endless compiled program stops within 256 pairs. Last: a halt cannot be
// undone in this process (each test runs in its own).
TEST(VuDiff, HaltingStopsAnEndlessProgramWithin256Pairs) {
    vutest::captured([] { ps2::halt("test"); });
    for (const Case &c : vu_corpus::corpus()) {
        if (c.check != Check::kEndless) continue;
        const ps2::vu::ProgramFn fn = prepare(c);
        ASSERT_NE(fn, nullptr) << c.name;
        Vu0Regs start;
        std::vector<std::uint8_t> mem(data_size(c.unit));
        vu_corpus::seed(start, mem.data(), static_cast<std::uint32_t>(mem.size() / 16), c.seed);
        Outcome compiled;
        run_compiled(c, fn, compiled);
        EXPECT_LE(static_cast<std::uint16_t>(compiled.r.vi[2] - start.vi[2]), 256 / 3 + 1) << c.name;
    }
}

}  // namespace
