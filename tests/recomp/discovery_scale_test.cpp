// Code discovery on an image of the console's whole main memory, every scan on: it finishes and
// finds what such code holds. Prints how long it took; the sanitizer build, some ten times slower,
// takes an eighth of the memory so that a loaded machine still runs it in seconds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "recomp/discovery.hpp"
#include "recomp/elf.hpp"

namespace {

constexpr std::uint32_t kBase = 0x00100000;
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTREL_SLOW_BUILD 1
#endif
#endif
#if defined(KESTREL_SLOW_BUILD)
constexpr std::uint32_t kSize = 4u << 20;
#else
constexpr std::uint32_t kSize = 32u << 20;
#endif
constexpr std::uint32_t kData = 0x02100000;
constexpr std::uint32_t kDataSize = 1u << 20;

// Deterministic pseudo-random numbers (a 64-bit linear congruential generator).
struct Random {
    std::uint64_t state = 0x2545F4914F6CDD1Dull;
    std::uint32_t next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<std::uint32_t>(state >> 33);
    }
    std::uint32_t below(std::uint32_t n) { return next() % n; }
};

void put(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t w) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
}

// Words that look like a compiler's output, only denser in everything the search looks at:
// straight-line arithmetic, loads and stores, calls and branches to random places, address pairs,
// computed jumps, returns followed by padding and a prologue, and now and then a word that decodes
// to nothing.
std::vector<std::uint8_t> plausible_code(Random &rng) {
    std::vector<std::uint8_t> b(kSize, 0);
    const std::uint32_t words = kSize / 4;
    const auto reg = [&] { return 2 + rng.below(24); };
    const auto somewhere = [&] { return kBase + 4 * rng.below(words); };
    for (std::uint32_t k = 0; k < words;) {
        const std::uint32_t at = 4 * k;
        const std::uint32_t room = words - k;
        const std::uint32_t pick = rng.below(1000);
        if (pick < 550 || room < 8) {
            put(b, at, reg() << 21 | reg() << 16 | reg() << 11 | 33);  // addu
            k += 1;
        } else if (pick < 750) {
            put(b, at, (rng.below(2) ? 35u : 43u) << 26 | 29u << 21 | reg() << 16 | (4 * rng.below(64)));  // lw/sw
            k += 1;
        } else if (pick < 800) {
            // An address pair: half of them point into the code, half at data.
            const std::uint32_t r = reg(), target = rng.below(2) ? somewhere() : kData + 4 * rng.below(kDataSize / 4);
            put(b, at, 15u << 26 | r << 16 | (target >> 16));                   // lui
            put(b, at + 4, 13u << 26 | r << 21 | r << 16 | (target & 0xFFFF));  // ori
            k += 2;
        } else if (pick < 850) {
            put(b, at, 3u << 26 | (somewhere() >> 2 & 0x03FFFFFF));  // jal
            put(b, at + 4, 0);
            k += 2;
        } else if (pick < 965) {
            const std::uint32_t offset = (rng.below(256) - 128) & 0xFFFF;
            put(b, at, (4 + rng.below(2)) << 26 | reg() << 21 | offset);  // beq/bne
            put(b, at + 4, 0);
            k += 2;
        } else if (pick < 970) {
            const std::uint32_t table = somewhere();  // lui/addiu base, sll index, addu, jr
            put(b, at, 15u << 26 | 2u << 16 | (table >> 16));
            put(b, at + 4, 9u << 26 | 2u << 21 | 2u << 16 | (table & 0xFFFF));
            put(b, at + 8, 4u << 16 | 4u << 11 | (3u << 6));
            put(b, at + 12, 2u << 21 | 4u << 16 | 2u << 11 | 33);
            put(b, at + 16, 2u << 21 | 8);
            put(b, at + 20, 0);
            k += 6;
        } else if (pick < 990) {
            put(b, at, 0x03E00008);  // jr ra; nop; padding; addiu sp, sp, -32
            put(b, at + 4, 0);
            put(b, at + 8, 0);
            put(b, at + 12, 0x27BDFFE0);
            k += 4;
        } else {
            put(b, at, 0x4C000000 | rng.below(1 << 26));  // nothing the R5900 has
            k += 1;
        }
    }
    return b;
}

TEST(Discovery, WholeMainMemoryWithEveryScan) {
    Random rng;
    recomp::Image image = recomp::Image::raw(kBase, plausible_code(rng), {kBase, kBase + kSize});
    image.entry = kBase;
    // A data segment of numbers, one in eight a pointer into the code, for the data-word scan.
    std::vector<std::uint8_t> data(kDataSize);
    for (std::size_t at = 0; at < data.size(); at += 4)
        put(data, at, rng.below(8) == 0 ? kBase + 4 * rng.below(kSize / 4) : rng.below(1000));
    image.segments.push_back({kData, std::move(data), false, kDataSize});

    recomp::Search search;
    search.scan_prologues = true;
    search.scan_returns = true;
    for (int i = 0; i < 4096; ++i) search.hints.push_back(kBase + 4 * rng.below(kSize / 4));

    const auto start = std::chrono::steady_clock::now();
    const recomp::Program p = recomp::analyse(image, {}, {}, search);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t code = 0;
    for (std::uint8_t c : p.code) code += c;
    std::printf(
        "[bench] analysed %u MiB in %.2f s: %zu code words, %zu entries, %zu functions, %zu guessed, "
        "%zu rejected\n",
        kSize >> 20, seconds, code, p.entries.size(), p.functions.size(), p.guessed.size(), p.rejected.size());
    EXPECT_EQ(p.code.size(), kSize / 4);
    EXPECT_GT(code, kSize / 16);
    EXPECT_FALSE(p.guessed.empty());
    EXPECT_FALSE(p.rejected.empty());
}

}  // namespace
