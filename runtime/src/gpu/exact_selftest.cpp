// The exact sprite test checked against a brute-force reference on thousands of random sprites
// (PS2_EXACT_SELFTEST at start-up; tests call it directly). It needs no device.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

#include "gpu/batch.hpp"
#include "gs.hpp"

namespace ps2::gs::gpu {

namespace {

// Draws random sprites and checks two promises of the exact test: sprite_taps must cover each
// texel the reference reads, and exact_clear must not admit a sprite that reads a word written
// earlier in its batch. The reference samples pixel by pixel and keeps its own set of written
// words, updated in step with g_batch. Sprites refused without need are counted but are no
// failure. The renderer's globals are borrowed for the run and put back at the end.
struct Random {
    // The fixed start makes each run draw the same sprites, so a failure can be repeated; adding
    // or removing a draw changes the cases after it. It must not be zero, from which xorshift
    // never leaves.
    u64 state = 0x9E3779B97F4A7C15ull;
    u64 next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state >> 11;
    }
    // n must not be zero; the result is 0 to n - 1.
    u32 below(u32 n) { return static_cast<u32>(next() % n); }
};

u32 fbits(float f) {
    u32 u;
    std::memcpy(&u, &f, 4);
    return u;
}

// A texel of one axis wrapped as the raster program wraps it.
u32 wrap_texel(int c, u32 wrap, u32 size_log, u32 min, u32 max) {
    const int size = 1 << size_log;
    switch (wrap) {
    case 0: return static_cast<u32>(c) & static_cast<u32>(size - 1);
    case 1: return c < 0 ? 0 : static_cast<u32>(std::min(c, size - 1));
    case 2: return static_cast<u32>(std::clamp(c, static_cast<int>(min), static_cast<int>(max)));
    default: return (static_cast<u32>(c) & min) | max;
    }
}

// The texels one axis of the sprite reads: every covered pixel at every sample, interpolated the
// plain and the fused way.
void reference_axis(float first, float second, float t0, float t1, bool bilinear, std::vector<int> &out) {
    out.clear();
    const float size = second - first;
    // Covers pixels from first up to but not including second: 2.25 to 5.25 gives 3, 4 and 5.
    const int from = static_cast<int>(std::ceil(first)), to = static_cast<int>(std::ceil(second));
    for (int c = from; c < to; ++c)
        for (u32 i = 0; i < g_scale; ++i) {
            const float offset = static_cast<float>(i) / static_cast<float>(g_scale);
            const float t = size == 0 ? 0.0f : (static_cast<float>(c) + offset - first) / size;
            // The two forms can round differently, and near a texel border that changes the texel,
            // so the bounds have to hold for both.
            const float forms[2] = {t0 + (t1 - t0) * t, std::fma(t1 - t0, t, t0)};
            for (float u : forms) {
                if (bilinear) {
                    // Sixteenths become texels here: u = 40 is texel 2.5, so bilinear reads 2 and
                    // 3, while plain sampling reads 2.
                    const int texel = static_cast<int>(std::floor(u / 16 - 0.5f));
                    out.push_back(texel);
                    out.push_back(texel + 1);
                } else {
                    out.push_back(static_cast<int>(std::floor(u / 16)));
                }
            }
        }
    // unique only removes neighbours, and the caller takes front and back as the smallest and
    // largest texel.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Empties the batch down to a single setup record, the one that index 0 in the zeroed primitives
// refers to. The exact state goes with it, since its bitmap describes the old batch.
void start_batch(const u32 *setup) {
    g_batch.prim_words = 0;
    g_batch.setups.assign(setup, setup + kSetupWords);
    g_batch.mips.assign(kMipWords, 0);
    exact_reset();
}

}  // namespace

// Returns the number of failures, 0 for a pass. It replaces g_batch, g_exact and g_scale while it
// runs, so nothing else may use them meanwhile.
int exact_selftest() {
    Batch saved_batch = std::move(g_batch);
    const Exact saved_exact = g_exact;
    const u32 saved_scale = g_scale;
    // Tables made only for this test are cleared again at the end, since elsewhere an empty
    // g_swizzle means that no question can be answered.
    const bool own_tables = g_swizzle.empty();
    if (own_tables) {
        build_tables();
        swizzle_tables(g_swizzle);
    }
    g_batch = Batch{};
    g_exact = Exact{};

    Random r;
    int asked = 0, joined = 0, kept_out = 0, kept_clean = 0, failures = 0;
    std::unordered_set<u32> written;
    std::vector<int> ref[2];
    for (int round = 0; round < 6000; ++round) {
        exact_reset();
        // Scales 1 and 2 can take the path without a margin in sprite_taps; 3 has sample offsets
        // that floats can't hold exactly and tests the margin.
        g_scale = 1 + r.below(3);
        u32 setup[kSetupWords] = {};
        setup[kSFlags] = kFTme | kFFst | ((r.next() & 1) ? kFBilinear : 0u);
        const u32 fbp = 32 * r.below(3), fbw = 2u << r.below(3);
        // The texture starts 0 to 3 steps of 32 after the frame, sometimes at the same address, so
        // that reads often meet earlier writes.
        const u32 tbp = fbp + 32 * r.below(4), tbw = 1u << r.below(4);
        const u32 tw = 5 + r.below(4), th = 5 + r.below(4);
        const u32 wms = r.below(4), wmt = r.below(4);
        auto clamp_values = [&](u32 wrap, u32 size_log) {
            const u32 size = 1u << size_log;
            if (wrap == 2) {
                // Region clamp needs min no larger than max, or the tap set is refused. For size
                // 32, min is 0 to 15 and max at most 16 more, capped at 31. The other modes take
                // unordered values.
                const u32 min = r.below(size / 2);
                return std::pair{min, std::min(size - 1, min + r.below(size / 2 + 1))};
            }
            return std::pair{r.below(size), r.below(size)};
        };
        const auto [minu, maxu] = clamp_values(wms, tw);
        const auto [minv, maxv] = clamp_values(wmt, th);
        setup[kSFbp] = fbp;
        setup[kSFbw] = fbw;
        setup[kSFpsm] = kCt32;
        setup[kSTbp] = tbp;
        setup[kSTbw] = tbw;
        setup[kSTpsm] = kCt32;
        setup[kSTwh] = tw | th << 8;
        setup[kSModes] = wms << 24 | wmt << 26;
        setup[kSClampU] = minu | maxu << 16;
        setup[kSClampV] = minv | maxv << 16;
        // Fills the format records that word_of reads, which must agree with the base and width
        // set above.
        fmt_words(kCt32, tbp, tbw, setup + kSTf);
        fmt_words(kCt32, fbp, fbw, setup + kSFf);
        start_batch(setup);
        written.clear();
        const bool bilinear = (setup[kSFlags] & kFBilinear) != 0;

        const int sprites = 1 + static_cast<int>(r.below(6));
        for (int k = 0; k < sprites; ++k) {
            static constexpr float kRatios[] = {1, 1, 2, 0.5f, 1.5f, 0.75f, 3};
            // Quarter-pixel starts test the rounding of the box and of the interpolation.
            const float first[2] = {static_cast<float>(r.below(100)) + 0.25f * static_cast<float>(r.below(4)),
                                    static_cast<float>(r.below(50)) + 0.25f * static_cast<float>(r.below(4))};
            // Small sizes stay well below the 1024-pixel limit, so the bitmap isn't abandoned
            // because of a large box. A width of 12 at ratio 3 spans more than 32 texels, which
            // also tests the refusal for too many taps.
            const float size[2] = {static_cast<float>(1 + r.below(12)), static_cast<float>(1 + r.below(6))};
            float t0[2], t1[2];
            for (int axis = 0; axis < 2; ++axis) {
                const u32 texels = 1u << (axis == 0 ? tw : th);
                t0[axis] = static_cast<float>(r.below(16 * texels) + ((r.next() & 1) ? 8 : 0));
                // Rounded down to whole sixteenths: ratio 0.75 over 5 pixels gives 60, or 3.75
                // texels.
                t1[axis] = t0[axis] + std::floor(kRatios[r.below(7)] * size[axis] * 16);
            }
            // The same ceil rule as reference_axis, with an inclusive end: start 2.25 and size 3
            // give 3 to 5.
            const int box[4] = {static_cast<int>(std::ceil(first[0])), static_cast<int>(std::ceil(first[1])),
                                static_cast<int>(std::ceil(first[0] + size[0])) - 1,
                                static_cast<int>(std::ceil(first[1] + size[1])) - 1};
            u32 prim[kPrimWords] = {};
            prim[kPKind] = kSprite;
            prim[kPBoxLo] = static_cast<u32>(box[0]) | static_cast<u32>(box[1]) << 16;
            prim[kPBoxHi] = static_cast<u32>(box[2]) | static_cast<u32>(box[3]) << 16;
            prim[4] = fbits(first[0]);
            prim[5] = fbits(first[1]);
            prim[6] = fbits(size[0]);
            prim[7] = fbits(size[1]);
            prim[kPStq] = fbits(t0[0]);
            prim[kPStq + 1] = fbits(t0[1]);
            prim[kPStq + 2] = fbits(1.0f);
            prim[kPStq + 3] = fbits(t1[0]);
            prim[kPStq + 4] = fbits(t1[1]);
            prim[kPStq + 5] = fbits(1.0f);

            for (int axis = 0; axis < 2; ++axis)
                reference_axis(first[axis], first[axis] + size[axis], t0[axis], t1[axis], bilinear, ref[axis]);
            int lo[2], hi[2];
            if (!sprite_taps(prim, setup, box[0], box[1], box[2], box[3], lo, hi)) {
                std::fprintf(stderr, "[exact-selftest] FAIL: sprite_taps gives nothing for a textured sprite\n");
                ++failures;
            } else {
                for (int axis = 0; axis < 2; ++axis) {
                    if (ref[axis].empty()) continue;
                    const int mn = ref[axis].front(), mx = ref[axis].back();
                    // Only bounds that are too narrow fail; wider ones cost a possible join but
                    // stay correct.
                    if (mn < lo[axis] || mx > hi[axis]) {
                        std::fprintf(stderr,
                                     "[exact-selftest] FAIL: axis %d reads %d..%d, sprite_taps says %d..%d (scale %u, bilinear %d, d %g, u %g..%g)\n",
                                     axis, mn, mx, lo[axis], hi[axis], g_scale, bilinear ? 1 : 0,
                                     static_cast<double>(size[axis]), static_cast<double>(t0[axis]),
                                     static_cast<double>(t1[axis]));
                        ++failures;
                    }
                }
            }
            // The first sprite of a round has no earlier writes to meet, so no question is put.
            if (g_batch.primitives() > 0) {
                bool shares = false;
                for (int u : ref[0])
                    for (int v : ref[1]) {
                        const u32 x = wrap_texel(u, wms, tw, minu, maxu), y = wrap_texel(v, wmt, th, minv, maxv);
                        // address32 computes the word separately from word_of, so an error in the
                        // swizzle lookup can show up as a wrong join.
                        if (written.count(address32(tbp, tbw, x, y) / 4)) shares = true;
                    }
                Range read;
                // Asked before the sprite is stored, because the first question builds the bitmap
                // from what g_batch holds.
                if (exact_clear(prim, setup, box[0], box[1], box[2], box[3], read)) {
                    ++joined;
                    if (shares) {
                        std::fprintf(stderr,
                                     "[exact-selftest] FAIL: a sprite joined the batch although it reads a word an earlier sprite writes (round %d)\n",
                                     round);
                        ++failures;
                    }
                } else {
                    ++kept_out;
                    // Refused although nothing is shared, for example because of the margin or the
                    // tap limit.
                    if (!shares) ++kept_clean;
                    // A refused sprite opens a new batch, so the batch and the reference set have
                    // to be emptied together.
                    start_batch(setup);
                    written.clear();
                }
            }
            if (g_batch.prim_words + kPrimWords > g_batch.prims.size()) g_batch.prims.resize(g_batch.prim_words + 64 * kPrimWords);
            std::memcpy(g_batch.prims.data() + g_batch.prim_words, prim, sizeof prim);
            g_batch.prim_words += kPrimWords;
            // Comes after the question, whose range it may reuse, and before the next one, which
            // needs this sprite's writes in the bitmap.
            exact_follow(prim, setup);
            ++asked;
            // Added after the check, so a sprite that reads its own pixels isn't counted as
            // sharing.
            for (int y = box[1]; y <= box[3]; ++y)
                for (int x = box[0]; x <= box[2]; ++x)
                    written.insert(address32(fbp, fbw, static_cast<u32>(x), static_cast<u32>(y)) / 4);
        }
    }

    // Restored together, so that the saved bitmap again describes the saved batch.
    g_batch = std::move(saved_batch);
    g_exact = saved_exact;
    g_scale = saved_scale;
    if (own_tables) g_swizzle.clear();
    std::fprintf(stderr, "[exact-selftest] %s: %d sprites asked about, %d joined, %d kept out (%d of them with no shared word), %d failures\n",
                 failures == 0 ? "PASS" : "FAIL", asked, joined, kept_out, kept_clean, failures);
    return failures;
}

}  // namespace ps2::gs::gpu
