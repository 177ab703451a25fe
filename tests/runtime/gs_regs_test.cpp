// The GS register model: what each general register write does (with the setup generation and
// the write counts), PACKED conversions, the TEX2 merge, the vertex queue of every primitive type
// with a recording rasteriser, the skip lists and texture remap, SIGNAL, FINISH and LABEL against
// the event list, the privileged registers, and the Q a GIF tag sets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "clock.hpp"
#include "gif.hpp"
#include "gs.hpp"
#include "gs_doubles.hpp"
#include "queue.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;

constexpr u32 kCsr = 0x12001000;
constexpr u32 kImr = 0x12001010;
constexpr u32 kSiglblid = 0x12001080;
// The tests add the pending bits and the field bit to this base value when they compare CSR as a
// whole.
constexpr u64 kCsrAfterReset = 0x551B4000;
constexpr u32 kFieldBit = 1u << 13;

// Shared by the suites below, which are aliases of it and differ only in name.
class GsTest : public ::testing::Test {
protected:
    void SetUp() override { doubles::fresh(); }
};

// stats() prints to stderr, so its line is captured there to be compared as text.
std::string stats_text() {
    testing::internal::CaptureStderr();
    stats();
    return testing::internal::GetCapturedStderr();
}

// The statistics line for these counts. Write counts last for the whole run; resets keep them.
std::string stats_line(u64 primitives, const std::map<u32, int> &writes) {
    // The map iterates by ascending register number, the order in which stats() has to list them.
    // A register that was not written must not appear in it.
    std::string line = fmt::format("[gs] {} primitives drawn, register writes:", primitives);
    for (const auto &[reg, n] : writes) line += fmt::format(" {:02X}:{}", reg, n);
    return line + "\n";
}

// Builds a PACKED quadword from its four words, lowest first.
Reg128 quad(u32 w0, u32 w1, u32 w2, u32 w3) {
    Reg128 q{};
    q.w[0] = w0;
    q.w[1] = w1;
    q.w[2] = w2;
    q.w[3] = w3;
    return q;
}

// The low half of an XYZ2 value with Z left at zero. Coordinates carry four fraction bits, so 16
// is one pixel.
u64 xy(u32 x, u32 y) { return x | u64{y} << 16; }

// ---- General registers ---------------------------------------------------------------------------

using GsRegs = GsTest;

// Predicts the complete register file for each write and compares all its bytes, so a write that
// also disturbs another register fails. The neighbour calls, the setup generation and the write
// counts are checked beside it.
TEST_F(GsRegs, WriteEffects) {
    constexpr int kNone = -1;
    constexpr std::size_t kCtx1 = offsetof(State, ctx);
    constexpr std::size_t kCtx2 = kCtx1 + sizeof(Context);
    struct Row {
        u32 reg;
        int offset;        // where the value is stored in the register file
        const char *call;  // the neighbour called with the value
        // False only for RGBAQ, ST, UV and FOG, which feed single vertices and leave the drawing
        // setup alone.
        bool new_setup;    // the setup generation moves
    };
    const std::vector<Row> rows = {
        {0x00, offsetof(State, prim), "", true},
        {0x01, offsetof(State, rgbaq), "", false},
        {0x02, offsetof(State, st), "", false},
        {0x03, offsetof(State, uv), "", false},
        {0x0A, offsetof(State, fog), "", false},
        {0x1A, offsetof(State, prmodecont), "", true},
        {0x1B, offsetof(State, prmode), "", true},
        {0x1C, offsetof(State, texclut), "", true},
        {0x22, offsetof(State, scanmsk), "", true},
        {0x3B, offsetof(State, texa), "", true},
        {0x3D, offsetof(State, fogcol), "", true},
        {0x44, offsetof(State, dimx), "", true},
        {0x45, offsetof(State, dthe), "", true},
        {0x46, offsetof(State, colclamp), "", true},
        {0x49, offsetof(State, pabe), "", true},
        {0x50, offsetof(State, bitbltbuf), "", true},
        {0x51, offsetof(State, trxpos), "", true},
        {0x52, offsetof(State, trxreg), "", true},
        {0x53, offsetof(State, trxdir), "start_transfer", true},
        {0x06, kCtx1 + offsetof(Context, tex0), "load_clut", true},
        {0x07, kCtx2 + offsetof(Context, tex0), "load_clut", true},
        {0x08, kCtx1 + offsetof(Context, clamp), "", true},
        {0x09, kCtx2 + offsetof(Context, clamp), "", true},
        {0x14, kCtx1 + offsetof(Context, tex1), "", true},
        {0x15, kCtx2 + offsetof(Context, tex1), "", true},
        {0x18, kCtx1 + offsetof(Context, xyoffset), "", true},
        {0x19, kCtx2 + offsetof(Context, xyoffset), "", true},
        {0x34, kCtx1 + offsetof(Context, miptbp1), "", true},
        {0x35, kCtx2 + offsetof(Context, miptbp1), "", true},
        {0x36, kCtx1 + offsetof(Context, miptbp2), "", true},
        {0x37, kCtx2 + offsetof(Context, miptbp2), "", true},
        {0x40, kCtx1 + offsetof(Context, scissor), "", true},
        {0x41, kCtx2 + offsetof(Context, scissor), "", true},
        {0x42, kCtx1 + offsetof(Context, alpha), "", true},
        {0x43, kCtx2 + offsetof(Context, alpha), "", true},
        {0x47, kCtx1 + offsetof(Context, test), "", true},
        {0x48, kCtx2 + offsetof(Context, test), "", true},
        {0x4A, kCtx1 + offsetof(Context, fba), "", true},
        {0x4B, kCtx2 + offsetof(Context, fba), "", true},
        {0x4C, kCtx1 + offsetof(Context, frame), "", true},
        {0x4D, kCtx2 + offsetof(Context, frame), "", true},
        {0x4E, kCtx1 + offsetof(Context, zbuf), "", true},
        {0x4F, kCtx2 + offsetof(Context, zbuf), "", true},
        {0x3F, kNone, "", true},  // TEXFLUSH: nothing without the GPU renderer
        {0x54, kNone, "hwreg", true},
        {0x62, kNone, "", true},  // LABEL: the privileged side, below
        {0x0B, kNone, "", true},
        {0x23, kNone, "", true},
        {0x63, kNone, "", true},
        {0x7F, kNone, "", true},
        {0x85, kNone, "", true},  // counted under 0x05, queues nothing
    };
    std::map<u32, int> counted;
    for (const Row &row : rows) {
        // Mixing in the register number gives each row its own value, so data left by an earlier
        // row cannot pass for this one's.
        const u64 value = 0x0123456789ABCDEFull ^ (u64{row.reg} << 8);
        // Two vertices are pretended to be waiting before the expected state is copied. Only PRIM
        // may empty the queue; the other writes must keep the count.
        g_state.count = 2;
        State expected = g_state;
        if (row.offset != kNone) std::memcpy(reinterpret_cast<u8 *>(&expected) + row.offset, &value, 8);
        if (row.reg == 0x00) expected.count = 0;
        const u32 generation = g_setup_generation;
        doubles::g_calls.clear();
        write(row.reg, value);
        // Register numbers count modulo 128, so 0x85 is expected under 0x05.
        ++counted[row.reg % 128];
        EXPECT_EQ(std::memcmp(&g_state, &expected, sizeof expected), 0) << std::hex << row.reg;
        EXPECT_EQ(g_setup_generation != generation, row.new_setup) << std::hex << row.reg;
        // An empty call string means that the write must reach no neighbour at all.
        const std::vector<std::string> calls =
            *row.call ? std::vector<std::string>{fmt::format("{} {:X}", row.call, value)} : std::vector<std::string>{};
        EXPECT_EQ(doubles::g_calls, calls) << std::hex << row.reg;
    }
    EXPECT_TRUE(doubles::g_drawn.empty());
    // Matches only if no other register was written earlier in the process, since the counts are
    // not cleared by a reset.
    EXPECT_EQ(stats_text(), stats_line(0, counted));
}

// The two values have opposite bits everywhere, so each field shows which register it came from.
// The field widths add up to 64, which leaves no bit unchecked.
TEST_F(GsRegs, Tex2MergeBitTable) {
    struct Field {
        const char *name;
        int low;
        int bits;
        bool kept;  // from TEX0; otherwise from TEX2
    };
    const std::vector<Field> fields = {
        {"TBP0", 0, 14, true},  {"TBW", 14, 6, true},  {"PSM", 20, 6, false}, {"TW", 26, 4, true},
        {"TH", 30, 4, true},    {"TCC", 34, 1, true},  {"TFX", 35, 2, true},  {"CBP", 37, 14, false},
        {"CPSM", 51, 4, false}, {"CSM", 55, 1, false}, {"CSA", 56, 5, false}, {"CLD", 61, 3, false},
    };
    const u64 old_tex0 = 0xAAAAAAAAAAAAAAAAull;
    const u64 tex2 = 0x5555555555555555ull;
    for (int ctx = 0; ctx < 2; ++ctx) {
        // The registers of context 2 directly follow those of context 1, so adding ctx selects the
        // context.
        write(kTex0_1 + ctx, old_tex0);
        // The TEX0 write has logged its own CLUT load, which would otherwise be counted with the
        // one expected from TEX2.
        doubles::g_calls.clear();
        write(kTex2_1 + ctx, tex2);
        const u64 merged = g_state.ctx[ctx].tex0;
        for (const Field &f : fields) {
            // For PSM, with 6 bits from bit 20, this is 0x3F00000.
            const u64 mask = ((u64{1} << f.bits) - 1) << f.low;
            EXPECT_EQ(merged & mask, (f.kept ? old_tex0 : tex2) & mask) << f.name << " in context " << ctx + 1;
        }
        // TEX2 is merged into TEX0 and not kept as a register of its own. The CLUT load must see
        // the merged value, too.
        EXPECT_EQ(g_state.ctx[ctx].tex2, 0u);
        EXPECT_EQ(doubles::g_calls, std::vector<std::string>{fmt::format("load_clut {:X}", merged)});
    }
}

// Checks the conversion of each PACKED descriptor by predicting the whole register file. UV cuts
// 0x12345 to 14 bits, giving 0x2345, and FOG takes 0xAB out of 0xFAB5 and puts it in the top byte.
TEST_F(GsRegs, PackedConversions) {
    constexpr int kNone = -1;
    struct Row {
        const char *what;
        u32 reg;
        Reg128 data;
        int offset;  // the register changed, with its new value
        u64 value;
        // Also tells whether the setup generation moves: in these rows both happen together.
        bool counted;  // in the write counts (under reg)
    };
    const std::vector<Row> rows = {
        {"RGBAQ takes the low bytes and the Q of the last PACKED ST", kRgbaq, quad(0xF11, 0xE22, 0xD33, 0xC44),
         offsetof(State, rgbaq), 0x4040000044332211ull, false},
        {"ST takes S and T, and its third word becomes that Q", kSt, quad(0x3F800000, 0x40000000, 0x40A00000, 9),
         offsetof(State, st), 0x400000003F800000ull, false},
        {"UV takes 14 bits of each", kUv, quad(0xFFFF, 0x12345, 7, 7), offsetof(State, uv), 0x23453FFFull, false},
        {"FOG takes bits 4-11 of the fourth word", kFog, quad(1, 2, 3, 0xFAB5), offsetof(State, fog), 0xAB00000000000000ull,
         false},
        {"PRIM takes 11 bits", kPrim, quad(0xFFFF, 1, 1, 1), offsetof(State, prim), 0x7FF, true},
        {"A+D writes the register named by byte 8", kAd, quad(0x89ABCDEF, 0x01234567, 0x4C, 0xFFFF),
         offsetof(State, ctx) + offsetof(Context, frame), 0x0123456789ABCDEFull, true},
        {"NOP writes nothing", kNop, quad(1, 2, 3, 4), kNone, 0, false},
        {"any other descriptor writes its register with the low half", kClamp1, quad(5, 6, 7, 8),
         offsetof(State, ctx) + offsetof(Context, clamp), 0x0000000600000005ull, true},
    };
    // Lives outside the loop because fresh() clears the registers but not the write counts.
    std::map<u32, int> counted;
    for (const Row &row : rows) {
        doubles::fresh();
        // Set after fresh(), which clears it, and before the expected copy. RGBAQ must pick it up,
        // and ST must replace it by its third word, 0x40A00000.
        g_state.packed_q = 0x40400000;  // 3.0
        State expected = g_state;
        if (row.offset != kNone) std::memcpy(reinterpret_cast<u8 *>(&expected) + row.offset, &row.value, 8);
        if (row.reg == kPrim) expected.count = 0;
        if (row.reg == kSt) expected.packed_q = 0x40A00000;
        const u32 generation = g_setup_generation;
        write_packed(row.reg, row.data);
        EXPECT_EQ(std::memcmp(&g_state, &expected, sizeof expected), 0) << row.what;
        EXPECT_EQ(g_setup_generation != generation, row.counted) << row.what;
        // A+D is counted under the register it addresses, here 0x4C, and not under the descriptor.
        if (row.counted) ++counted[row.reg == kAd ? 0x4C : row.reg];
        EXPECT_EQ(stats_text(), stats_line(0, counted)) << row.what;
    }
}

// A set ADC bit turns XYZF2 and XYZ2 into their non-drawing forms: the vertex is still queued, but
// counted under 0x0C or 0x0D, and no primitive results.
TEST_F(GsRegs, PackedVertices) {
    struct Row {
        const char *what;
        u32 reg;
        u32 adc;
        u32 counted_as;
        bool draws;
        u32 z;
        u8 f;
    };
    const std::vector<Row> rows = {
        {"XYZF2", kXyzf2, 0, 0x04, true, 0xBCDEF0, 0x6F},  {"XYZF2 with ADC", kXyzf2, 1, 0x0C, false, 0xBCDEF0, 0x6F},
        {"XYZF3", kXyzf3, 0, 0x0C, false, 0xBCDEF0, 0x6F}, {"XYZ2", kXyz2, 0, 0x05, true, 0xABCDEF01, 0x42},
        {"XYZ2 with ADC", kXyz2, 1, 0x0D, false, 0xABCDEF01, 0x42}, {"XYZ3", kXyz3, 0, 0x0D, false, 0xABCDEF01, 0x42},
    };
    std::map<u32, int> counted;
    for (const Row &row : rows) {
        doubles::fresh();
        write(kPrim, 0);  // points: every vertex kicks
        // XYZ2 vertices must take this fog value, while XYZF2 vertices bring 0x6F of their own.
        write(kFog, u64{0x42} << 56);
        const u32 generation = g_setup_generation;
        // The coordinates have bits above 16 that must be dropped. XYZF2 takes Z from bits 4-27 of
        // the third word, 0xBCDEF0, and F from bits 4-11 of the fourth, 0x6F; XYZ2 uses the third
        // word whole.
        write_packed(row.reg, quad(0x12345, 0x16789, 0xABCDEF01, 0x6F6 | row.adc << 15));
        EXPECT_EQ(g_setup_generation, generation) << row.what;
        ASSERT_EQ(doubles::g_drawn.size(), row.draws ? 1u : 0u) << row.what;
        // A vertex that was not drawn never reaches the rasteriser, so it is looked up in the
        // first slot of the queue.
        const Vertex &v = row.draws ? doubles::g_drawn[0][0] : g_state.vertex[0];
        EXPECT_EQ(v.x, 0x2345u) << row.what;
        EXPECT_EQ(v.y, 0x6789u) << row.what;
        EXPECT_EQ(v.z, row.z) << row.what;
        EXPECT_EQ(v.f, row.f) << row.what;
        EXPECT_EQ(primitives_drawn(), row.draws ? 1u : 0u) << row.what;
        ++counted[kPrim];
        ++counted[kFog];
        ++counted[row.counted_as];
        EXPECT_EQ(stats_text(), stats_line(row.draws ? 1 : 0, counted)) << row.what;
    }
}

// ---- The vertex queue and the kick ------------------------------------------------------------

using GsKick = GsTest;

// Numbers vertices by their x position, so each drawn primitive reads as the list of vertices it
// was made of, in order.
TEST_F(GsKick, QueueOfEveryPrimitiveType) {
    constexpr int kPrimWrite = 0;
    struct Row {
        const char *what;
        u32 type;
        std::vector<int> writes;  // n > 0: XYZ2 at x = n; n < 0: XYZ3 at x = -n; 0: PRIM again
        std::vector<std::vector<u32>> drawn;
    };
    // In the strip 1, 2, -3, 4 the third vertex draws nothing but pushes out vertex 1, so vertex 4
    // completes {2, 3, 4}. In the fan the same input keeps vertex 1 and yields {1, 3, 4}.
    const std::vector<Row> rows = {
        {"points", 0, {1, 2, 3}, {{1}, {2}, {3}}},
        {"type 7 takes one vertex", 7, {1, 2}, {{1}, {2}}},
        {"lines", 1, {1, 2, 3, 4}, {{1, 2}, {3, 4}}},
        {"a line strip", 2, {1, 2, 3, 4}, {{1, 2}, {2, 3}, {3, 4}}},
        {"triangles", 3, {1, 2, 3, 4, 5, 6}, {{1, 2, 3}, {4, 5, 6}}},
        {"a triangle strip", 4, {1, 2, 3, 4, 5}, {{1, 2, 3}, {2, 3, 4}, {3, 4, 5}}},
        {"an XYZ3 inside a strip advances it without drawing", 4, {1, 2, -3, 4}, {{2, 3, 4}}},
        {"a fan keeps vertex 0", 5, {1, 2, 3, 4, 5}, {{1, 2, 3}, {1, 3, 4}, {1, 4, 5}}},
        {"an XYZ3 in a fan", 5, {1, 2, -3, 4}, {{1, 3, 4}}},
        {"sprites", 6, {1, 2, 3, 4}, {{1, 2}, {3, 4}}},
        {"PRIM empties the queue", 3, {1, 2, kPrimWrite, 3, 4, 5}, {{3, 4, 5}}},
        {"PRIM inside a strip starts it again", 4, {1, 2, 3, kPrimWrite, 4, 5, 6}, {{1, 2, 3}, {4, 5, 6}}},
        {"XYZ3 alone draws nothing", 3, {-1, -2, -3, -4, -5, -6}, {}},
    };
    for (const Row &row : rows) {
        doubles::fresh();
        write(kPrim, row.type);
        for (int n : row.writes) {
            // PRIM is written again with the same type, which shows that the write itself empties
            // the queue and no change of type is needed.
            if (n == kPrimWrite)
                write(kPrim, row.type);
            else
                write(n > 0 ? kXyz2 : kXyz3, xy(static_cast<u32>(n > 0 ? n : -n) << 4, 0));
        }
        std::vector<std::vector<u32>> drawn;
        for (const std::vector<Vertex> &prim : doubles::g_drawn) {
            drawn.emplace_back();
            // Undoes the shift by four fraction bits applied when the vertex was written.
            for (const Vertex &v : prim) drawn.back().push_back(v.x >> 4);
        }
        EXPECT_EQ(drawn, row.drawn) << row.what;
        EXPECT_EQ(primitives_drawn(), row.drawn.size()) << row.what;
    }
}

// Each register is given distinct data, and two points are drawn: one through XYZ2, which uses the
// FOG register, and one through XYZF2, which carries its own fog and only 24 bits of Z.
TEST_F(GsKick, VertexTakesTheCurrentRegisters) {
    write(kPrim, 0);
    // Q is the float in the upper half, here 3.0, and the colour is the lower half.
    write(kRgbaq, 0x40400000A1B2C3D4ull);
    write(kSt, 0x400000003F800000ull);
    // All 32 bits are set, yet U and V hold 14 bits each and must come out as 0x3FFF.
    write(kUv, 0xFFFFFFFFull);
    // Only the top byte is fog; the low bits are set to show that they are ignored.
    write(kFog, 0x77ull << 56 | 0x1234);
    write(kXyz2, 0x9ABCDEF056781234ull);
    write(kXyzf2, 0xEEBCDEF0FFFF0001ull);
    ASSERT_EQ(doubles::g_drawn.size(), 2u);
    const Vertex &a = doubles::g_drawn[0][0];
    EXPECT_EQ(a.x, 0x1234u);
    EXPECT_EQ(a.y, 0x5678u);
    EXPECT_EQ(a.z, 0x9ABCDEF0u);
    EXPECT_EQ(a.f, 0x77);
    EXPECT_EQ(a.rgba, 0xA1B2C3D4u);
    EXPECT_EQ(a.q, 3.0f);
    EXPECT_EQ(a.s, 1.0f);
    EXPECT_EQ(a.t, 2.0f);
    EXPECT_EQ(a.u, 0x3FFFu);
    EXPECT_EQ(a.v, 0x3FFFu);
    const Vertex &b = doubles::g_drawn[1][0];
    EXPECT_EQ(b.x, 1u);
    EXPECT_EQ(b.y, 0xFFFFu);
    EXPECT_EQ(b.z, 0xBCDEF0u);
    EXPECT_EQ(b.f, 0xEE);
}

// The developer switches are read once per process; each test runs in a process of its own.
TEST_F(GsKick, SkipListsAndTextureRemap) {
    // Set before the first primitive, because a value set after the switches have been read would
    // have no effect.
    setenv("PS2_SKIP_TEXTURE", "100,2A0", 1);
    setenv("PS2_SKIP_SUBTRACT", "40", 1);
    setenv("PS2_SKIP_TEXTURE_LOG", "1", 1);
    setenv("PS2_TEX_REMAP", "300:500:g", 1);
    // Draws one sprite with the given registers and returns how many primitives reached the
    // rasteriser: 0 if it was skipped, 1 if not. Clearing the list first makes entry 0 the state
    // of this very sprite.
    const auto sprite = [](u64 prim, u64 tex0, u64 frame, u64 alpha) {
        doubles::g_drawn_states.clear();
        write(kTex0_1, tex0);
        write(kFrame1, frame);
        write(kAlpha1, alpha);
        write(kPrim, prim);
        write(kXyz2, 0);
        write(kXyz2, xy(16, 16));
        return doubles::g_drawn_states.size();
    };
    constexpr u64 kSprite = 6;
    constexpr u64 kFbp2 = 2;  // frame at block 0x40
    // With PRMODECONT at 1 the attribute bits come from PRIM. At zero they would be taken from
    // PRMODE, and the texture and blend flags below would have no effect.
    write(kPrmodecont, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(sprite(kSprite | kAttrTme, 0x100, kFbp2, 0), 0u) << "a listed texture";
    // Frame base 0x15 counts 32 blocks, and 0x15 * 32 = 0x2A0 is the block of the texture, so the
    // skip does not apply.
    EXPECT_EQ(sprite(kSprite | kAttrTme, 0x2A0, 0x15, 0), 1u) << "a listed texture that is the frame itself";
    EXPECT_EQ(sprite(kSprite, 0x100, kFbp2, 0), 1u) << "a listed texture without texturing";
    EXPECT_EQ(sprite(kSprite | kAttrTme, 0x200, kFbp2, 0), 1u) << "a texture not listed";
    EXPECT_EQ(sprite(kSprite | kAttrAbe, 0, kFbp2, 0x2), 0u) << "a subtracting blend into a listed frame";
    EXPECT_EQ(sprite(kSprite | kAttrAbe, 0, kFbp2, 0x6), 1u) << "another blend";
    EXPECT_EQ(sprite(kSprite, 0, kFbp2, 0x2), 1u) << "no blending";
    EXPECT_EQ(sprite(kSprite | kAttrAbe, 0, 3, 0x2), 1u) << "a frame not listed";
    trace::frame_start(5);
    EXPECT_EQ(sprite(kSprite | kAttrTme, 0x100, kFbp2, 0), 0u);
    // One texture was skipped in frame 0 and one in frame 5. The skipped subtracting blend leaves
    // no line in this log.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[skip-texture] frame 0\n[skip-texture] frame 5\n");
    // Six of the nine sprites were drawn; skipped ones are not counted.
    EXPECT_EQ(primitives_drawn(), 6u);

    // The remap holds for the one primitive only.
    const u32 generation = g_setup_generation;
    ASSERT_EQ(sprite(kSprite | kAttrTme, 0x12300000300ull, kFbp2, 0), 1u);
    // Only the 14-bit texture base changes, from 0x300 to 0x500, while the upper bits of TEX0 are
    // kept. The register itself still holds the value the game wrote.
    EXPECT_EQ(doubles::g_drawn_states[0].ctx[0].tex0, 0x12300000500ull);
    EXPECT_EQ(g_state.ctx[0].tex0, 0x12300000300ull);
    EXPECT_EQ(g_setup_generation - generation, 4u + 2u);  // TEX0, FRAME, ALPHA and PRIM, and the remap's two
    // Frame base 0x18 is block 0x18 * 32 = 0x300, the texture itself, so no remap takes place.
    ASSERT_EQ(sprite(kSprite | kAttrTme, 0x300, 0x18, 0), 1u);  // the frame is the remapped texture
    EXPECT_EQ(doubles::g_drawn_states[0].ctx[0].tex0, 0x300u);
    ASSERT_EQ(sprite(kSprite, 0x300, kFbp2, 0), 1u);
    EXPECT_EQ(doubles::g_drawn_states[0].ctx[0].tex0, 0x300u);
}

// ---- SIGNAL, FINISH, LABEL and the privileged registers --------------------------------------

using GsSignal = GsTest;

// Follows two FINISH writes through one event id. The first arms the event 1000 cycles ahead, and
// the second waits until that has fired. It then waits again if the CSR bit has not been
// acknowledged.
TEST_F(GsSignal, FinishAgainstTheEventList) {
    // The mask bits of IMR lie eight above the CSR bits: FINISH is CSR bit 1, so bit 9 is clear
    // here.
    write_privileged(kImr, 0x7D00);  // FINISH unmasked
    doubles::run_until(100);
    write(kFinish, 0);
    EXPECT_EQ(scheduled_at(kEventGsFinish), 1100u);
    doubles::run_until(500);
    write(kFinish, 0);  // the event is taken: this one waits behind it
    EXPECT_EQ(scheduled_at(kEventGsFinish), 1100u);
    EXPECT_EQ(doubles::count("intc 0"), 0);

    doubles::run_until(1100);
    EXPECT_EQ(read_privileged(kCsr) & 2, 2u);
    EXPECT_EQ(doubles::count("intc 0"), 1);
    EXPECT_EQ(scheduled_at(kEventGsFinish), 2100u) << "the second FINISH comes 1000 cycles after the first";

    // Not yet acknowledged: the second waits for the acknowledgement, then raises again at once.
    doubles::run_until(2100);
    // The second event has fired, but the CSR bit was still set, so no interrupt is raised, and no
    // further event is armed.
    EXPECT_EQ(doubles::count("intc 0"), 1);
    EXPECT_EQ(scheduled_at(kEventGsFinish), kNever);
    write_privileged(kCsr, 2);
    // The acknowledgement clears the bit, and the waiting FINISH sets it again at once, so it
    // still reads as 1 and the interrupt count goes to 2.
    EXPECT_EQ(read_privileged(kCsr) & 2, 2u);
    EXPECT_EQ(doubles::count("intc 0"), 2);
    write_privileged(kCsr, 2);
    EXPECT_EQ(read_privileged(kCsr) & 2, 0u);
    EXPECT_EQ(doubles::count("intc 0"), 2);
}

TEST_F(GsSignal, ImrWriteRaisesAPendingUnmaskedBit) {
    // After a reset IMR masks everything: FINISH and SIGNAL set their bits and raise nothing.
    EXPECT_EQ(read_privileged(kImr), 0x7F00u);
    write(kFinish, 0);
    // FINISH takes 1000 cycles to set its bit, while SIGNAL sets its own during the write, so both
    // are pending afterwards.
    doubles::run_until(1000);
    write(kSignal, 0);
    EXPECT_EQ(read_privileged(kCsr) & 3, 3u);
    EXPECT_EQ(doubles::count("intc 0"), 0);
    write_privileged(kImr, 0x7F00);
    EXPECT_EQ(doubles::count("intc 0"), 0);
    // Clears only the mask of FINISH. Its bit is already pending, so the write to IMR itself
    // raises the interrupt.
    write_privileged(kImr, 0x7D00);
    EXPECT_EQ(doubles::count("intc 0"), 1);
    // Acknowledges both bits, so that unmasking everything next finds nothing to raise.
    write_privileged(kCsr, 3);
    write_privileged(kImr, 0);
    EXPECT_EQ(doubles::count("intc 0"), 1) << "nothing is pending any more";
}

TEST_F(GsSignal, SignalAndLabelUnderTheirMasks) {
    write_privileged(kImr, 0);
    write_privileged(kSiglblid, 0x55555555AAAAAAAAull);
    // The upper half is a mask for the lower: 0xFFFF0000 replaces the top 16 bits of the signal
    // id, so 0xAAAAAAAA becomes 0x1234AAAA.
    write(kSignal, 0xFFFF000012345678ull);
    EXPECT_EQ(read_privileged(kSiglblid), 0x555555551234AAAAull);
    EXPECT_EQ(read_privileged(kCsr) & 1, 1u);
    EXPECT_EQ(doubles::count("intc 0"), 1);
    // LABEL works in the same way on the upper half of SIGLBLID: mask 0x0000FFFF turns 0x55555555
    // into 0x55559999.
    write(kLabel, 0x0000FFFF87659999ull);
    EXPECT_EQ(read_privileged(kSiglblid), 0x555599991234AAAAull);
    EXPECT_EQ(doubles::count("intc 0"), 1) << "LABEL raises no interrupt";
}

// The start of a vertical blank sets bit 3 and flips the field bit; its end changes neither.
// Writing ones clears pending bits, but the field bit stays.
TEST_F(GsSignal, CsrWriteOneToClearAndTheField) {
    vblank(true);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset | 8 | kFieldBit);
    EXPECT_EQ(doubles::count("intc 0"), 0) << "VSINT is masked after a reset";
    // Zeros clear nothing, so the pending bit survives.
    write_privileged(kCsr, 0);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset | 8 | kFieldBit);
    write_privileged(kCsr, 8);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset | kFieldBit);
    vblank(false);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset | kFieldBit);
    // Bit 11 is the mask of VSINT, CSR bit 3, and is the one cleared here.
    write_privileged(kImr, 0x7700);
    doubles::g_frame = 9;
    vblank(true);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset | 8);
    EXPECT_EQ(interlaced_odd_field(), 0u);
    EXPECT_EQ(doubles::count("intc 0"), 1);
    // The start of the blank also passes the frame counter on to the trace.
    EXPECT_EQ(trace::g_frame, 9u);
}

TEST_F(GsSignal, ResetBitGivesTheResetValueAndKeepsTheClut) {
    write_privileged(kImr, 0);
    write(kSignal, 0);
    write(kFinish, 0);
    // The first FINISH has armed the event, so this one can only wait, which gives the reset a
    // queued request to drop.
    write(kFinish, 0);  // queued
    g_state.clut[5] = 77;
    write(kFrame1, 0x1234);
    write(kPrim, 3);
    // One vertex of a triangle leaves an unfinished queue for the reset to empty.
    write(kXyz2, 1);
    const u32 generation = g_setup_generation;
    write_privileged(kCsr, 1u << 9);
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset);
    // The CLUT entry is the only thing expected to survive; the rest of the register file must be
    // zero.
    State expected{};
    expected.clut[5] = 77;
    EXPECT_EQ(std::memcmp(&g_state, &expected, sizeof expected), 0);
    EXPECT_NE(g_setup_generation, generation);
    // The queued FINISH is gone: the event that was already armed fires once, and nothing follows.
    doubles::run_until(5000);
    EXPECT_EQ(scheduled_at(kEventGsFinish), kNever);
    // One interrupt came from the SIGNAL before the reset, the other from the armed FINISH.
    EXPECT_EQ(doubles::count("intc 0"), 2);
}

// Unlike the reset bit in CSR, a machine reset also clears the CLUT, and it empties GS memory,
// restores the interrupt mask and sets the primitive count to zero.
TEST_F(GsSignal, MachineReset) {
    write_privileged(kImr, 0);
    write(kFinish, 0);
    g_state.clut[5] = 77;
    memory()[100] = 1;
    write(kPrim, 0);
    write(kXyz2, 1);
    // Drops the calls recorded so far, so that the list compared below holds only what reset()
    // does, in its order.
    doubles::g_calls.clear();
    reset();
    EXPECT_EQ(read_privileged(kCsr), kCsrAfterReset);
    EXPECT_EQ(read_privileged(kImr), 0x7F00u);
    const State zero{};
    EXPECT_EQ(std::memcmp(&g_state, &zero, sizeof zero), 0);
    EXPECT_EQ(memory()[100], 0);
    EXPECT_EQ(primitives_drawn(), 0u);
    EXPECT_EQ(doubles::g_calls, (std::vector<std::string>{"forget_downloads", "end_transfers"}));
}

TEST_F(GsSignal, PrivilegedRegisters) {
    // Set before the first privileged write of the test, so that the switch is in place when the
    // display registers are traced.
    setenv("PS2_TRACE_DISPLAY", "1", 1);
    testing::internal::CaptureStderr();
    write_privileged(0x12000000, 0xFF25);
    // Repeating a value prints no second line, and neither does the write of zero to SMODE2 below.
    write_privileged(0x12000000, 0xFF25);
    write_privileged(0x12000070, 0x600);
    write_privileged(0x120000A0, 0x1DF9FF00000000ull);
    write_privileged(0x12000020, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gs] pmode 0xFF25\n[gs] dispfb1 0x600\n[gs] display2 0x1DF9FF00000000\n");
    const DisplayRegs regs = display_regs();
    // Index 0 belongs to circuit 1 and index 1 to circuit 2, hence DISPFB1 in dispfb[0] and
    // DISPLAY2 in display[1].
    EXPECT_EQ(regs.pmode, 0xFF25u);
    EXPECT_EQ(regs.dispfb[0], 0x600u);
    EXPECT_EQ(regs.display[1], 0x1DF9FF00000000ull);
    // Only CSR, IMR, BUSDIR and SIGLBLID read back; the address's low 13 bits choose.
    EXPECT_EQ(read_privileged(0x12000000), 0u);
    EXPECT_EQ(read_privileged(0x12000070), 0u);
    write_privileged(0x12001040, 0x1234);
    write_privileged(0x12001080, 0xABCD);
    write_privileged(0x12001050, 0x99);
    EXPECT_EQ(read_privileged(0x12001040), 0x1234u);
    // 0x12001040 and 0x00001040 have the same low 13 bits, 0x1040, and so name the same register.
    EXPECT_EQ(read_privileged(0x00001040), 0x1234u);
    EXPECT_EQ(read_privileged(0x12001080), 0xABCDu);
    EXPECT_EQ(read_privileged(0x12001050), 0u);
}

// With the ring started, vblank and the soft reset are queued as messages instead of acting at
// once. The test reads the ring itself, so it sees exactly what was queued, and in which order.
TEST_F(GsSignal, WithTheRenderRingRunning) {
    queue::render().start(queue::kRingBytes);
    // The vblank message has to carry this frame number as its first argument.
    doubles::g_frame = 12;
    write(kFinish, 0);
    write(kSignal, 0);
    EXPECT_EQ(scheduled_at(kEventGsFinish), kNever) << "the GIF scan gives these to the emulation thread";
    EXPECT_EQ(read_privileged(kCsr) & 1, 0u);
    vblank(true);
    write(kFrame1, 5);
    write_privileged(kCsr, 1u << 9);
    EXPECT_EQ(g_state.ctx[0].frame, 5u) << "the soft reset runs where the GS runs";
    queue::Header h;
    const u8 *payload = nullptr;
    ASSERT_TRUE(queue::render().peek(h, payload));
    EXPECT_EQ(h.type, static_cast<u32>(queue::Type::Vblank));
    EXPECT_EQ(h.arg_a, 12u);
    // peek() leaves the message in the ring; it has to be popped before the next one can be seen.
    queue::render().pop(h);
    ASSERT_TRUE(queue::render().peek(h, payload));
    EXPECT_EQ(h.type, static_cast<u32>(queue::Type::SoftReset));
    queue::render().pop(h);
    // Nothing else is queued, so the FINISH and SIGNAL writes left no message either.
    EXPECT_FALSE(queue::render().peek(h, payload));
}

// ---- Through the GIF ---------------------------------------------------------------------------

using Gif = GsTest;

// A PACKED RGBAQ that opens a packet has Q 1.0, not the Q of the last packet's ST.
TEST_F(Gif, PackedRgbaqOpeningAPacketHasQOne) {
    // Builds a PACKED GIF tag: the loop count in the low bits, bit 15 to end the packet and the
    // number of descriptors in the top four bits. Descriptors are nibbles read from the lowest up,
    // so 0x512 means ST, RGBAQ, XYZ2.
    const auto tag = [](u32 nloop, u32 nreg, u64 regs) {
        Reg128 q{};
        q.d[0] = nloop | 1u << 15 | u64{nreg} << 60;
        q.d[1] = regs;
        return q;
    };
    // The third word of the ST quadword is 2.0, the Q that the RGBAQ after it must take.
    const std::vector<Reg128> first = {tag(1, 3, 0x512), quad(0, 0, 0x40000000, 0), quad(1, 2, 3, 4),
                                       quad(0x10, 0x20, 0, 0)};
    // This packet has no ST, so a Q of 2.0 in its vertex would have leaked from the first packet.
    const std::vector<Reg128> second = {tag(1, 2, 0x51), quad(5, 6, 7, 8), quad(0x30, 0x40, 0, 0)};
    write(kPrim, 0);
    // The length is given in quadwords, tag included.
    gif::transfer(3, first[0].b, static_cast<u32>(first.size()));
    gif::transfer(3, second[0].b, static_cast<u32>(second.size()));
    ASSERT_EQ(doubles::g_drawn.size(), 2u);
    EXPECT_EQ(doubles::g_drawn[0][0].q, 2.0f) << "RGBAQ after ST in the same packet takes its Q";
    EXPECT_EQ(doubles::g_drawn[1][0].q, 1.0f);
    EXPECT_EQ(doubles::g_drawn[1][0].rgba, 0x08070605u);
    // 0x3F800000 is 1.0 as a float: the tag itself has set the stored Q, and no ST has changed it
    // since.
    EXPECT_EQ(g_state.packed_q, 0x3F800000u);
}

}  // namespace
