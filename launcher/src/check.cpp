// The "--check" report.
#include "check.hpp"

#include "games.hpp"
#include "prepare.hpp"
#include "text.hpp"

namespace launcher {

// The size is fixed at 18: with fewer names the rest would be null pointers, which check_mode
// would hand on as names. Change the number here and in the header together with the list.
const std::array<const char *, 18> k_check_variables = {
    "PS2_SCALE",       "PS2_TRUE_COLOR", "PS2_PACE",         "PS2_PRESENT_MODE", "PS2_WINDOW_TITLE",
    "PS2_WIDE_ONLY_IF", "PS2_WIDE_WORD", "PS2_WIDE_FLOAT",   "PS2_DITHER",       "PS2_LOOK",
    "PS2_TEX_SS",      "PS2_SKIP_TEXTURE", "PS2_SKIP_SUBTRACT", "PS2_TEX_FILTER", "PS2_FSR",
    "PS2_WINDOW_ICON", "PS2_KEYS",       "PS2_HUD_WIDTH"};

int check_mode(const std::vector<std::string> &args) {
    const std::string id = args.size() > 2 ? args[2] : std::string();
    const Game *game = nullptr;
    // Stops at the first match, so of two games with equal ids the earlier one is reported. An
    // empty id matches the first game, and an empty game list ends in the message below.
    for (int i = 0; i < g_count && game == nullptr; ++i)
        if (id.empty() || same_text_ignoring_case(g_games[i].id, id)) game = &g_games[i];
    if (game == nullptr) {
        out("no game {} in games.txt\n", id);
        std::fflush(stdout);
        return 1;
    }
    out("{}:\n", game->name);
    PreparedRun run;
    std::string error;
    if (!prepare(*game, run, error)) {
        out("error: {}\n", error);
        std::fflush(stdout);
        return 1;
    }
    out("name={}\n", run.summary);
    out("cwd={}\nexe={}\ncmd={}\n", game->root, game->exe, run.cmd);
    for (const char *name : k_check_variables) {
        // A variable that is set but empty is reported like one that is missing.
        const std::string value = os::env_get(run.env, name).value_or("");
        if (!value.empty())
            out("{}={}\n", name, value);
        else
            out("{} is not set\n", name);
    }
    for (const std::string &warning : run.warnings) out("warning: {}\n", warning);
    if (!run.boot_path.empty()) {
        out("boot.txt={}\n", run.boot_path);
        // Passed as an argument and not as the format, so braces in the text are printed as they
        // are.
        out("{}", run.boot_text);  // its lines end in CR LF of their own
    }
    std::fflush(stdout);
    return 0;
}

}  // namespace launcher
