// libFuzzer target over pad scripts: the input is a script file, read as the runner reads
// PS2_PAD_SCRIPT, its steps checked, then played to the end on SDL's virtual controllers.
#include <SDL2/SDL.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.hpp"
#include "pad_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace pads = ps2::pads;
    static const bool ready = [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        return SDL_Init(SDL_INIT_GAMECONTROLLER) == 0;
    }();
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::string messages;
    const auto steps = pads::parse_pad_script(text, "pads.txt", messages);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const pads::Step &s = steps[i];
        if (s.port < 0 || s.port > 3 || s.kind < pads::kPlug || s.kind > pads::kAxis) __builtin_trap();
        if (i > 0 && steps[i - 1].frame > s.frame) __builtin_trap();
    }
    if (!ready || !pads::load_pad_script(fuzz::as_file(data, size, "pads.txt"))) return 0;
    // A few frames from the start, then the last step's frame and the end of time.
    for (std::uint64_t frame = 0; frame < 4; ++frame) pads::play_pad_script_at(frame);
    if (!steps.empty()) pads::play_pad_script_at(steps.back().frame);
    pads::play_pad_script_at(UINT64_MAX);
    return 0;
}
