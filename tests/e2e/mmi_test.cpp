// The multimedia operations run through translated code (guest/mmi.S, rd = v0, rs = a0, rt = a1).
// Known answers worked out by hand catch operands that a lowering swaps or drops (the operands
// differ in every lane); every other operation is compared with the ps2::mmi function it must call
// on the same registers, so that its wiring (operands, destination, HI and LO, SA) is checked for
// random operands. The arithmetic itself is tested with the header.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"

namespace {

using ps2::Reg128;
using ps2::u32;
using ps2::u64;

Reg128 words(u32 w0, u32 w1, u32 w2, u32 w3) {
    Reg128 r;
    r.w[0] = w0;
    r.w[1] = w1;
    r.w[2] = w2;
    r.w[3] = w3;
    return r;
}

bool same(const Reg128 &a, const Reg128 &b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string text(const Reg128 &r) {
    char s[48];
    std::snprintf(s, sizeof s, "%08X %08X %08X %08X", r.w[3], r.w[2], r.w[1], r.w[0]);
    return s;
}

class E2eMmi : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    void call(const std::string &name) {
        ASSERT_NE(e2e::symbol(name), 0u) << name;
        const e2e::Outcome out = e2e::call(e2e::symbol(name));
        ASSERT_TRUE(out.returned) << name << ": " << out.halt;
    }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eMmi, KnownAnswersWithAsymmetricOperands) {
    const Reg128 s = words(0x00000001, 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF);
    const Reg128 t = words(0x00000010, 0x00000020, 0x00000030, 0x00000040);
    const Reg128 old = words(0xAAAA0000, 0xAAAA0001, 0xAAAA0002, 0xAAAA0003);
    struct Case {
        const char *name;
        Reg128 v0;
    };
    const Case cases[] = {
        {"psubw", words(0xFFFFFFF1, 0x7FFFFFE0, 0x7FFFFFCF, 0xFFFFFFBF)},
        {"pcgtw", words(0, 0, 0xFFFFFFFF, 0)},
        {"pextlw", words(0x10, 0x00000001, 0x20, 0x80000000)},  // t's lane below s's
        {"pextuw", words(0x30, 0x7FFFFFFF, 0x40, 0xFFFFFFFF)},
        {"ppacw", words(0x10, 0x30, 0x00000001, 0x7FFFFFFF)},  // t's even lanes below s's
        {"pcpyld", words(0x10, 0x20, 0x00000001, 0x80000000)},
        {"pcpyud", words(0x7FFFFFFF, 0xFFFFFFFF, 0x30, 0x40)},
        // The variable shifts are written "rd, rt, rs" (see mmi.S): the values come from a0, the
        // amounts from a1 (words 0 and 2 each); each result fills its doubleword sign-extended.
        {"psllvw", words(0x00010000, 0, 0xFFFF0000, 0xFFFFFFFF)},
        {"psrlvw", words(0, 0, 0x7FFF, 0)},
        {"psravw", words(0, 0, 0x7FFF, 0)},
        // Words 0 and 1 of rs count their leading sign bits; words 2 and 3 of rd keep theirs.
        {"plzcw", words(30, 0, 0xAAAA0002, 0xAAAA0003)},
        // Four bytes into the 32 bytes of rt (low) and rs (high).
        {"qfsrv", words(0x20, 0x30, 0x40, 0x00000001)},
        {"pexew", words(0x30, 0x20, 0x10, 0x40)},  // from rt alone
        {"prot3w", words(0x20, 0x30, 0x10, 0x40)},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        c.r[4] = s;
        c.r[5] = t;
        c.r[2] = old;
        c.sa = 4;
        call(k.name);
        EXPECT_TRUE(same(c.r[2], k.v0)) << text(c.r[2]) << " want " << text(k.v0);
        EXPECT_TRUE(same(c.r[4], s));
        EXPECT_TRUE(same(c.r[5], t));
    }

    // Parallel multiply: pipe k multiplies words 2k of rs and rt into LO and HI of its doubleword;
    // rd gets both 64-bit products.
    c.r[4] = s;
    c.r[5] = t;
    call("pmultw");
    EXPECT_EQ(c.lo.d[0], 0x10u);
    EXPECT_EQ(c.hi.d[0], 0u);
    EXPECT_EQ(c.lo.d[1], 0xFFFFFFFFFFFFFFD0ull);  // 0x7FFFFFFF * 0x30 = 0x17FFFFFFD0
    EXPECT_EQ(c.hi.d[1], 0x17u);
    EXPECT_TRUE(same(c.r[2], words(0x10, 0, 0xFFFFFFD0, 0x17))) << text(c.r[2]);

    // Parallel divide: rs by rt, quotients to LO, remainders to HI.
    call("pdivw");
    EXPECT_EQ(c.lo.d[0], 0u);
    EXPECT_EQ(c.hi.d[0], 1u);
    EXPECT_EQ(c.lo.d[1], 0x02AAAAAAu);
    EXPECT_EQ(c.hi.d[1], 0x1Fu);
}

// The function each operation must call, on copies of the registers the guest had.
struct Wiring {
    std::string name;
    std::function<void(ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t)> run;
};

std::vector<Wiring> wirings() {
    using namespace ps2::mmi;
    std::vector<Wiring> w;
#define THREE(f) w.push_back({#f, [](ps2::Cpu &, Reg128 &d, const Reg128 &s, const Reg128 &t) { f(d, s, t); }})
#define TWO(f) w.push_back({#f, [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { f(d, t); }})
    THREE(paddw);
    THREE(psubw);
    THREE(pcgtw);
    THREE(pmaxw);
    THREE(paddh);
    THREE(psubh);
    THREE(pcgth);
    THREE(pmaxh);
    THREE(paddb);
    THREE(psubb);
    THREE(pcgtb);
    THREE(paddsw);
    THREE(psubsw);
    THREE(pextlw);
    THREE(ppacw);
    THREE(paddsh);
    THREE(psubsh);
    THREE(pextlh);
    THREE(ppach);
    THREE(paddsb);
    THREE(psubsb);
    THREE(pextlb);
    THREE(ppacb);
    THREE(pceqw);
    THREE(pminw);
    THREE(padsbh);
    THREE(pceqh);
    THREE(pminh);
    THREE(pceqb);
    THREE(padduw);
    THREE(psubuw);
    THREE(pextuw);
    THREE(padduh);
    THREE(psubuh);
    THREE(pextuh);
    THREE(paddub);
    THREE(psubub);
    THREE(pextub);
    THREE(pinth);
    THREE(pcpyld);
    THREE(pand);
    THREE(pxor);
    THREE(pinteh);
    THREE(pcpyud);
    THREE(por);
    THREE(pnor);
    TWO(pext5);
    TWO(ppac5);
    TWO(pabsw);
    TWO(pabsh);
    TWO(pexeh);
    TWO(prevh);
    TWO(pexew);
    TWO(prot3w);
    TWO(pexch);
    TWO(pcpyh);
    TWO(pexcw);
#undef THREE
#undef TWO
    // Written "rd, rt, rs": the amounts are in rs, which is a1 here.
    w.push_back({"psllvw", [](ps2::Cpu &, Reg128 &d, const Reg128 &s, const Reg128 &t) { psllvw(d, t, s); }});
    w.push_back({"psrlvw", [](ps2::Cpu &, Reg128 &d, const Reg128 &s, const Reg128 &t) { psrlvw(d, t, s); }});
    w.push_back({"psravw", [](ps2::Cpu &, Reg128 &d, const Reg128 &s, const Reg128 &t) { psravw(d, t, s); }});
    w.push_back({"psllh", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psllh(d, t, 5); }});
    w.push_back({"psrlh", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psrlh(d, t, 5); }});
    w.push_back({"psrah", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psrah(d, t, 5); }});
    w.push_back({"psllw", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psllw(d, t, 21); }});
    w.push_back({"psrlw", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psrlw(d, t, 21); }});
    w.push_back({"psraw", [](ps2::Cpu &, Reg128 &d, const Reg128 &, const Reg128 &t) { psraw(d, t, 21); }});
    w.push_back({"plzcw", [](ps2::Cpu &, Reg128 &d, const Reg128 &s, const Reg128 &) { plzcw(d, s); }});
    w.push_back({"qfsrv", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { qfsrv(d, s, t, c.sa); }});
    // The operations that write HI and LO as well.
    const auto hilo = [&](const char *name, auto f) {
        w.push_back({name, f});
        w.push_back({std::string(name) + "_z", f});
    };
    hilo("pmaddw", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmaddw(c, d, s, t, false); });
    hilo("pmsubw", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmaddw(c, d, s, t, true); });
    hilo("pmadduw", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmadduw(c, d, s, t); });
    hilo("pmultw", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmultw(c, d, s, t); });
    hilo("pmultuw", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmultuw(c, d, s, t); });
    hilo("pmulth", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmulth(c, d, s, t, 0); });
    hilo("pmaddh", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmulth(c, d, s, t, 1); });
    hilo("pmsubh", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { pmulth(c, d, s, t, 2); });
    hilo("phmadh", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { phmadh(c, d, s, t, false); });
    hilo("phmsbh", [](ps2::Cpu &c, Reg128 &d, const Reg128 &s, const Reg128 &t) { phmadh(c, d, s, t, true); });
    w.push_back({"pdivw", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { pdivw(c, s, t); }});
    w.push_back({"pdivuw", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { pdivuw(c, s, t); }});
    w.push_back({"pdivbw", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &t) { pdivbw(c, s, t); }});
    for (u32 mode = 0; mode < 5; ++mode) {
        static const char *const kNames[] = {"pmfhl_lw", "pmfhl_uw", "pmfhl_slw", "pmfhl_lh", "pmfhl_sh"};
        w.push_back(
            {kNames[mode], [mode](ps2::Cpu &c, Reg128 &d, const Reg128 &, const Reg128 &) { pmfhl(c, d, mode); }});
    }
    w.push_back({"pmthl", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &) { pmthl(c, s); }});
    w.push_back({"pmfhi", [](ps2::Cpu &c, Reg128 &d, const Reg128 &, const Reg128 &) { d = c.hi; }});
    w.push_back({"pmflo", [](ps2::Cpu &c, Reg128 &d, const Reg128 &, const Reg128 &) { d = c.lo; }});
    w.push_back({"pmthi", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &) { c.hi = s; }});
    w.push_back({"pmtlo", [](ps2::Cpu &c, Reg128 &, const Reg128 &s, const Reg128 &) { c.lo = s; }});
    return w;
}

TEST_F(E2eMmi, EveryOperationCallsItsFunctionOnTheRightRegisters) {
    std::mt19937_64 random(5150);
    const auto any = [&] {
        Reg128 r;
        r.d[0] = random();
        r.d[1] = random();
        return r;
    };
    for (const Wiring &op : wirings()) {
        const bool to_zero = op.name.ends_with("_z");
        for (int round = 0; round < 8; ++round) {
            SCOPED_TRACE(testing::Message() << op.name << " round " << round);
            const Reg128 s = any(), t = any(), d = any(), hi = any(), lo = any();
            c.r[4] = s;
            c.r[5] = t;
            c.r[2] = d;
            c.hi = hi;
            c.lo = lo;
            c.sa = static_cast<u32>(random() % 16);
            ps2::Cpu want = c;
            Reg128 scratch = d;
            op.run(want, to_zero ? scratch : want.r[2], s, t);
            call(op.name);
            EXPECT_TRUE(same(c.r[2], want.r[2])) << text(c.r[2]) << " want " << text(want.r[2]);
            EXPECT_TRUE(same(c.hi, want.hi)) << text(c.hi) << " want " << text(want.hi);
            EXPECT_TRUE(same(c.lo, want.lo)) << text(c.lo) << " want " << text(want.lo);
            EXPECT_TRUE(same(c.r[4], s));
            EXPECT_TRUE(same(c.r[5], t));
            EXPECT_EQ(c.r[0].d[0] | c.r[0].d[1], 0u);
        }
    }
}

}  // namespace
