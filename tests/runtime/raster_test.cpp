// The software rasteriser on its own, over real GS memory: which pixels each primitive covers
// (shared triangle edges exactly once, far from the origin too), and one table per stage of the
// pixel pipeline, each pixel fed by a point primitive so that its values are exactly the vertex's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gs.hpp"
#include "raster.hpp"

namespace {

using namespace ps2;
using namespace ps2::gs;

using Pixels = std::set<std::pair<int, int>>;

// ZBUF and FRAME give their base in pages of 32 blocks, so block 512 is page 16. read_pixel and
// write_pixel take the block number itself.
constexpr u32 kZbufBlock = 512;  // ZBUF's ZBP 16
// Lies beyond the fixture's 64 x 64 frame at block 0 and its Z buffer at block 512, so that texels
// and drawn pixels do not overwrite each other.
constexpr u32 kTex = 0x1000;     // texture base block
constexpr u32 kPoint = 0;
constexpr u32 kLine = 1;
constexpr u32 kTriangle = 3;
constexpr u32 kStrip = 4;
constexpr u32 kFan = 5;
constexpr u32 kSprite = 6;

// Positions become fixed point with 4 fraction bits: 3.9375 is stored as 63. A negative one wraps
// into the u32, so -0.5 is stored as 0xFFFFFFF8. The default colour is non-zero, which covered()
// depends on, and q is 1 so that S and T pass through undivided.
Vertex vertex(double x, double y, u32 rgba = 0x80FFFFFF, u32 z = 0) {
    Vertex v{};
    v.x = static_cast<u32>(std::lround(x * 16));
    v.y = static_cast<u32>(std::lround(y * 16));
    v.rgba = rgba;
    v.z = z;
    v.q = 1.0f;
    return v;
}

// Red is in the low byte. Nothing is masked, so a component above 255 would spill into the next
// one.
u32 rgba(u32 r, u32 g, u32 b, u32 a) { return r | g << 8 | b << 16 | a << 24; }

// TEX0 for a texture at kTex, one page wide.
u64 tex0(u32 psm, u32 tw, u32 th, u32 tcc = 1, u32 tfx = 1) {
    // tw and th are base-2 logarithms: 4 and 4 describe a 16 x 16 texture, 0 and 0 a single texel.
    // The defaults, decal with the texel's alpha, make the shaded pixel equal the texel. Fields
    // are widened to u64 before shifting because several lie at or beyond bit 32.
    return kTex | u64{1} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30 | u64{tcc} << 34 | u64{tfx} << 35;
}

// Gives each test a fresh register state and zeroed GS memory, with a 64 x 64 CT32 frame. Tests
// change registers through ctx() and s, draw with draw() or shade(), and then compare what they
// read back from memory.
class Raster : public ::testing::Test {
protected:
    void SetUp() override {
        build_tables();
        // The memory is not part of the fixture object, so unlike s it would keep the pixels of
        // the test before.
        std::memset(memory(), 0, kMemoryBytes);
        s.prmodecont = 1;  // attributes from PRIM
        // The width field counts units of 64 pixels.
        ctx().frame = u64{1} << 16;                     // CT32 at block 0, 64 pixels wide
        ctx().zbuf = kZbufBlock / 32;                   // Z32
        // The right and bottom limits are inclusive; the left and top ones stay 0.
        ctx().scissor = 63ull << 16 | 63ull << 48;      // 0..63 both ways
    }

    Context &ctx() { return s.ctx[0]; }

    // prim holds the primitive type in its low three bits and the attribute flags above them. The
    // vertices are taken by value so that raster::draw gets its own array.
    void draw(u32 prim, std::vector<Vertex> v) {
        s.prim = prim;
        raster::draw(s, v.data(), static_cast<int>(v.size()));
    }

    // One pixel at (1, 1) through the pipeline with these values; returns the frame pixel.
    u32 shade(u32 prim_flags, Vertex v) {
        // Overwrites the vertex's position with 16/16 = 1 on both axes, so callers can pass any
        // position. A point has a single vertex, hence no interpolation disturbs the values under
        // test.
        v.x = 16;
        v.y = 16;
        draw(kPoint | prim_flags, {v});
        return frame(1, 1);
    }

    // Takes the format and width from the FRAME register, so the read matches whatever format a
    // test has set. The base is fixed at block 0.
    u32 frame(u32 x, u32 y) const {
        return read_pixel((ctx_const().frame >> 24) & 0x3F, 0, (ctx_const().frame >> 16) & 0x3F, x, y);
    }
    const Context &ctx_const() const { return s.ctx[0]; }

    // A pixel counts as covered when it is not zero. That holds only if memory was cleared before
    // the draw and the colour used is not zero.
    Pixels covered() const {
        Pixels out;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 64; ++x)
                if (frame(x, y) != 0) out.insert({x, y});
        return out;
    }

    State s{};
};

// Both corners are included: rect(0, 0, 3, 0) is four pixels.
Pixels rect(int x0, int y0, int x1, int y1) {
    Pixels out;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) out.insert({x, y});
    return out;
}

// ---- Coverage ------------------------------------------------------------------------------------

TEST_F(Raster, Coverage) {
    // The right triangle (0,0) (4,0) (0,4): its top and left edges are included, its long edge not.
    const Pixels right_triangle = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1}, {2, 1}, {0, 2}, {1, 2}, {0, 3}};
    // A sprite covers the pixels from its left and top edges up to, but not including, its right
    // and bottom ones. With x from 0.5 to 3.5 and y from 0.5 to 2 that is x 1 to 3 and y 1.
    // Primitives with no area, of type 7 or with too few vertices must draw nothing.
    const struct {
        const char *name;
        u32 prim;
        std::vector<Vertex> v;
        Pixels expected;
    } cases[] = {
        {"line leaves out its end point", kLine, {vertex(0, 0), vertex(4, 0)}, rect(0, 0, 3, 0)},
        {"line from a point to itself", kLine, {vertex(2, 3), vertex(2, 3)}, {{2, 3}}},
        {"vertical line", kLine, {vertex(5, 1), vertex(5, 4)}, rect(5, 1, 5, 3)},
        {"point truncates", kPoint, {vertex(3.9375, 2.5)}, {{3, 2}}},
        {"point truncates toward zero", kPoint, {vertex(-0.5, 1)}, {{0, 1}}},
        {"sprite", kSprite, {vertex(0, 0), vertex(16, 16)}, rect(0, 0, 15, 15)},
        {"sprite given backwards", kSprite, {vertex(16, 16), vertex(0, 0)}, rect(0, 0, 15, 15)},
        {"sprite on fractions", kSprite, {vertex(0.5, 0.5), vertex(3.5, 2)}, rect(1, 1, 3, 1)},
        {"sprite cut by the scissor", kSprite, {vertex(60, 61), vertex(70, 70)}, rect(60, 61, 63, 63)},
        {"empty sprite", kSprite, {vertex(3, 3), vertex(3, 9)}, {}},
        {"triangle", kTriangle, {vertex(0, 0), vertex(4, 0), vertex(0, 4)}, right_triangle},
        {"triangle wound the other way", kTriangle, {vertex(0, 0), vertex(0, 4), vertex(4, 0)}, right_triangle},
        {"strip triangle", kStrip, {vertex(4, 0), vertex(0, 4), vertex(0, 0)}, right_triangle},
        {"fan triangle", kFan, {vertex(0, 4), vertex(0, 0), vertex(4, 0)}, right_triangle},
        {"collinear triangle", kTriangle, {vertex(0, 0), vertex(2, 2), vertex(4, 4)}, {}},
        {"type 7", 7, {vertex(0, 0), vertex(4, 0), vertex(0, 4)}, {}},
        {"too few vertices", kTriangle, {vertex(0, 0), vertex(4, 0)}, {}},
    };
    for (const auto &c : cases) {
        // Cleared for each case, or covered() would also report the pixels of the cases before.
        std::memset(memory(), 0, kMemoryBytes);
        draw(c.prim, c.v);
        EXPECT_EQ(covered(), c.expected) << c.name;
    }
}

TEST_F(Raster, SpriteMapsTheTextureFromVertex0ToVertex1) {
    // Each texel holds its own column in red and row in green, so a wrong sample tells where it
    // came from.
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 16; ++x) write_pixel(kCt32, kTex, 1, x, y, rgba(x, y, 0, 0x80));
    ctx().tex0 = tex0(kCt32, 4, 4);
    const auto textured = [](double x, double y, u32 u, u32 v) {
        // With kAttrFst the texture coordinates are in texels, again with 4 fraction bits.
        Vertex out = vertex(x, y);
        out.u = u * 16;
        out.v = v * 16;
        return out;
    };
    const u32 flags = kAttrTme | kAttrFst;
    draw(kSprite | flags, {textured(0, 0, 0, 0), textured(16, 16, 16, 16)});
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 16; ++x) ASSERT_EQ(frame(x, y), rgba(x, y, 0, 0x80)) << x << "," << y;
    // Vertex 0 is now the bottom right corner, so the texture runs backwards. Pixel x samples
    // column 16 - x: pixel 1 gets 15, and pixel 0 gets 16, which wraps round to 0.
    draw(kSprite | flags, {textured(16, 16, 0, 0), textured(0, 0, 16, 16)});
    for (u32 y = 0; y < 16; ++y)
        for (u32 x = 0; x < 16; ++x)
            ASSERT_EQ(frame(x, y), rgba((16 - x) & 15, (16 - y) & 15, 0, 0x80)) << x << "," << y;
}

// Random meshes of triangles sharing their edges, far from the origin: every pixel inside the mesh
// is drawn exactly once, whatever the winding, and none outside. Each triangle adds 1 to the red
// of what it covers (a blend of source plus destination), so the frame counts the coverings.
TEST_F(Raster, SharedEdges) {
    // The frame is widened because the meshes lie near x and y 1850, far outside the fixture's 64
    // pixels; the scissor is opened to match.
    ctx().frame = u64{32} << 16;  // 2048 pixels wide
    ctx().scissor = 2047ull << 16 | 2047ull << 48;
    ctx().alpha = 0 | 2 << 2 | 2 << 4 | 1 << 6 | 0x80ull << 32;  // Cs x 128 >> 7 + Cd
    s.colclamp = 1;
    for (u32 seed = 1; seed <= 8; ++seed) {
        // std::mt19937 yields the same sequence on each platform, so the seed in a failure message
        // is enough to rebuild the mesh.
        std::mt19937 rng(seed);
        // Returns 0 to n - 1; n must be positive. Taking the remainder avoids the standard
        // distributions, whose results differ between libraries.
        const auto below = [&rng](int n) { return static_cast<int>(rng() % static_cast<u32>(n)); };
        const int cells = 6 + below(6);
        const int cell = 8 * 16 + below(6 * 16);  // 8 to 14 pixels, in 1/16
        // Coordinates are in 1/16 pixel, so the mesh starts on a fraction of a pixel. At its
        // largest it ends at 29600 + 63 + 11 x 223 + 15 = 32131, about pixel 2008, which still
        // leaves the checked border inside the scissor.
        const int left = 1850 * 16 + below(64);
        const int top = 1850 * 16 + below(64);
        const int right = left + cells * cell + below(16);
        const int bottom = top + cells * cell + below(16);
        // Inner points move within a fifth of a cell, boundary points only along the boundary.
        std::vector<std::pair<int, int>> at((cells + 1) * (cells + 1));
        for (int j = 0; j <= cells; ++j) {
            for (int i = 0; i <= cells; ++i) {
                int x = left + (right - left) * i / cells;
                int y = top + (bottom - top) * j / cells;
                // For a cell of 128 the shift is -25 to 26. Two neighbouring points can thus
                // approach by about two fifths of a cell at most, so no triangle turns over or
                // overlaps another, whichever diagonal is chosen. Larger shifts would break the
                // expected count of one.
                if (i != 0 && i != cells) x += below(2 * cell / 5 + 1) - cell / 5;
                if (j != 0 && j != cells) y += below(2 * cell / 5 + 1) - cell / 5;
                at[j * (cells + 1) + i] = {x, y};
            }
        }
        std::vector<std::vector<int>> triangles;
        for (int j = 0; j < cells; ++j) {
            for (int i = 0; i < cells; ++i) {
                // a, b, c and d are the quad's corners in order round it, from the top left. A row
                // of points has cells + 1 entries, so d is a + cells + 1.
                const int a = j * (cells + 1) + i;
                const int b = a + 1;
                const int c = a + cells + 2;
                const int d = a + cells + 1;
                // Either diagonal splits the quad into two triangles that cover the same area, so
                // the expected result does not depend on the choice.
                if (below(2)) {
                    triangles.push_back({a, b, c});
                    triangles.push_back({a, c, d});
                } else {
                    triangles.push_back({a, b, d});
                    triangles.push_back({b, c, d});
                }
            }
        }
        for (int pass = 0; pass < 3; ++pass) {  // as built, all reversed, each at random
            std::memset(memory(), 0, kMemoryBytes);
            // t is a copy, so the swaps and rotations of one pass do not reach the next.
            for (std::vector<int> t : triangles) {
                // Swapping two corners reverses the winding, while the rotation below changes the
                // starting corner and keeps the winding.
                if (pass == 1 || (pass == 2 && below(2))) std::swap(t[1], t[2]);
                std::rotate(t.begin(), t.begin() + below(3), t.end());
                std::vector<Vertex> v;
                for (int k : t) {
                    Vertex p{};
                    p.x = static_cast<u32>(at[k].first);
                    p.y = static_cast<u32>(at[k].second);
                    p.rgba = rgba(1, 0, 0, 0x80);
                    v.push_back(p);
                }
                draw(kTriangle | kAttrAbe, v);
            }
            // A pixel belongs to the mesh when left <= 16x < right, hence both limits round up. A
            // left edge of 29603 gives (29603 + 15) / 16 = 1851, the first whole pixel. A right
            // edge of 31200, exactly pixel 1950, gives 1950 - 1 = 1949.
            const int x0 = (left + 15) / 16;
            const int x1 = (right + 15) / 16 - 1;
            const int y0 = (top + 15) / 16;
            const int y1 = (bottom + 15) / 16 - 1;
            int wrong = 0;
            std::string first;
            // Checks two pixels beyond the mesh on each side as well, where the count must be 0.
            for (int y = y0 - 2; y <= y1 + 2; ++y) {
                for (int x = x0 - 2; x <= x1 + 2; ++x) {
                    const u32 count = read_pixel(kCt32, 0, 32, x, y) & 0xFF;
                    const u32 expected = (x >= x0 && x <= x1 && y >= y0 && y <= y1) ? 1 : 0;
                    // Counts all wrong pixels but describes the first one alone: 0 times is a gap
                    // along an edge, 2 times an edge drawn by both of its triangles.
                    if (count != expected && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(y) + " drawn " + std::to_string(count) + " times";
                }
            }
            EXPECT_EQ(wrong, 0) << "seed " << seed << " pass " << pass << ": first " << first;
        }
    }
}

// ---- Pixel pipeline --------------------------------------------------------------------------------

TEST_F(Raster, ScissorAndScanMask) {
    // SCANMSK 2 drops the even rows and 3 the odd ones, while 0 and 1 let both through. X 64 and
    // -1 lie one pixel outside the scissor's 0 to 63.
    const struct {
        u32 scanmsk;
        int x, y;
        bool drawn;
    } rows[] = {
        {0, 1, 1, true},   {0, 1, 0, true},    {2, 1, 0, false}, {2, 1, 1, true},
        {3, 1, 1, false},  {3, 1, 2, true},    {1, 1, 0, true},  {0, 64, 1, false},
        {0, -1, 1, false},
    };
    for (const auto &r : rows) {
        std::memset(memory(), 0, kMemoryBytes);
        s.scanmsk = r.scanmsk;
        draw(kPoint, {vertex(r.x, r.y)});
        EXPECT_EQ(!covered().empty(), r.drawn) << r.scanmsk << " at " << r.x << "," << r.y;
    }
}

TEST_F(Raster, FlatAndGouraudColour) {
    // Flat shading takes the last vertex's colour; Gouraud interpolates.
    const u32 red = rgba(255, 0, 0, 0x80);
    const u32 blue = rgba(0, 0, 255, 0x80);
    // The draws on row 0 reuse the same pixels without clearing, which works because each draw
    // overwrites what the one before left there.
    draw(kLine, {vertex(0, 0, red), vertex(4, 0, blue)});
    EXPECT_EQ(frame(0, 0), blue);
    draw(kLine | kAttrIip, {vertex(0, 0, red), vertex(4, 0, blue)});
    EXPECT_EQ(frame(0, 0), red);
    // Pixel 2 is halfway along the line of length 4, where red is 255 x 2 / 4 = 127.5, cut to 127.
    EXPECT_EQ(frame(2, 0), rgba(127, 0, 127, 0x80));
    draw(kTriangle, {vertex(10, 0, red), vertex(20, 0, red), vertex(10, 10, blue)});
    EXPECT_EQ(frame(12, 2), blue);
    draw(kTriangle | kAttrIip, {vertex(10, 0, red), vertex(20, 0, red), vertex(10, 10, blue)});
    EXPECT_EQ(frame(10, 0), red);
    // Pixel (10, 5) is on the left edge, halfway between the red and the blue corner.
    EXPECT_EQ(frame(10, 5), rgba(127, 0, 127, 0x80));
}

TEST_F(Raster, TextureFunctions) {
    ctx().tex0 = tex0(kCt32, 0, 0);
    // Modulate multiplies and divides by 128: 100 x 255 / 128 gives 199, and 200 gives 398,
    // limited to 255. Functions 2 and 3 also add the fragment's alpha to the colour: 100 x 0x40 /
    // 128 + 0x30 = 50 + 48 = 98. For alpha, 2 adds the texel's to the fragment's and 3 takes the
    // texel's. With TCC 0 the fragment's alpha is kept.
    const struct {
        u32 tfx, tcc, texel, fragment, expected;
    } rows[] = {
        // Modulate: a texel of 0x80 keeps the fragment, 0xFF nearly doubles it, up to 255.
        {0, 1, 0x80808080, rgba(10, 200, 255, 0x40), rgba(10, 200, 255, 0x40)},
        {0, 0, 0xFFFFFFFF, rgba(100, 200, 30, 0x40), rgba(199, 255, 59, 0x40)},
        {0, 1, 0xFFFFFFFF, rgba(100, 200, 30, 0x40), rgba(199, 255, 59, 0x7F)},
        {1, 1, rgba(1, 2, 3, 4), rgba(100, 100, 100, 0x40), rgba(1, 2, 3, 4)},
        {1, 0, rgba(1, 2, 3, 4), rgba(100, 100, 100, 0x40), rgba(1, 2, 3, 0x40)},
        {2, 1, rgba(0x80, 0x40, 0xFF, 0x10), rgba(100, 100, 200, 0x30), rgba(148, 98, 255, 0x40)},
        {2, 0, rgba(0x80, 0x40, 0xFF, 0x10), rgba(100, 100, 200, 0x30), rgba(148, 98, 255, 0x30)},
        {3, 1, rgba(0x80, 0x40, 0xFF, 0x10), rgba(100, 100, 200, 0x30), rgba(148, 98, 255, 0x10)},
        {3, 0, rgba(0x80, 0x40, 0xFF, 0x10), rgba(100, 100, 200, 0x30), rgba(148, 98, 255, 0x30)},
        {2, 1, rgba(0, 0, 0, 0xF0), rgba(0, 0, 0, 0x30), rgba(0x30, 0x30, 0x30, 0xFF)},
    };
    for (const auto &r : rows) {
        write_pixel(kCt32, kTex, 1, 0, 0, r.texel);
        ctx().tex0 = tex0(kCt32, 0, 0, r.tcc, r.tfx);
        EXPECT_EQ(shade(kAttrTme | kAttrFst, vertex(0, 0, r.fragment)), r.expected)
            << "tfx " << r.tfx << " tcc " << r.tcc << " texel " << std::hex << r.texel;
    }
}

TEST_F(Raster, Fog) {
    // The fog colour has red 0x10, green 0x20 and blue 0x30. The result is (F x colour + (255 - F)
    // x fog) / 256, cut to a whole number. For F 128, red is (128 x 200 + 127 x 16) / 256 = 107.
    // The weights add up to 255, so even F 255 turns 200 into 199. Alpha is left alone.
    s.fogcol = 0x302010;
    const struct {
        u8 f;
        u32 expected;
    } rows[] = {
        {255, rgba(199, 99, 0, 0x55)},
        {0, rgba(15, 31, 47, 0x55)},
        {128, rgba(107, 65, 23, 0x55)},
    };
    for (const auto &r : rows) {
        Vertex v = vertex(0, 0, rgba(200, 100, 0, 0x55));
        v.f = r.f;
        EXPECT_EQ(shade(kAttrFge, v), r.expected) << int{r.f};
    }
}

TEST_F(Raster, AlphaTest) {
    constexpr u32 kOld = 0x11223344;
    constexpr u32 kZ = 0x1234;
    // Draws one pixel under the given test and returns what the frame and the Z buffer hold
    // afterwards. Memory is cleared first, so Z starts at 0 and a written Z of 0x1234 is easy to
    // tell from a kept one.
    const auto run = [&](u32 atst, u32 afail, u32 a) {
        std::memset(memory(), 0, kMemoryBytes);
        write_pixel(kCt32, 0, 1, 1, 1, kOld);
        // The fields are test enable at bit 0, ATST at 1, AREF at 4, AFAIL at 12, and the Z test's
        // enable at 16 and mode at 17.
        ctx().test = 1 | atst << 1 | 0x40 << 4 | afail << 12 | 1 << 16 | 1 << 17;  // Z always passes
        const u32 pixel = shade(0, vertex(0, 0, rgba(0xAA, 0xBB, 0xCC, a), kZ));
        return std::pair{pixel, read_pixel(kZ32, kZbufBlock, 1, 1, 1)};
    };
    // Alpha 0x3F, 0x40, 0x41 against AREF 0x40 for ATST 0 to 7: P passes, F fails.
    const char *passes[8] = {"FFF", "PPP", "PFF", "PPF", "FPF", "FPP", "FFP", "PFP"};
    const u32 alphas[3] = {0x3F, 0x40, 0x41};
    for (u32 atst = 0; atst < 8; ++atst) {
        for (int i = 0; i < 3; ++i) {
            const auto [pixel, z] = run(atst, 0, alphas[i]);
            const bool pass = passes[atst][i] == 'P';
            // The drawn word has blue above green above red, hence 0xCCBBAA for the components
            // 0xAA, 0xBB, 0xCC.
            EXPECT_EQ(pixel, pass ? (alphas[i] << 24 | 0xCCBBAA) : kOld) << "atst " << atst << " alpha " << alphas[i];
            EXPECT_EQ(z, pass ? kZ : 0) << "atst " << atst << " alpha " << alphas[i];
        }
    }
    // What a failure keeps, by AFAIL (ATST 0 never passes).
    const struct {
        u32 afail, pixel, z;
    } fails[] = {
        {0, kOld, 0},                  // nothing
        {1, 0x40CCBBAA, 0},            // frame only
        {2, kOld, kZ},                 // Z only
        {3, 0x11CCBBAA, 0},            // RGB only
    };
    // ATST 0 rejects the pixel whatever its alpha, so the result shows AFAIL alone. With AFAIL 3
    // the top byte, 0x11, is the old pixel's alpha and the rest is the new colour.
    for (const auto &f : fails) {
        const auto [pixel, z] = run(0, f.afail, 0x40);
        EXPECT_EQ(pixel, f.pixel) << "afail " << f.afail;
        EXPECT_EQ(z, f.z) << "afail " << f.afail;
    }
}

TEST_F(Raster, DestinationAlphaTest) {
    const struct {
        u32 psm, old, datm;
        bool drawn;
    } rows[] = {
        {kCt32, 0x00000000, 0, true},  {kCt32, 0x00000000, 1, false}, {kCt32, 0x7F000000, 0, true},
        {kCt32, 0x80000000, 0, false}, {kCt32, 0x80000000, 1, true},
        // A 24-bit destination reads as alpha 0x80: DATM 0 rejects every pixel there.
        {kCt24, 0x00000000, 0, false}, {kCt24, 0x00000000, 1, true},
        {kCt16, 0x8000, 1, true},      {kCt16, 0x8000, 0, false},     {kCt16, 0x7FFF, 0, true},
        {kCt16s, 0x7FFF, 1, false},
    };
    for (const auto &r : rows) {
        std::memset(memory(), 0, kMemoryBytes);
        ctx().frame = u64{1} << 16 | u64{r.psm} << 24;
        // Bit 14 switches the destination alpha test on and bit 15 is DATM, the value that the
        // destination's top alpha bit must have. A 16-bit pixel has bit 15 as its one alpha bit.
        ctx().test = 1 << 14 | r.datm << 15;
        write_pixel(r.psm, 0, 1, 1, 1, r.old);
        // A draw is recognised by a changed pixel, so the fragment's colour must differ from each
        // old value in the table, in that row's format.
        EXPECT_EQ(shade(0, vertex(0, 0, rgba(8, 16, 24, 0x80))) != r.old, r.drawn)
            << "psm " << r.psm << " old " << std::hex << r.old << " datm " << r.datm;
    }
}

TEST_F(Raster, DepthTest) {
    // For each Z format, a buffer of 0x100 against incoming Z below, equal and above, ZTST 0 to 3.
    const u32 formats[] = {kZ32, kZ24, kZ16, kZ16s};
    const struct {
        u32 z;
        const char *passes;  // ZTST 0 never, 1 always, 2 greater or equal, 3 greater
    } rows[] = {{0xFF, "FPFF"}, {0x100, "FPPF"}, {0x101, "FPPP"}};
    for (u32 zpsm : formats) {
        // The register holds just the low four bits of the Z format.
        ctx().zbuf = kZbufBlock / 32 | u64{zpsm & 0xF} << 24;
        for (const auto &r : rows) {
            for (u32 ztst = 0; ztst < 4; ++ztst) {
                std::memset(memory(), 0, kMemoryBytes);
                write_pixel(zpsm, kZbufBlock, 1, 1, 1, 0x100);
                ctx().test = 1 << 16 | ztst << 17;
                // The frame was cleared and the colour is not zero, so a non-zero pixel means that
                // the depth test let it through.
                const bool drawn = shade(0, vertex(0, 0, rgba(1, 2, 3, 0x80), r.z)) != 0;
                const bool pass = r.passes[ztst] == 'P';
                EXPECT_EQ(drawn, pass) << std::hex << "format " << zpsm << " z " << r.z << " ztst " << ztst;
                // The Z buffer must change exactly when the pixel passes.
                EXPECT_EQ(read_pixel(zpsm, kZbufBlock, 1, 1, 1), pass ? r.z : 0x100)
                    << std::hex << "format " << zpsm << " z " << r.z << " ztst " << ztst;
            }
        }
    }
    // Z is limited to the format's largest value; a Z24 write keeps the word's top byte; ZMSK
    // keeps the buffer.
    const struct {
        const char *name;
        u32 zpsm, zmsk, z, ztst, before;
        bool drawn;
        u32 after;  // the word as Z32 reads it for Z24, else the format's value
    } edges[] = {
        {"Z16 limited, passes greater or equal", kZ16, 0, 0x12345, 2, 0xFFFF, true, 0xFFFF},
        {"Z16 limited, fails greater", kZ16, 0, 0x12345, 3, 0xFFFF, false, 0xFFFF},
        {"Z16 limited when written", kZ16, 0, 0x12345, 1, 0, true, 0xFFFF},
        {"Z24 limited, top byte kept", kZ24, 0, 0x1234567, 1, 0xAB000000, true, 0xABFFFFFF},
        {"ZMSK", kZ32, 1, 0x1234, 1, 0x55, true, 0x55},
    };
    // In Z16, 0x12345 is limited to 0xFFFF, which equals the buffer: "greater or equal" passes and
    // "greater" fails. Cutting it to its low 16 bits, 0x2345, would fail the first row, and
    // leaving it unlimited would pass the second.
    for (const auto &e : edges) {
        std::memset(memory(), 0, kMemoryBytes);
        // Z24 is set up and read back as Z32, since a 24-bit access would not show whether the top
        // byte was kept.
        const u32 word = e.zpsm == kZ24 ? kZ32 : e.zpsm;
        ctx().zbuf = kZbufBlock / 32 | u64{e.zpsm & 0xF} << 24 | u64{e.zmsk} << 32;
        ctx().test = 1 << 16 | e.ztst << 17;
        write_pixel(word, kZbufBlock, 1, 1, 1, e.before);
        EXPECT_EQ(shade(0, vertex(0, 0, rgba(1, 2, 3, 0x80), e.z)) != 0, e.drawn) << e.name;
        EXPECT_EQ(read_pixel(word, kZbufBlock, 1, 1, 1), e.after) << e.name;
    }
}

TEST_F(Raster, Blending) {
    // Packs the selectors of (A - B) x C / 128 + D, two bits each, and FIX at bit 32. For A, B and
    // D, 0 is the source, 1 the destination and 2 zero; for C, 0 is the source alpha, 1 the
    // destination alpha and 2 FIX.
    const auto alpha = [](u32 a, u32 b, u32 c, u32 d, u32 fix) { return a | b << 2 | c << 4 | d << 6 | u64{fix} << 32; };
    const struct {
        const char *name;
        u64 alpha;
        u32 pabe, colclamp, src, dst, expected;
    } rows[] = {
        {"(Cs - Cd) x FIX 0x40 + Cd is the average", alpha(0, 1, 2, 1, 0x40), 0, 1, rgba(200, 100, 0, 0x80),
         rgba(100, 50, 50, 0), rgba(150, 75, 25, 0x80)},
        {"FIX 0x80 gives the source", alpha(0, 1, 2, 1, 0x80), 0, 1, rgba(200, 100, 0, 0x80), rgba(100, 50, 50, 0),
         rgba(200, 100, 0, 0x80)},
        {"Cs + Cd clamped", alpha(0, 2, 2, 1, 0x80), 0, 1, rgba(200, 100, 10, 0x80), rgba(100, 50, 5, 0),
         rgba(255, 150, 15, 0x80)},
        {"Cs + Cd, 300 written as 44", alpha(0, 2, 2, 1, 0x80), 0, 0, rgba(200, 100, 10, 0x80), rgba(100, 50, 5, 0),
         rgba(44, 150, 15, 0x80)},
        {"Cd - Cs clamped", alpha(1, 0, 2, 2, 0x80), 0, 1, rgba(200, 10, 5, 0x80), rgba(100, 50, 5, 0),
         rgba(0, 40, 0, 0x80)},
        {"Cd - Cs wrapped", alpha(1, 0, 2, 2, 0x80), 0, 0, rgba(200, 10, 5, 0x80), rgba(100, 50, 5, 0),
         rgba(156, 40, 0, 0x80)},
        {"source alpha", alpha(0, 1, 0, 1, 0), 0, 1, rgba(255, 255, 255, 0x20), rgba(0x10, 0x18, 0x30, 0),
         rgba(75, 81, 99, 0x20)},
        {"destination alpha", alpha(0, 2, 1, 2, 0), 0, 1, rgba(200, 100, 50, 0x80), rgba(0, 0, 0, 0x40),
         rgba(100, 50, 25, 0x80)},
        {"PABE leaves alpha 0x7F unblended", alpha(0, 1, 2, 1, 0x40), 1, 1, rgba(200, 100, 0, 0x7F),
         rgba(100, 50, 50, 0), rgba(200, 100, 0, 0x7F)},
        {"PABE blends alpha 0x80", alpha(0, 1, 2, 1, 0x40), 1, 1, rgba(200, 100, 0, 0x80), rgba(100, 50, 50, 0),
         rgba(150, 75, 25, 0x80)},
    };
    // The average row gives (200 - 100) x 64 / 128 + 100 = 150. With COLCLAMP 0 a result keeps its
    // low 8 bits, so 300 becomes 44 and -100 becomes 156; with 1 it is limited to 0 to 255. PABE
    // skips blending when the source alpha's top bit is clear. The written alpha is the source's
    // in each row.
    for (const auto &r : rows) {
        // The destination is written anew for each row, because the draw before has replaced it.
        write_pixel(kCt32, 0, 1, 1, 1, r.dst);
        ctx().alpha = r.alpha;
        s.pabe = r.pabe;
        s.colclamp = r.colclamp;
        EXPECT_EQ(shade(kAttrAbe, vertex(0, 0, r.src)), r.expected) << r.name;
    }
}

TEST_F(Raster, FrameWriteMasks) {
    const struct {
        const char *name;
        u32 psm, fbmsk, fba, old, fragment, expected;  // expected: the whole word for CT24
    } rows[] = {
        {"CT32", kCt32, 0, 0, 0x11223344, rgba(0xF8, 0x80, 0x08, 0x40), 0x400880F8},
        {"CT32 masked", kCt32, 0xFF00FF00, 0, 0x11223344, rgba(0xF8, 0x80, 0x08, 0x40), 0x110833F8},
        {"CT32 FBA", kCt32, 0, 1, 0, rgba(0xF8, 0x80, 0x08, 0x40), 0xC00880F8},
        {"CT24 keeps the top byte", kCt24, 0, 0, 0xAB123456, rgba(0x11, 0x22, 0x33, 0x44), 0xAB332211},
        {"CT24 masked", kCt24, 0x0000FF00, 0, 0xAB123456, rgba(0x11, 0x22, 0x33, 0x44), 0xAB333411},
        {"CT16", kCt16, 0, 0, 0, rgba(0xF8, 0x80, 0x08, 0x80), 0x861F},
        {"CT16 alpha below 0x80", kCt16, 0, 0, 0, rgba(0xF8, 0x80, 0x08, 0x7F), 0x061F},
        {"CT16 FBA", kCt16, 0, 1, 0, rgba(0xF8, 0x80, 0x08, 0), 0x861F},
        {"CT16 red masked", kCt16, 0x000000F8, 0, 0x0000, rgba(0xF8, 0x80, 0x08, 0x80), 0x8600},
        {"CT16 low bits of the mask ignored", kCt16, 0x00070707, 0, 0x7FFF, rgba(0xF8, 0x80, 0x08, 0x80), 0x861F},
        {"CT16 alpha masked", kCt16, 0x80000000, 0, 0, rgba(0xF8, 0x80, 0x08, 0x80), 0x061F},
        {"CT16S", kCt16s, 0x0000F800, 0, 0x7FFF, rgba(0xF8, 0x80, 0x08, 0x80), 0x87FF},
    };
    // Set bits of FBMSK protect the old ones. In CT16 each colour loses its low three bits: 0xF8,
    // 0x80, 0x08 become 0x1F, 0x10, 0x01, which pack to 0x061F, and an alpha of 0x80 or more adds
    // bit 15, giving 0x861F. The mask is reduced the same way, so its low three bits per colour
    // have no effect. FBA sets the top alpha bit even for a lower alpha.
    for (const auto &r : rows) {
        std::memset(memory(), 0, kMemoryBytes);
        // A CT24 frame is prepared and read back as CT32, so that the untouched top byte can be
        // checked.
        const u32 word_psm = r.psm == kCt24 ? kCt32 : r.psm;
        ctx().frame = u64{1} << 16 | u64{r.psm} << 24 | u64{r.fbmsk} << 32;
        ctx().fba = r.fba;
        write_pixel(word_psm, 0, 1, 1, 1, r.old);
        shade(0, vertex(0, 0, r.fragment));
        EXPECT_EQ(read_pixel(word_psm, 0, 1, 1, 1), r.expected) << r.name;
    }
}

// ---- Texturing -------------------------------------------------------------------------------------

// A texel's red tells its column, green its row.
void column_texture(u32 size) {
    // The texture buffer is one page, 64 pixels, wide, so size must not exceed 64.
    for (u32 y = 0; y < size; ++y)
        for (u32 x = 0; x < size; ++x) write_pixel(kCt32, kTex, 1, x, y, rgba(x, y, 0, 0x80));
}

// A vertex that samples the texture at texel coordinates (u, v) of an 8 x 8 texture, through S
// and T (which, unlike UV, can be negative).
Vertex at_texel(double u, double v) {
    Vertex out = vertex(0, 0);
    // Dividing by 8 is right for an 8 x 8 texture with q 1. The halves used by the test stay exact
    // in float.
    out.s = static_cast<float>(u / 8);
    out.t = static_cast<float>(v / 8);
    return out;
}

TEST_F(Raster, TextureWrapModes) {
    column_texture(8);
    const struct {
        u32 mode, lo, hi;
        double at;
        u32 texel;
    } rows[] = {
        {0, 0, 0, 9.5, 1},  {0, 0, 0, -0.5, 7}, {1, 0, 0, 9.5, 7},  {1, 0, 0, -2.5, 0},
        {2, 2, 5, 0.5, 2},  {2, 2, 5, 7.5, 5},  {2, 2, 5, 3.5, 3},
        // Region repeat: (u AND MINU) OR MAXU.
        {3, 3, 4, 9.5, 5},  {3, 3, 4, 2.5, 6},  {3, 3, 4, -0.5, 7},
    };
    // Texel 9 repeats to 9 - 8 = 1 and clamps to 7. Mode 2 limits to 2 to 5. In mode 3 texel 9
    // gives (9 AND 3) OR 4 = 5. Coordinate -0.5 must round down to texel -1, which repeats to 7;
    // rounding toward zero would give 0.
    for (const auto &r : rows) {
        ctx().tex0 = tex0(kCt32, 3, 3);
        // The same mode on both axes: red follows u, green v.
        ctx().clamp = r.mode | r.mode << 2 | u64{r.lo} << 4 | u64{r.hi} << 14 | u64{r.lo} << 24 | u64{r.hi} << 34;
        const u32 got = shade(kAttrTme, at_texel(r.at, r.at));
        EXPECT_EQ(got, rgba(r.texel, r.texel, 0, 0x80)) << "mode " << r.mode << " at " << r.at;
    }
}

TEST_F(Raster, TexelFormats) {
    // TA0 is 0x11 and TA1 0x22, the alphas given to texels that store one alpha bit or none.
    s.texa = 0x11 | 0x22ull << 32;
    const u32 aem = 1u << 15;
    const struct {
        const char *name;
        u32 psm, texel, texa_aem, cpsm, csa, expected;
    } rows[] = {
        {"CT16 with bit 15 takes TA1", kCt16, 0x801F, 0, 0, 0, rgba(0xF8, 0, 0, 0x22)},
        {"CT16 without takes TA0", kCt16, 0x03E0, 0, 0, 0, rgba(0, 0xF8, 0, 0x11)},
        {"CT16 black keeps TA0 without AEM", kCt16, 0x0000, 0, 0, 0, rgba(0, 0, 0, 0x11)},
        {"CT16 black is transparent with AEM", kCt16, 0x0000, aem, 0, 0, 0},
        {"CT16 black with bit 15 is transparent with AEM", kCt16, 0x8000, aem, 0, 0, 0},
        {"CT16S", kCt16s, 0xFC00, 0, 0, 0, rgba(0, 0, 0xF8, 0x22)},
        {"CT24 takes TA0", kCt24, 0x123456, 0, 0, 0, 0x11123456},
        {"CT24 black is transparent with AEM", kCt24, 0, aem, 0, 0, 0},
        {"T8 through a 32-bit CLUT", kT8, 5, 0, 0, 0, 0x80402010},
        {"T8 through a 16-bit CLUT", kT8, 6, 0, 2, 0, rgba(0xF8, 0, 0, 0x22)},
        {"T8 through a 16-bit CLUT with AEM", kT8, 7, aem, 2, 0, 0},
        {"T4 with CSA 2", kT4, 3, 0, 0, 2, 0x01020304},
        {"T4 with CSA 0x12 reads as CSA 2", kT4, 3, 0, 0, 0x12, 0x01020304},
        {"T4 through a 16-bit CLUT", kT4, 4, 0, 2, 2, rgba(0, 0xF8, 0, 0x11)},
        {"T8H", kT8h, 0x05000000, 0, 0, 0, 0x80402010},
        {"T4HL", kT4hl, 0x03000000, 0, 0, 2, 0x01020304},
        {"T4HH", kT4hh, 0x30000000, 0, 0, 2, 0x01020304},
    };
    // The CLUT rows find their colours here. Entries 6, 7 and 36 are 16-bit colours and the others
    // 32-bit ones. CSA counts groups of 16 entries, so a T4 index of 3 with CSA 2 reads entry 2 x
    // 16 + 3 = 35.
    s.clut[5] = 0x80402010;
    s.clut[6] = 0x801F;
    s.clut[7] = 0x0000;
    s.clut[2 * 16 + 3] = 0x01020304;
    s.clut[2 * 16 + 4] = 0x03E0;
    for (const auto &r : rows) {
        std::memset(memory(), 0, kMemoryBytes);
        // These formats keep their index in the top byte of a 32-bit pixel: T8H uses all of it,
        // T4HL its low half and T4HH its high half. The texel is therefore written as a whole CT32
        // word.
        const bool high = r.psm == kT8h || r.psm == kT4hl || r.psm == kT4hh;
        write_pixel(high ? kCt32 : r.psm, kTex, 1, 0, 0, r.texel);
        // Replaces the AEM bit alone and keeps TA0 and TA1.
        s.texa = (s.texa & ~u64{aem}) | r.texa_aem;
        ctx().tex0 = tex0(r.psm, 0, 0) | u64{r.cpsm} << 51 | u64{r.csa} << 56;
        EXPECT_EQ(shade(kAttrTme | kAttrFst, vertex(0, 0, rgba(0, 0, 0, 0x80))), r.expected) << r.name;
    }
}

TEST_F(Raster, BilinearWeightsOnATwoByTwoTexture) {
    write_pixel(kCt32, kTex, 1, 0, 0, rgba(0, 0, 0, 0x80));
    write_pixel(kCt32, kTex, 1, 1, 0, rgba(100, 0, 0, 0x80));
    write_pixel(kCt32, kTex, 1, 0, 1, rgba(200, 0, 0, 0x80));
    write_pixel(kCt32, kTex, 1, 1, 1, rgba(40, 0, 0, 0x80));
    ctx().tex0 = tex0(kCt32, 1, 1);
    ctx().tex1 = 1 << 5 | 1 << 6;  // MMAG and MMIN bilinear
    // Texel centres lie at .5, so (0.5, 0.5) reads one texel and (1, 1) averages four: (0 + 100 +
    // 200 + 40) / 4 = 85. At (0.75, 1.25) the weights are a quarter to the right and three
    // quarters down: the rows give 25 and 160, and 25 / 4 + 160 x 3 / 4 is 126.25, cut to 126.
    const struct {
        double u, v;
        u32 red;
    } rows[] = {
        {0.5, 0.5, 0}, {1.5, 0.5, 100}, {1.0, 1.0, 85}, {0.75, 1.25, 126},
        {0.25, 0.5, 25},  // the left neighbour wraps round to column 1
    };
    for (const auto &r : rows) {
        Vertex v = vertex(0, 0);
        v.u = static_cast<u32>(r.u * 16);
        v.v = static_cast<u32>(r.v * 16);
        EXPECT_EQ(shade(kAttrTme | kAttrFst, v) & 0xFF, r.red) << r.u << "," << r.v;
    }
}

// Mipmap levels 0 to 3 each of one colour (red 0x10, 0x20, 0x30, 0x40), so every filter at a level
// gives that level's colour.
void mip_colours(Context &c) {
    // The levels start 0x100 blocks apart, so that none overwrites another.
    const u32 base[4] = {kTex, kTex + 0x100, kTex + 0x200, kTex + 0x300};
    for (u32 n = 0; n < 4; ++n) write_pixel(kCt32, base[n], 1, 0, 0, rgba(0x10 * (n + 1), 0, 0, 0x80));
    // The texture is a single texel, so coordinates do not matter and the colour read depends on
    // the chosen level alone.
    c.tex0 = tex0(kCt32, 0, 0);
    c.miptbp1 = base[1] | u64{1} << 14 | u64{base[2]} << 20 | u64{1} << 34 | u64{base[3]} << 40 | u64{1} << 54;
}

u64 tex1(u32 lcm, u32 mxl, u32 mmag, u32 mmin, u32 l, double k) {
    // K is a signed 12-bit field with 4 fraction bits: 0.4375 is 7, and -0.5 is -8, masked to
    // 0xFF8.
    const u64 k12 = static_cast<u64>(std::lround(k * 16)) & 0xFFF;
    return lcm | mxl << 2 | mmag << 5 | mmin << 6 | u64{l} << 19 | k12 << 32;
}

TEST_F(Raster, LevelOfDetail) {
    mip_colours(ctx());
    // With LCM 1 the level is K itself. MMIN 2 and 4 take the nearest level, 0.4375 giving 0 and
    // 0.5 giving 1, while 3 and 5 mix two: 1.5 lies halfway between 0x20 and 0x30, so 0x28. MXL is
    // the highest level used, so 3 with MXL 2 stays at 0x30. MMIN 0 and 1 stay on level 0.
    const struct {
        u32 lcm, mxl, mmin, l;
        double k;
        float q;  // 0: FST
        u32 red;
    } rows[] = {
        {1, 2, 0, 0, 1.5, 0, 0x10},   {1, 2, 1, 0, 1.5, 0, 0x10},
        {1, 2, 2, 0, 0.4375, 0, 0x10}, {1, 2, 2, 0, 0.5, 0, 0x20}, {1, 2, 2, 0, 1.625, 0, 0x30},
        {1, 2, 2, 0, 3, 0, 0x30},     {1, 0, 2, 0, 1.625, 0, 0x10},
        {1, 2, 3, 0, 0.25, 0, 0x14},  {1, 2, 3, 0, 1.5, 0, 0x28},  {1, 2, 3, 0, 2.5, 0, 0x30},
        {1, 1, 4, 0, 1.625, 0, 0x20}, {1, 3, 5, 0, 0.5, 0, 0x18},
        {1, 2, 2, 0, -0.5, 0, 0x10},  // magnification
        // From Q: log2(1 / Q) x 2^L + K.
        {0, 3, 2, 0, 0, 0.25f, 0x30}, {0, 3, 2, 1, 0, 0.25f, 0x40}, {0, 3, 2, 0, -1, 0.25f, 0x20},
    };
    for (const auto &r : rows) {
        ctx().tex1 = tex1(r.lcm, r.mxl, 0, r.mmin, r.l, r.k);
        Vertex v = vertex(0, 0);
        u32 flags = kAttrTme | kAttrFst;
        // A Q of 0.25 gives log2(4) = 2, level 2 and red 0x30. L 1 doubles that to 4, limited to
        // 3, and K -1 lowers it to 1. S and T are scaled by q so that the division brings them
        // back to 0.5.
        if (r.q != 0) {
            flags = kAttrTme;
            v.q = r.q;
            v.s = 0.5f * r.q;
            v.t = 0.5f * r.q;
        }
        EXPECT_EQ(shade(flags, v) & 0xFF, r.red) << "lcm " << r.lcm << " mxl " << r.mxl << " mmin " << r.mmin
                                                   << " l " << r.l << " k " << r.k << " q " << r.q;
    }
}

TEST_F(Raster, MipmapSwitchedOffSamplesLevel0) {
    setenv("PS2_MIPMAP", "0", 1);
    mip_colours(ctx());
    ctx().tex1 = tex1(1, 2, 0, 2, 0, 1.625);  // level 2 with mipmapping on
    // 0x10 is the colour of level 0; K 1.625 rounds to level 2, which would show 0x30.
    EXPECT_EQ(shade(kAttrTme | kAttrFst, vertex(0, 0)) & 0xFF, 0x10u);
}

TEST_F(Raster, QOfZeroSamplesAsOne) {
    column_texture(8);
    ctx().tex0 = tex0(kCt32, 3, 3);
    const auto sample = [&](float q) {
        Vertex v = vertex(0, 0);
        v.s = 0.3f;
        v.t = 0.6f;
        v.q = q;
        return shade(kAttrTme, v);
    };
    // 0.3 x 8 = 2.4 and 0.6 x 8 = 4.8 give texel (2, 4). A q of 0 must give the same texel instead
    // of dividing by zero. A q of 2 halves both to 1.2 and 2.4, texel (1, 2), which shows that
    // other values do divide.
    EXPECT_EQ(sample(1.0f), rgba(2, 4, 0, 0x80));
    EXPECT_EQ(sample(0.0f), rgba(2, 4, 0, 0x80));
    EXPECT_EQ(sample(2.0f), rgba(1, 2, 0, 0x80));
}

TEST_F(Raster, ProbedPixelPrintsWhatBecameOfIt) {
    setenv("PS2_TRACE_PIXEL", "1,1", 1);
    ctx().test = 1 | 0 << 1 | 2 << 12 | 1 << 16 | 1 << 17;  // alpha never passes, Z only
    // The probe is a global: the 7 and 3 set here come back as "f7 #3" in the printed line, and it
    // has to be switched off again because it outlives the test.
    raster::g_probe = {true, 7, 3};
    testing::internal::CaptureStderr();
    Vertex v = vertex(1, 1, rgba(0xAA, 0xBB, 0xCC, 0x10), 0x1234);
    draw(kPoint, {v});
    // This draw and the one made with the probe off must print nothing, so the captured text has
    // to be exactly one line.
    draw(kPoint, {vertex(2, 1)});  // not the probed pixel
    raster::g_probe.on = false;
    draw(kPoint, {v});  // the probe is off
    // The vertex's values appear in decimal: Z 0x1234 is 4660 and the colour bytes 0xAA, 0xBB,
    // 0xCC, 0x10 are 170, 187, 204 and 16. The frame pixel stays 0 because AFAIL 2 writes depth
    // alone.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[gs-pixel] f7 #3 1,1 fbp 0 psm 00: alpha test failed, depth only | pixel 00000000 -> 00000000 | z "
              "4660.0, buffer 0 | rgba 170.000,187.000,204.000,16.000 stq 0,0,1\n");
    EXPECT_EQ(read_pixel(kZ32, kZbufBlock, 1, 1, 1), 0x1234u);
}

}  // namespace
