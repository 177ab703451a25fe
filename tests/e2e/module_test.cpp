// Modules of the ahead-of-time build, run translated: the SNR2 module placed at two bases as the
// game's loader would place it, the captured window at its address, and a probe.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "ps2/memory.hpp"
#include "recomp/snr2.hpp"

namespace {

using ps2::u32;

std::vector<std::uint8_t> read_file(const char *path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// module_main(n) as the module computes it.
u32 expected_module(u32 n) {
    const u32 table[4] = {11, 22, 33, 44};
    u32 sum = 0;
    for (u32 i = 0; i < n; ++i) sum += table[i & 3] + i * i + 7;
    return 3 * (2 * sum) + 1;
}

// What the game's loader does with a module: copy it, and patch what its code reads from memory
// (the pointers in its data and the calls into the main program). The relocated immediates and
// internal jumps need no patch: translated code computes them from the module's base.
void place_module(const std::vector<std::uint8_t> &file, const recomp::Snr2Module &module, u32 base) {
    std::memcpy(ps2::g_ram + base, file.data(), file.size());
    for (const auto &[site, link] : module.links) {
        if (link.kind == recomp::kWord32 && !link.external) {
            e2e::set_word(base + site, e2e::word(base + site) + base);
        } else if (link.kind == recomp::kJump26 && link.external) {
            e2e::set_word(base + site, 0x0C000000u | (e2e::symbol("host_scale") >> 2));
        }
    }
}

TEST(E2eModule, ASnr2ModuleGivesTheSameResultsAtTwoBases) {
    std::string error;
    ASSERT_TRUE(e2e::load_program(&error)) << error;
    const std::vector<std::uint8_t> file = read_file(KESTREL_E2E_MODULE);
    const auto module = recomp::read_snr2_module(file);
    ASSERT_TRUE(module);
    EXPECT_EQ(module->name, "maths");
    const u32 entry = module->code_pointers.at(0);
    ASSERT_EQ(entry, 0x54u);  // module_main, behind the data
    for (const u32 base : {0x00300000u, 0x01234560u}) {
        place_module(file, *module, base);
        for (const u32 n : {0u, 1u, 9u, 100u}) {
            const e2e::Outcome out = e2e::call(base + entry, {n});
            ASSERT_TRUE(out.returned) << std::hex << base << ": " << out.halt;
            EXPECT_EQ(e2e::cpu().r[2].w[0], expected_module(n)) << std::hex << base << " n " << std::dec << n;
        }
        // The loader moves on: the old copy is gone, and the next base must find the module again.
        std::memset(ps2::g_ram + base, 0, file.size());
    }
}

TEST(E2eModule, ACapturedWindowRunsAtItsAddress) {
    // Every lookup compares all of the window's checked words, not one at a time.
    setenv("PS2_WINDOW_FULL", "1", 1);
    std::string error;
    ASSERT_TRUE(e2e::load_program(&error)) << error;
    const std::vector<std::uint8_t> image = read_file(KESTREL_E2E_WINDOW);
    ASSERT_EQ(image.size(), 0x4000u);
    std::memcpy(ps2::g_ram + 0x00A00000, image.data(), image.size());
    const e2e::Outcome out = e2e::call("call_window", {10});
    ASSERT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(e2e::cpu().r[2].w[0], 3u * 55u + 1u);
    // A changed word of the window: its code no longer matches, and nothing serves the address.
    // (Without PS2_WINDOW_FULL the change would be noticed once the rotating spot check reaches it.)
    e2e::set_word(0x00A00008, e2e::word(0x00A00008) ^ 0x1);
    testing::internal::CaptureStderr();
    const e2e::Outcome changed = e2e::call("call_window", {10});
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(changed.returned);
}

TEST(E2eModule, AProbePrintsTheRegistersWhereItSits) {
    std::string error;
    ASSERT_TRUE(e2e::load_program(&error)) << error;
    ASSERT_EQ(e2e::symbol("probed_at"), 0x00100004u);
    testing::internal::CaptureStderr();
    const e2e::Outcome out = e2e::call("probed", {50, 8});
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out.returned) << out.halt;
    EXPECT_EQ(e2e::cpu().r[2].w[0], 42u);
    EXPECT_NE(err.find("[probe] 0x00100004 a0 00000032 a1 00000008 "), std::string::npos) << err;
    EXPECT_EQ(err.find("[probe] 0x00100000"), std::string::npos) << err;
}

}  // namespace
