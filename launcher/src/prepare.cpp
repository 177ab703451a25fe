// Preparing a run of a game: the effective options, the summary and title, boot.txt from the option
// patch files, the runner's environment and its command line.
#include "prepare.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "text.hpp"

namespace launcher {

// Turns a game's chosen options into what a run needs: a summary and title, boot.txt, an
// environment, and the command line. prepare works in that order and stops at the first error,
// leaving the run partly filled, so its result must be used only when it returns true. Patch files
// pass line by line through append_patch_lines, which can shift the intro patch on the way. The
// names listed here are the variables apply_menus43 lets menus43.txt set, and prepare resets them
// first.
const std::array<const char *, 6> k_menus43_names = {"PS2_WIDE_ONLY_IF", "PS2_WIDE_WORD",    "PS2_WIDE_FLOAT",
                                                     "PS2_HUD_WIDTH",    "PS2_SKIP_TEXTURE", "PS2_SKIP_SUBTRACT"};

namespace {

// The skip-intro rewrite: the intro's frame patch moves to the next 64-byte step.
constexpr std::uint64_t kIntroAddress = 0x00426180;
// A single bit that is clear in kIntroAddress; skip_intro_line relies on that when it masks the
// bit out.
constexpr std::uint64_t kIntroStep = 0x40;

// The line and the text after it; the line without its line break.
std::string_view next_line(std::string_view &text) {
    // Without a line break the rest of the text is the line and the text becomes empty, which ends
    // the callers' loops.
    const std::size_t lf = text.find('\n');
    const std::string_view line = text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    return line;
}

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A hexadecimal number, or nothing for any other text (also one too large for 64 bits).
std::optional<std::uint64_t> parse_hex(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // Once the top four bits are in use, another digit would push them out. Sixteen digits
        // fit, and leading zeros do not count against the limit.
        if (!hex_digit(c) || (v >> 60) != 0) return std::nullopt;
        // Setting bit 0x20 makes a letter lower case, so 'A' and 'a' both give 10.
        const int d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    return v;
}

// The paths of the command line are shown in double quotes.
std::string quoted(const std::string &s) { return "\"" + s + "\""; }

}  // namespace

// Lines of another kind, with an unreadable address or with another address come back unchanged.
// "1 00426180 X" becomes "1 004261C0 X"; the text after the address is kept as it is.
std::string skip_intro_line(std::string_view line) {
    if (!line.starts_with("1 ")) return std::string(line);
    const std::size_t end = std::min(line.find_first_of(" \t", 2), line.size());
    const std::optional<std::uint64_t> address = parse_hex(line.substr(2, end - 2));
    // Masking out the step bit accepts two addresses, 00426180 and 004261C0, which move to
    // 004261C0 and 00426200.
    if (!address || (*address & ~kIntroStep) != kIntroAddress) return std::string(line);
    return fmt::format("1 {:08X}{}", *address + kIntroStep, line.substr(end));
}

// Adds to what boot_text already holds, so the size limit covers all files together. When it
// returns false, the lines that did fit are still in boot_text.
bool append_patch_lines(std::string &boot_text, std::string_view file_text, bool skip_intro) {
    while (!file_text.empty()) {
        std::string_view line = next_line(file_text);
        // Only lines that start with a digit are patches; comments, blank lines and indented lines
        // are dropped.
        if (line.empty() || line.front() < '0' || line.front() > '9') continue;
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        const std::string kept = skip_intro ? skip_intro_line(line) : std::string(line);
        // The 2 is for the CR LF added below.
        if (boot_text.size() + kept.size() + 2 > kMaxBootBytes) return false;
        boot_text.append(kept).append("\r\n");
    }
    return true;
}

void apply_menus43(std::string_view file_text, os::Environment &env, std::vector<std::string> &warnings) {
    // The number goes up for skipped lines too, so a warning names the line as an editor counts
    // it.
    for (int number = 1; !file_text.empty(); ++number) {
        std::string_view line = next_line(file_text);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' '))
            line.remove_suffix(1);
        const std::size_t eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, eq);
        // The name must match exactly: a blank before it or before the '=' makes it unknown, and
        // the line is refused with a warning.
        if (std::find(k_menus43_names.begin(), k_menus43_names.end(), name) == k_menus43_names.end()) {
            warnings.push_back(fmt::format(
                "menus43.txt line {}: {} is not a setting this file may change; it is ignored", number, name));
            continue;
        }
        os::env_set(env, name, line.substr(eq + 1));
    }
}

bool prepare(const Game &game, PreparedRun &run, std::string &error) {
    run = PreparedRun{};
    // The patch options work only through the options folder.
    const bool widescreen = game.has_options && game.widescreen;
    // Both 4:3 options build on widescreen and are off without it, whatever the game's own setting
    // says.
    const bool hud43 = widescreen && game.hud43;
    const bool menus43 = widescreen && game.has_menus43 && game.menus43;
    const bool fps60 = game.has_options && game.fps60;
    // True colour overrides dithering, so the variable is removed even when the dither option is
    // on.
    const bool dither = game.dither && !game.truecolor;
    const std::string folder = "games/" + game.id;  // relative to the root

    if (game.disc.empty() || !os::exists(game.disc)) {
        error = "No disc image chosen (or it has moved): press Play to choose it.";
        return false;
    }
    if (!os::exists(game.root + "/" + folder + "/patches.txt")) {
        error = folder + "/patches.txt is missing: rebuild the game with port.sh.";
        return false;
    }

    std::string &summary = run.summary;
    if (widescreen) summary += " widescreen";
    if (hud43) summary += " hud43";
    if (menus43) summary += " menus43";
    if (fps60) summary += " 60fps";
    if (game.scale != 1) summary += fmt::format(" {}x", game.scale);
    if (game.look != 0) summary += std::string(" ") + k_look_words[game.look];
    if (game.texfilter != 0) summary += std::string(" ") + k_filter_words[game.texfilter];
    if (game.smoothtextures) summary += " smoothtextures";
    if (game.truecolor) summary += " truecolor";
    if (!game.truecolor && !game.dither) summary += " nodither";
    if (game.framepacing) summary += " framepacing";
    if (game.vsync) summary += " vsync";
    if (game.skipintro) summary += " skipintro";
    if (summary.empty()) summary = " original";
    // Each word was added with a blank before it, so the summary always starts with one; the title
    // below drops it with substr(1).
    run.summary = cut_chars(run.summary, 159);
    run.title = cut_chars(game.name + " (" + run.summary.substr(1) + ")", 255);

    if (game.has_options) {
        run.boot_path = game.options + "/boot.txt";
        // This line comes before the patches and counts towards the size limit as well.
        run.boot_text = fmt::format("2 000FFF04 2 {}\r\n", hud43 ? 1 : 0);
        std::vector<std::string> files;
        // The 4:3 menus have a widescreen patch file of their own, used in place of the usual one,
        // not added to it.
        if (widescreen) files.push_back(game.options + (menus43 ? "/widescreen43.txt" : "/widescreen.txt"));
        if (fps60) files.push_back(game.options + "/60fps.txt");
        for (const std::string &file : files) {
            const std::optional<std::string> text = os::read_file(file);
            if (!text) {
                error = file + " is missing.";
                return false;
            }
            if (!append_patch_lines(run.boot_text, *text, game.skipintro)) {
                error = fmt::format(
                    "The patches of {} and the other chosen options do not fit into boot.txt (at most {} bytes): "
                    "turn an option off.",
                    file, kMaxBootBytes);
                return false;
            }
        }
        // Written only after all patches fit, so an error above leaves the previous boot.txt as it
        // was.
        if (!os::write_file(run.boot_path, run.boot_text)) {
            error = "Could not write " + run.boot_path + ".";
            return false;
        }
    }

    // The runner's settings, on a copy of the launcher's environment as it was at start. A removed
    // variable is not inherited even when the user had set it.
    os::Environment &env = run.env;
    env = g_env;
    // An option that is off has its variable removed, not set to "0", so that a value from the
    // user's own environment cannot switch it on.
    const auto set_or_remove = [&env](const char *name, bool on, std::string_view value) {
        if (on)
            os::env_set(env, name, value);
        else
            os::env_remove(env, name);
    };
    const std::string icon = g_dir + "/covers/icon.ico";
    os::env_set(env, "PS2_SCALE", std::to_string(game.scale));
    set_or_remove("PS2_TRUE_COLOR", game.truecolor, "1");
    set_or_remove("PS2_DITHER", dither, "1");
    // Look 6 is passed as "crisp" with PS2_FSR on top; the other looks use their own word and have
    // PS2_FSR removed.
    os::env_set(env, "PS2_LOOK", game.look == 6 ? "crisp" : k_look_words[game.look]);
    set_or_remove("PS2_FSR", game.look == 6, "1");
    // The word is looked up even when the filter is 0 and the variable is removed, so the table
    // needs an entry at 0 too.
    set_or_remove("PS2_TEX_FILTER", game.texfilter != 0, k_filter_words[game.texfilter]);
    set_or_remove("PS2_TEX_SS", game.smoothtextures, "1");
    set_or_remove("PS2_PACE", game.framepacing, "clock");
    set_or_remove("PS2_PRESENT_MODE", game.vsync, "fifo");
    os::env_set(env, "PS2_WINDOW_TITLE", run.title);
    os::env_set(env, "PS2_KEYS", game.root + "/" + folder + "/keys.ini");
    set_or_remove("PS2_WINDOW_ICON", os::exists(icon), icon);
    // The variables menus43.txt may set start from fixed values here, so only that file can change
    // them. This must come before apply_menus43, or its values would be lost.
    os::env_remove(env, "PS2_WIDE_ONLY_IF");
    os::env_remove(env, "PS2_WIDE_WORD");
    os::env_remove(env, "PS2_WIDE_FLOAT");
    os::env_set(env, "PS2_HUD_WIDTH", "640");
    os::env_remove(env, "PS2_SKIP_TEXTURE");
    os::env_remove(env, "PS2_SKIP_SUBTRACT");
    if (menus43) {
        // A menus43.txt that has gone since the start-up is passed over.
        if (const std::optional<std::string> text = os::read_file(game.options + "/menus43.txt"))
            apply_menus43(*text, env, run.warnings);
    }

    // The flag marks paths, which are quoted in run.cmd. The program comes first, as argv expects.
    // The paths built from `folder` are relative, so the runner must be started in the game's
    // root.
    std::vector<std::pair<std::string, bool>> pieces = {
        {game.rel_exe, true},
        {"--disc", false},
        {game.disc, true},
        {game.fullscreen ? "--fullscreen" : "--window", false},
        {"--game-dir", false},
        {folder, true},
        {"--memcard", false},
        {folder + "/" + game.id + ".ps2", true},
        {"--patches", false},
        {folder + "/patches.txt", true},
    };
    // A second --patches, after the game's own patches.txt, names the boot.txt written above.
    if (game.has_options) {
        pieces.push_back({"--patches", false});
        pieces.push_back({run.boot_path, true});
    }
    if (widescreen) pieces.push_back({"--widescreen", false});
    if (game.skipintro) {
        pieces.push_back({"--arg", false});
        pieces.push_back({"-novideo=1", false});
    }
    for (const auto &[piece, path] : pieces) {
        if (!run.cmd.empty()) run.cmd += ' ';
        run.cmd += path ? quoted(piece) : piece;
        // Each argument is kept without quotes, because no shell takes them off when the list goes
        // straight to exec.
        run.args.push_back(piece);
    }
    return true;
}

}  // namespace launcher
