// Preparing a run: a game's options become the boot patch file boot.txt, the runner's environment
// and its command line. Both a start and the "--check" report use it.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "games.hpp"
#include "os/os.hpp"

namespace launcher {

// The longest boot.txt the runner is given, in bytes.
constexpr std::size_t kMaxBootBytes = 1022;

// What a preparation yields.
struct PreparedRun {
    std::string cmd;                    // the command line as text: pieces joined by blanks, paths in quotes
    std::vector<std::string> args;      // the same pieces as the runner's arguments; args[0] is rel_exe
    std::string summary;                // one word per active option, each led by a blank
    std::string title;                  // the runner's window title
    std::string boot_path;              // full path of boot.txt; empty without an options folder
    std::string boot_text;              // what was written to boot.txt; empty without an options folder
    os::Environment env;                // the runner's whole environment
    std::vector<std::string> warnings;  // menus43.txt lines that were not applied, one sentence each
};

// The variables menus43.txt may set: the ones every preparation resets.
extern const std::array<const char *, 6> k_menus43_names;

// Prepares a start of the game: checks its disc image and patches.txt, writes boot.txt into its
// options folder and fills `run`. False with one sentence in `error`, before anything is written,
// when the game cannot start. The launcher's own environment never changes: the runner's is a
// copy of g_env with the game's settings.
bool prepare(const Game &game, PreparedRun &run, std::string &error);

// Appends the patch lines of an option file (lines that begin with a digit) to the boot text, each
// ending in CR LF, with the skip-intro rewrite when `skip_intro` is set. False, with the lines
// before it appended, when a line would take the text past kMaxBootBytes.
bool append_patch_lines(std::string &boot_text, std::string_view file_text, bool skip_intro);
// A patch line with the skip-intro rewrite: a kind-1 patch of the intro's address (0x00426180, or
// 0x004261C0) moves 0x40 bytes on; every other line comes back unchanged.
std::string skip_intro_line(std::string_view line);
// Applies the NAME=VALUE lines of a menus43.txt text to the environment; a line naming a variable
// outside k_menus43_names is not applied and adds a warning.
void apply_menus43(std::string_view file_text, os::Environment &env, std::vector<std::string> &warnings);

}  // namespace launcher
