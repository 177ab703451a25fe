// The VU0 macro operations run through translated code (guest/cop2.S). Each vector operation runs
// on VU0 registers the test fills with distinct values, and the whole register file and data memory
// afterwards must equal what the ps2::vu function does when called directly with the fields as the
// assembler wrote them (this checks the lowering; the arithmetic has tests of its own). Integer,
// memory and random-unit operations are checked against hand-worked results; then the transfers,
// the control registers, the BC2 branches and the microprogram calls.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "ps2/generated.hpp"
#include "ps2/vu_ops.hpp"
#include "runtime/vu_encode.hpp"
#include "vu_code.hpp"

namespace {

using ps2::u32;
using ps2::u8;
using ps2::Vu0Regs;
namespace vu = ps2::vu;

constexpr u32 kOne = 0x3F800000;
// The registers the fixtures use: fd, fs and ft (vi7, vi12 and vi13 for the integer forms).
constexpr unsigned kFd = 7, kFs = 12, kFt = 21;
constexpr unsigned kId = 7, kIs = 12, kIt = 13;
// The lane masks: x 8, y 4, z 2, w 1.
constexpr unsigned kXzw = 11, kYw = 5, kXyz = 14, kXyw = 13, kYzw = 7, kXz = 10, kYz = 6;

// Which fields of two register files differ, with both values; empty when none does.
std::string differences(const Vu0Regs &got, const Vu0Regs &want) {
    std::ostringstream out;
    out << std::hex;
    const auto vector = [&](const char *name, const ps2::Reg128 &a, const ps2::Reg128 &b) {
        for (int k = 0; k < 4; ++k)
            if (a.w[k] != b.w[k])
                out << name << "."
                    << "xyzw"[k] << " " << a.w[k] << " want " << b.w[k] << "; ";
    };
    for (int n = 0; n < 32; ++n) vector(("vf" + std::to_string(n)).c_str(), got.vf[n], want.vf[n]);
    vector("acc", got.acc, want.acc);
    for (int n = 0; n < 16; ++n)
        if (got.vi[n] != want.vi[n])
            out << "vi" << std::dec << n << std::hex << " " << got.vi[n] << " want " << want.vi[n] << "; ";
    const auto word = [&](const char *name, u32 a, u32 b) {
        if (a != b) out << name << " " << a << " want " << b << "; ";
    };
    word("q", got.q, want.q);
    word("p", got.p, want.p);
    word("i", got.i, want.i);
    word("r", got.r, want.r);
    word("mac", got.mac, want.mac);
    word("status", got.status, want.status);
    word("clip", got.clip, want.clip);
    word("cmsar0", got.cmsar0, want.cmsar0);
    return out.str();
}

// What an operation must do to the registers and to a copy of data memory.
using Reference = std::function<void(Vu0Regs &, u8 *)>;
struct Row {
    const char *name;
    Reference reference;
};

class E2eCop2 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(e2e::load_program(&error)) << error;
    }
    void call(const std::string &name, u32 a0 = 0) {
        const e2e::Outcome out = e2e::call(name, {a0});
        ASSERT_TRUE(out.returned) << name << ": " << out.halt;
    }
    // VU0's registers and data memory filled from the seed: floats of both signs with varied
    // exponents in every lane, so that lanes, registers and operands all tell apart.
    void fill(unsigned seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<float> value(-64.0f, 64.0f);
        const auto next = [&] { return std::bit_cast<u32>(value(random)); };
        Vu0Regs &v = c.vu0;
        for (int n = 0; n < 32; ++n)
            for (int k = 0; k < 4; ++k) v.vf[n].w[k] = next();
        v.vf[0] = ps2::Reg128{};
        v.vf[0].w[3] = kOne;
        for (int k = 0; k < 4; ++k) v.acc.w[k] = next();
        for (int n = 1; n < 16; ++n) v.vi[n] = static_cast<std::uint16_t>(random());
        v.vi[0] = 0;
        v.q = next();
        v.i = next();
        v.p = next();
        v.r = random() & 0x7FFFFF;
        v.mac = random() & 0xFFFF;
        v.status = random() & 0xFFF;
        v.clip = random() & 0xFFFFFF;
        v.cmsar0 = random() & 0xFFFF;
        for (u8 &b : ps2::g_vu0_mem) b = static_cast<u8>(random());
    }
    // Each fixture against its reference on three fillings.
    void run_rows(const std::vector<Row> &rows) {
        for (const Row &row : rows) {
            for (unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(testing::Message() << row.name << " seed " << seed);
                fill(seed);
                Vu0Regs want = c.vu0;
                std::vector<u8> memory(ps2::g_vu0_mem, ps2::g_vu0_mem + sizeof ps2::g_vu0_mem);
                row.reference(want, memory.data());
                call(row.name);
                EXPECT_EQ(differences(c.vu0, want), "");
                EXPECT_EQ(std::memcmp(ps2::g_vu0_mem, memory.data(), memory.size()), 0) << "VU0 data memory";
            }
        }
    }
    u32 v0() const { return c.r[2].w[0]; }
    u32 v1() const { return c.r[3].w[0]; }
    ps2::Cpu &c = e2e::cpu();
};

TEST_F(E2eCop2, EveryVectorOperationDoesWhatItsFunctionDoesWithTheAssemblersFields) {
    const std::vector<Row> rows = {
        {"vaddy", [](Vu0Regs &v, u8 *) { vu::addbc(v, kXzw, kFd, kFs, v.vf[kFt].w[1]); }},
        {"vsubz", [](Vu0Regs &v, u8 *) { vu::subbc(v, kYw, kFd, kFs, v.vf[kFt].w[2]); }},
        {"vmaddw", [](Vu0Regs &v, u8 *) { vu::maddbc(v, kXyz, kFd, kFs, v.vf[kFt].w[3]); }},
        {"vmsubx", [](Vu0Regs &v, u8 *) { vu::msubbc(v, kXzw, kFd, kFs, v.vf[kFt].w[0]); }},
        {"vmaxy", [](Vu0Regs &v, u8 *) { vu::maxbc(v, kYzw, kFd, kFs, v.vf[kFt].w[1]); }},
        {"vminiz", [](Vu0Regs &v, u8 *) { vu::minibc(v, kXyw, kFd, kFs, v.vf[kFt].w[2]); }},
        {"vmulw", [](Vu0Regs &v, u8 *) { vu::mulbc(v, kXz, kFd, kFs, v.vf[kFt].w[3]); }},
        {"vaddq", [](Vu0Regs &v, u8 *) { vu::addbc(v, kXzw, kFd, kFs, v.q); }},
        {"vsubq", [](Vu0Regs &v, u8 *) { vu::subbc(v, kXzw, kFd, kFs, v.q); }},
        {"vmaddq", [](Vu0Regs &v, u8 *) { vu::maddbc(v, kXzw, kFd, kFs, v.q); }},
        {"vmsubq", [](Vu0Regs &v, u8 *) { vu::msubbc(v, kXzw, kFd, kFs, v.q); }},
        {"vmulq", [](Vu0Regs &v, u8 *) { vu::mulbc(v, kXzw, kFd, kFs, v.q); }},
        {"vaddi", [](Vu0Regs &v, u8 *) { vu::addbc(v, kYz, kFd, kFs, v.i); }},
        {"vsubi", [](Vu0Regs &v, u8 *) { vu::subbc(v, kYz, kFd, kFs, v.i); }},
        {"vmaddi", [](Vu0Regs &v, u8 *) { vu::maddbc(v, kYz, kFd, kFs, v.i); }},
        {"vmsubi", [](Vu0Regs &v, u8 *) { vu::msubbc(v, kYz, kFd, kFs, v.i); }},
        {"vmuli", [](Vu0Regs &v, u8 *) { vu::mulbc(v, kYz, kFd, kFs, v.i); }},
        {"vmaxi", [](Vu0Regs &v, u8 *) { vu::maxbc(v, kYz, kFd, kFs, v.i); }},
        {"vminii", [](Vu0Regs &v, u8 *) { vu::minibc(v, kYz, kFd, kFs, v.i); }},

        {"vadd", [](Vu0Regs &v, u8 *) { vu::add(v, kXzw, kFd, kFs, kFt); }},
        {"vsub", [](Vu0Regs &v, u8 *) { vu::sub(v, kXzw, kFd, kFs, kFt); }},
        {"vmadd", [](Vu0Regs &v, u8 *) { vu::madd(v, kXzw, kFd, kFs, kFt); }},
        {"vmsub", [](Vu0Regs &v, u8 *) { vu::msub(v, kXzw, kFd, kFs, kFt); }},
        {"vmul", [](Vu0Regs &v, u8 *) { vu::mul(v, kXzw, kFd, kFs, kFt); }},
        {"vmax", [](Vu0Regs &v, u8 *) { vu::max(v, kXzw, kFd, kFs, kFt); }},
        {"vmini", [](Vu0Regs &v, u8 *) { vu::mini(v, kXzw, kFd, kFs, kFt); }},
        {"vopmula", [](Vu0Regs &v, u8 *) { vu::opmula(v, kFs, kFt); }},
        {"vopmsub", [](Vu0Regs &v, u8 *) { vu::opmsub(v, kFd, kFs, kFt); }},

        {"vaddaw", [](Vu0Regs &v, u8 *) { vu::addabc(v, kXzw, kFs, v.vf[kFt].w[3]); }},
        {"vsubaz", [](Vu0Regs &v, u8 *) { vu::subabc(v, kXzw, kFs, v.vf[kFt].w[2]); }},
        {"vmaddax", [](Vu0Regs &v, u8 *) { vu::maddabc(v, kYw, kFs, v.vf[kFt].w[0]); }},
        {"vmsubay", [](Vu0Regs &v, u8 *) { vu::msubabc(v, kYw, kFs, v.vf[kFt].w[1]); }},
        {"vmulaz", [](Vu0Regs &v, u8 *) { vu::mulabc(v, kXyz, kFs, v.vf[kFt].w[2]); }},
        {"vaddaq", [](Vu0Regs &v, u8 *) { vu::addabc(v, kXzw, kFs, v.q); }},
        {"vsubaq", [](Vu0Regs &v, u8 *) { vu::subabc(v, kXzw, kFs, v.q); }},
        {"vmaddaq", [](Vu0Regs &v, u8 *) { vu::maddabc(v, kXzw, kFs, v.q); }},
        {"vmsubaq", [](Vu0Regs &v, u8 *) { vu::msubabc(v, kXzw, kFs, v.q); }},
        {"vmulaq", [](Vu0Regs &v, u8 *) { vu::mulabc(v, kXzw, kFs, v.q); }},
        {"vaddai", [](Vu0Regs &v, u8 *) { vu::addabc(v, kYz, kFs, v.i); }},
        {"vsubai", [](Vu0Regs &v, u8 *) { vu::subabc(v, kYz, kFs, v.i); }},
        {"vmaddai", [](Vu0Regs &v, u8 *) { vu::maddabc(v, kYz, kFs, v.i); }},
        {"vmsubai", [](Vu0Regs &v, u8 *) { vu::msubabc(v, kYz, kFs, v.i); }},
        {"vmulai", [](Vu0Regs &v, u8 *) { vu::mulabc(v, kYz, kFs, v.i); }},
        {"vadda", [](Vu0Regs &v, u8 *) { vu::adda(v, kXzw, kFs, kFt); }},
        {"vsuba", [](Vu0Regs &v, u8 *) { vu::suba(v, kXzw, kFs, kFt); }},
        {"vmadda", [](Vu0Regs &v, u8 *) { vu::madda(v, kXzw, kFs, kFt); }},
        {"vmsuba", [](Vu0Regs &v, u8 *) { vu::msuba(v, kXzw, kFs, kFt); }},
        {"vmula", [](Vu0Regs &v, u8 *) { vu::mula(v, kXzw, kFs, kFt); }},

        // ft is the destination of these, fs the source.
        {"vabs", [](Vu0Regs &v, u8 *) { vu::abs(v, kXzw, kFd, kFs); }},
        {"vmove", [](Vu0Regs &v, u8 *) { vu::move(v, kXzw, kFd, kFs); }},
        {"vmr32", [](Vu0Regs &v, u8 *) { vu::mr32(v, kXzw, kFd, kFs); }},
        {"vmfir", [](Vu0Regs &v, u8 *) { vu::mfir(v, kXzw, kFd, kIs); }},
        {"vitof0", [](Vu0Regs &v, u8 *) { vu::itof(v, kXzw, kFd, kFs, 0); }},
        {"vitof4", [](Vu0Regs &v, u8 *) { vu::itof(v, kXzw, kFd, kFs, 4); }},
        {"vitof12", [](Vu0Regs &v, u8 *) { vu::itof(v, kXzw, kFd, kFs, 12); }},
        {"vitof15", [](Vu0Regs &v, u8 *) { vu::itof(v, kXzw, kFd, kFs, 15); }},
        {"vftoi0", [](Vu0Regs &v, u8 *) { vu::ftoi(v, kXzw, kFd, kFs, 0); }},
        {"vftoi4", [](Vu0Regs &v, u8 *) { vu::ftoi(v, kXzw, kFd, kFs, 4); }},
        {"vftoi12", [](Vu0Regs &v, u8 *) { vu::ftoi(v, kXzw, kFd, kFs, 12); }},
        {"vftoi15", [](Vu0Regs &v, u8 *) { vu::ftoi(v, kXzw, kFd, kFs, 15); }},
        {"vclip", [](Vu0Regs &v, u8 *) { vu::clip(v, kFs, kFt); }},

        {"vdiv", [](Vu0Regs &v, u8 *) { vu::div(v, v.vf[kFs].w[2], v.vf[kFt].w[1]); }},
        {"vsqrt", [](Vu0Regs &v, u8 *) { vu::sqrt(v, v.vf[kFt].w[3]); }},
        {"vrsqrt", [](Vu0Regs &v, u8 *) { vu::rsqrt(v, v.vf[kFs].w[1], v.vf[kFt].w[2]); }},
        {"vnop", [](Vu0Regs &, u8 *) {}},
        {"vwaitq", [](Vu0Regs &, u8 *) {}},
    };
    run_rows(rows);
}

TEST_F(E2eCop2, IntegerMemoryAndRandomOperationsGiveTheHandWorkedResults) {
    // Quadword n of VU0 data memory, as 32-bit lanes.
    const auto lane = [](const u8 *memory, u32 n, int k) {
        u32 v;
        std::memcpy(&v, memory + (n & 0xFF) * 16 + 4 * k, 4);
        return v;
    };
    const auto sext = [](std::uint16_t v) {
        return static_cast<u32>(static_cast<std::int32_t>(static_cast<std::int16_t>(v)));
    };
    const std::vector<Row> rows = {
        {"viadd", [](Vu0Regs &v, u8 *) { v.vi[kId] = static_cast<std::uint16_t>(v.vi[kIs] + v.vi[kIt]); }},
        {"visub", [](Vu0Regs &v, u8 *) { v.vi[kId] = static_cast<std::uint16_t>(v.vi[kIs] - v.vi[kIt]); }},
        {"viand", [](Vu0Regs &v, u8 *) { v.vi[kId] = v.vi[kIs] & v.vi[kIt]; }},
        {"vior", [](Vu0Regs &v, u8 *) { v.vi[kId] = v.vi[kIs] | v.vi[kIt]; }},
        // VIADDI writes it (here vi7), from is.
        {"viaddi_minus", [](Vu0Regs &v, u8 *) { v.vi[kId] = static_cast<std::uint16_t>(v.vi[kIs] - 1); }},
        {"viaddi_plus", [](Vu0Regs &v, u8 *) { v.vi[kId] = static_cast<std::uint16_t>(v.vi[kIs] + 11); }},
        // VMTIR: the low 16 bits of fs.w; VMFIR: vi sign-extended into every selected lane.
        {"vmtir", [](Vu0Regs &v, u8 *) { v.vi[kId] = static_cast<std::uint16_t>(v.vf[kFs].w[3]); }},
        {"vmfir",
         [&](Vu0Regs &v, u8 *) {
             for (int k : {0, 2, 3}) v.vf[kFd].w[k] = sext(v.vi[kIs]);
         }},
        // The increment forms address with vi before the increment, the decrement forms after.
        {"vlqi",
         [&](Vu0Regs &v, u8 *m) {
             for (int k : {0, 2, 3}) v.vf[kFd].w[k] = lane(m, v.vi[kIs], k);
             ++v.vi[kIs];
         }},
        {"vlqd",
         [&](Vu0Regs &v, u8 *m) {
             --v.vi[kIs];
             for (int k : {0, 2, 3}) v.vf[kFd].w[k] = lane(m, v.vi[kIs], k);
         }},
        {"vsqi",
         [](Vu0Regs &v, u8 *m) {
             std::memcpy(m + (v.vi[kIt] & 0xFF) * 16 + 4, &v.vf[kFs].w[1], 8);
             ++v.vi[kIt];
         }},
        {"vsqd",
         [](Vu0Regs &v, u8 *m) {
             --v.vi[kIt];
             std::memcpy(m + (v.vi[kIt] & 0xFF) * 16 + 4, &v.vf[kFs].w[1], 8);
         }},
        // VILWR: the low half of the lane; VISWR: vi zero-extended into every selected lane.
        {"vilwr_x", [&](Vu0Regs &v, u8 *m) { v.vi[kId] = static_cast<std::uint16_t>(lane(m, v.vi[kIs], 0)); }},
        {"vilwr_y", [&](Vu0Regs &v, u8 *m) { v.vi[kId] = static_cast<std::uint16_t>(lane(m, v.vi[kIs], 1)); }},
        {"vilwr_z", [&](Vu0Regs &v, u8 *m) { v.vi[kId] = static_cast<std::uint16_t>(lane(m, v.vi[kIs], 2)); }},
        {"vilwr_w", [&](Vu0Regs &v, u8 *m) { v.vi[kId] = static_cast<std::uint16_t>(lane(m, v.vi[kIs], 3)); }},
        {"viswr_y",
         [](Vu0Regs &v, u8 *m) {
             const u32 value = v.vi[kIt];
             std::memcpy(m + (v.vi[kIs] & 0xFF) * 16 + 4, &value, 4);
         }},
        {"viswr_xzw",
         [](Vu0Regs &v, u8 *m) {
             const u32 value = v.vi[kIt];
             for (int k : {0, 2, 3}) std::memcpy(m + (v.vi[kIs] & 0xFF) * 16 + 4 * k, &value, 4);
         }},
        // R keeps 23 bits; RNEXT steps it first, RGET does not; both write R with 1.0's exponent.
        {"vrinit", [](Vu0Regs &v, u8 *) { v.r = v.vf[kFs].w[3] & 0x7FFFFF; }},
        {"vrxor", [](Vu0Regs &v, u8 *) { v.r = (v.r ^ v.vf[kFs].w[1]) & 0x7FFFFF; }},
        {"vrnext",
         [](Vu0Regs &v, u8 *) {
             v.r = ((v.r << 1) | (((v.r >> 4) ^ (v.r >> 22)) & 1)) & 0x7FFFFF;
             for (int k : {0, 2, 3}) v.vf[kFd].w[k] = v.r | kOne;
         }},
        {"vrget",
         [](Vu0Regs &v, u8 *) {
             for (int k : {1, 2}) v.vf[kFd].w[k] = v.r | kOne;
         }},
    };
    run_rows(rows);
}

TEST_F(E2eCop2, EdgesOfTheIntegerAndRandomUnits) {
    fill(4);
    Vu0Regs &v = c.vu0;
    // VIADDI -1 from 0 wraps to 0xFFFF; +11 from there wraps to 10.
    v.vi[kIs] = 0;
    call("viaddi_minus");
    EXPECT_EQ(v.vi[kId], 0xFFFFu);
    v.vi[kIs] = 0xFFFF;
    call("viaddi_plus");
    EXPECT_EQ(v.vi[kId], 10u);
    // The index wraps at 256 quadwords: vi 0x100 reads quadword 0, and the decrement from 0 reads
    // the last quadword.
    v.vi[kIs] = 0x100;
    std::memcpy(ps2::g_vu0_mem + 12, "\x34\x12\x00\x80", 4);
    call("vilwr_w");
    EXPECT_EQ(v.vi[kId], 0x1234u);
    v.vi[kIs] = 0;
    std::memcpy(ps2::g_vu0_mem + 0xFF0, "\x00\x00\x80\x3F", 4);
    call("vlqd");
    EXPECT_EQ(v.vi[kIs], 0xFFFFu);
    EXPECT_EQ(v.vf[kFd].w[0], kOne);
    // VMTIR keeps the low half; VMFIR sign-extends it back.
    v.vf[kFs].w[3] = 0xABCD8001;
    call("vmtir");
    EXPECT_EQ(v.vi[kId], 0x8001u);
    v.vi[kIs] = 0x8001;
    call("vmfir");
    EXPECT_EQ(v.vf[kFd].w[0], 0xFFFF8001u);
    EXPECT_EQ(v.vf[kFd].w[2], 0xFFFF8001u);
    v.vi[kIs] = 0x7FFF;
    call("vmfir");
    EXPECT_EQ(v.vf[kFd].w[3], 0x7FFFu);
    // RINIT keeps 23 bits; RNEXT: 0x400001 shifts out its top bit and takes bit 4 ^ bit 22 = 1.
    v.vf[kFs].w[3] = 0xFFC00001;
    call("vrinit");
    EXPECT_EQ(v.r, 0x400001u);
    call("vrnext");
    EXPECT_EQ(v.r, 0x000003u);
    EXPECT_EQ(v.vf[kFd].w[0], 0x3F800003u);
    call("vrget");
    EXPECT_EQ(v.vf[kFd].w[1], 0x3F800003u);
    EXPECT_EQ(v.r, 0x000003u);
    v.vf[kFs].w[1] = 0x00800007;
    call("vrxor");
    EXPECT_EQ(v.r, 0x000004u);
}

TEST_F(E2eCop2, KnownAnswersOfTheLanesAndTheDivider) {
    fill(5);
    Vu0Regs &v = c.vu0;
    // VADDy.xzw: (1, 2, 3, 4) + 0.5 into x, z and w; y keeps its value.
    v.vf[kFs] = ps2::Reg128{.w = {0x3F800000, 0x40000000, 0x40400000, 0x40800000}};
    v.vf[kFt].w[1] = 0x3F000000;
    const u32 old_y = v.vf[kFd].w[1];
    call("vaddy");
    EXPECT_EQ(v.vf[kFd].w[0], 0x3FC00000u);
    EXPECT_EQ(v.vf[kFd].w[1], old_y);
    EXPECT_EQ(v.vf[kFd].w[2], 0x40600000u);
    EXPECT_EQ(v.vf[kFd].w[3], 0x40900000u);
    // VDIV Q, fs.z, ft.y: 1 / 3 truncates to 0x3EAAAAAA (IEEE rounding would give ...AB).
    v.vf[kFs].w[2] = kOne;
    v.vf[kFt].w[1] = 0x40400000;
    call("vdiv");
    EXPECT_EQ(v.q, 0x3EAAAAAAu);
    // VSQRT Q, ft.w: sqrt 16 = 4.
    v.vf[kFt].w[3] = 0x41800000;
    call("vsqrt");
    EXPECT_EQ(v.q, 0x40800000u);
    // VFTOI4 of 1.5 is 24; VITOF4 of 24 is 1.5.
    v.vf[kFs].w[0] = 0x3FC00000;
    call("vftoi4");
    EXPECT_EQ(v.vf[kFd].w[0], 24u);
    v.vf[kFs].w[0] = 24;
    call("vitof4");
    EXPECT_EQ(v.vf[kFd].w[0], 0x3FC00000u);
    // VMR32.xzw: x from y, z from w, w from x.
    v.vf[kFs] = ps2::Reg128{.w = {1, 2, 3, 4}};
    call("vmr32");
    EXPECT_EQ(v.vf[kFd].w[0], 2u);
    EXPECT_EQ(v.vf[kFd].w[2], 4u);
    EXPECT_EQ(v.vf[kFd].w[3], 1u);
}

TEST_F(E2eCop2, Qmfc2AndQmtc2MoveAllOfTheRegisterAndLeaveVf0Alone) {
    fill(6);
    const ps2::Reg128 vf0 = c.vu0.vf[0];
    c.r[4] = ps2::Reg128{.w = {0x11111111, 0x22222222, 0x33333333, 0x44444444}};
    c.r[5] = ps2::Reg128{.w = {0x55555555, 0x66666666, 0x77777777, 0x88888888}};
    call("qmfc2_qmtc2");
    EXPECT_EQ(differences(c.vu0,
                          [&] {
                              Vu0Regs want = c.vu0;
                              want.vf[9] = c.r[4];
                              want.vf[0] = vf0;
                              return want;
                          }()),
              "");
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(c.r[2].w[k], c.r[4].w[k]) << "QMFC2 after QMTC2, lane " << k;
        EXPECT_EQ(c.r[3].w[k], vf0.w[k]) << "QMFC2 of vf0, lane " << k;
    }
    EXPECT_EQ(c.r[0].d[0] | c.r[0].d[1], 0u);
}

TEST_F(E2eCop2, Ctc2AndCfc2ReachTheIntegerAndControlRegisters) {
    fill(7);
    c.r[0] = ps2::Reg128{};
    // An integer register takes the low 16 bits and reads back zero-extended; vi0 stays 0.
    call("cfc2_vi", 0xABCD8765);
    EXPECT_EQ(c.vu0.vi[5], 0x8765u);
    EXPECT_EQ(c.r[2].d[0], 0x8765u);
    EXPECT_EQ(c.r[3].d[0], 0u);
    EXPECT_EQ(c.vu0.vi[0], 0u);
    EXPECT_EQ(c.r[0].d[0], 0u);
    // Status: the sticky bits (6-11) are written, the current ones (0-5) kept.
    c.vu0.status = 0x00F;
    call("ctc2_status", 0xFFFFFFFF);
    EXPECT_EQ(c.vu0.status, 0xFCFu);
    EXPECT_EQ(v0(), 0xFCFu);
    call("ctc2_status", 0);
    EXPECT_EQ(c.vu0.status, 0x00Fu);
    // The others as the registers keep them.
    call("ctc2_clip", 0xFF123456);
    EXPECT_EQ(c.vu0.clip, 0x123456u);
    EXPECT_EQ(v0(), 0x123456u);
    call("ctc2_r", 0xFFFFFFFF);
    EXPECT_EQ(c.vu0.r, 0x7FFFFFu);
    call("ctc2_i", 0xC0490FDB);
    EXPECT_EQ(c.vu0.i, 0xC0490FDBu);
    EXPECT_EQ(c.r[2].d[0], 0xFFFFFFFFC0490FDBull) << "CFC2 sign-extends the word";
    call("ctc2_q", 0x3EAAAAAA);
    EXPECT_EQ(c.vu0.q, 0x3EAAAAAAu);
    call("ctc2_cmsar0", 0x12340060);
    EXPECT_EQ(c.vu0.cmsar0, 0x0060u);
    EXPECT_EQ(v0(), 0x0060u);
    c.vu0.mac = 0x00F2;
    call("cfc2_mac");
    EXPECT_EQ(v0(), 0x00F2u);
}

TEST_F(E2eCop2, Bc2BranchesSeeAnIdleVu0) {
    struct Case {
        const char *name;
        u32 taken, slot_ran;
    };
    const Case cases[] = {
        {"bc2f_branch", 1, 1},
        {"bc2t_branch", 0, 1},
        {"bc2fl_branch", 1, 1},
        {"bc2tl_branch", 0, 0},  // a likely branch not taken skips its delay slot
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        call(k.name);
        EXPECT_EQ(v0(), k.taken);
        EXPECT_EQ(v1(), k.slot_ran);
    }
}

// Fake compiled VU0 programs: each leaves its mark in vf9.x.
int g_runs_a = 0, g_runs_b = 0;
void program_a(Vu0Regs &r, u8 *) {
    ++g_runs_a;
    r.vf[9].w[0] = 0xAAAA;
}
void program_b(Vu0Regs &r, u8 *) {
    ++g_runs_b;
    r.vf[9].w[0] = 0xBBBB;
}

TEST_F(E2eCop2, VcallmsAndVcallmsrRunTheProgramRegisteredForTheCodeAtTheirAddress) {
    namespace enc = vu_encode;
    // Two programs of one pair with the E bit and its delay slot, told apart by an immediate.
    const auto upload = [](u32 pc, u32 version) {
        enc::put(ps2::g_vu0_code, pc, enc::iaddiu(1, 0, version), enc::end(enc::kUpperNop));
        enc::put(ps2::g_vu0_code, pc + 8, enc::kLowerNop, enc::kUpperNop);
        vu::code_changed(0);
        return vu::program_key(ps2::g_vu0_code, vu::reachable(ps2::g_vu0_code, 0xFFF, pc), pc);
    };
    const vu::Program table[] = {{upload(0x200, 1), program_a, 0}, {upload(0x300, 2), program_b, 0}};
    ::testing::internal::CaptureStderr();  // the registration line
    vu::register_programs(table, 2);
    ::testing::internal::GetCapturedStderr();

    c.vu0.vf[9].w[0] = 0;
    call("call_0x200");
    EXPECT_EQ(c.vu0.vf[9].w[0], 0xAAAAu);
    EXPECT_EQ(g_runs_a, 1);
    // CMSAR0 counts in pairs: 0x60 is byte address 0x300.
    call("call_cmsar0", 0x60);
    EXPECT_EQ(c.vu0.cmsar0, 0x60u);
    EXPECT_EQ(c.vu0.vf[9].w[0], 0xBBBBu);
    EXPECT_EQ(g_runs_b, 1);
    EXPECT_EQ(g_runs_a, 1);
}

}  // namespace

namespace {

// VCALLMS from translated code on the reference interpreter: the demo's VU0 program (no compiled
// form is registered), its inputs made by macro instructions and its results read with QMFC2 and
// CFC2 (guest vcallms_results).
class E2eVcallms : public E2eCop2 {};

TEST_F(E2eVcallms, MacroCodeSetsUpRunsTheDemosVu0ProgramAndReadsItsResults) {
    demo_vu::place(ps2::g_vu0_code, DEMO_VU0_CALL_ENTRY, demo_vu::vu0_program());
    vu::code_changed(0);
    c.vu0.vf[2].w[3] = 0x12345678;  // the program clears vf2 before it adds
    const auto quad = [](float x, float y, float z, float w) {
        return std::vector<u32>{std::bit_cast<u32>(x), std::bit_cast<u32>(y), std::bit_cast<u32>(z),
                                std::bit_cast<u32>(w)};
    };
    const auto lanes = [](const ps2::Reg128 &r) { return std::vector<u32>(r.w, r.w + 4); };
    call("vcallms_results");
    EXPECT_EQ(lanes(c.r[2]), quad(6, 12, 24, 48));   // vf3 = Q vf1, Q = 24 / 4
    EXPECT_EQ(lanes(c.r[3]), quad(45, 45, 45, 45));  // vf4 = the sum of vf2 = 3 (1, 2, 4, 8)
    EXPECT_EQ(c.r[5].w[0], 1u);                      // vi1: x beyond +w in the clip flags
    EXPECT_EQ(c.r[6].w[0], std::bit_cast<u32>(6.0f));
    EXPECT_EQ(lanes(c.vu0.vf[2]), quad(3, 6, 12, 24));
    // Ended by its E bit: tpc is the pair after the delay slot.
    EXPECT_EQ(c.vu0.tpc, static_cast<u32>(DEMO_VU0_CALL_ENTRY + 8 * demo_vu::vu0_program().size()));
}

}  // namespace
