// libFuzzer target over the games.txt reader: whatever the list holds, the table keeps its limits
// and every game's paths stay those a valid id and a runner below a build folder make.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "games.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const auto games = launcher::read_games(text, "[g]\nscale=9\nlook=-3\n", "/inst/corvid");
    if (games.size() > launcher::kMaxGames) __builtin_trap();
    for (const launcher::Game &g : games) {
        if (!launcher::valid_id(g.id) || launcher::char_count(g.name) > 95 || launcher::char_count(g.subtitle) > 127)
            __builtin_trap();
        if (!g.rel_exe.starts_with("build/") || g.exe.find("/build/") == std::string::npos) __builtin_trap();
        if (g.exe != (g.root == "/" ? "" : g.root) + "/" + g.rel_exe) __builtin_trap();
        if (g.scale < 1 || g.scale > 4 || g.look < 0 || g.look > 6 || g.texfilter < 0 || g.texfilter > 2)
            __builtin_trap();
    }
    return 0;
}
