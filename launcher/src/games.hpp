// The installation the launcher sits in: its folder, the game table read from games.txt, and each
// game's options kept in settings.ini.
//
//   {dir}/games.txt            the game list, one game a line (read only)
//   {dir}/settings.ini         one section per game id: the options and the chosen disc image
//   {dir}/covers/              box art, the downloaded icon and icon.ico
//   {root}/build/...           the runner named by games.txt; {root} is the working folder of a run
//   {root}/games/{id}/         the runner's game folder: patches.txt, keys.ini, the card, logs/
//   {root}/../{id}-options/    the option patch files, and the boot.txt the launcher writes
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os/os.hpp"

namespace launcher {

constexpr int kMaxGames = 16;

struct Picture;  // a decoded picture (cover.hpp)

// One game of games.txt. Texts longer than their limit are cut (name 95, subtitle 127, box-art name
// 95, id 31 characters).
struct Game {
    std::string name;      // the display name; also the caption of messages and the runner's title
    std::string subtitle;  // shown under the name in the list
    std::string exe;       // full path of the runner executable
    std::string root;      // exe up to its first "/build/": the working folder of a run
    std::string rel_exe;   // exe from "build/" on: the runner's path relative to root
    std::string options;   // full path of the options folder, {root}/../{id}-options
    std::string id;        // names the game everywhere: settings section, folders, card, cover
    std::string boxart;    // the box-art name the cover download looks for
    std::string disc;      // the chosen disc image; empty when none is chosen
    bool built = false;        // exe exists
    bool has_options = false;  // the options folder exists
    bool has_menus43 = false;  // the options folder holds menus43.txt
    // The options of settings.ini, in the order they are read.
    int widescreen = 0;
    int hud43 = 0;
    int menus43 = 0;  // 1: 4:3 menus and movies
    int fps60 = 0;
    int scale = 1;  // 1 to 4
    int look = 0;   // index of k_look_words
    int texfilter = 0;  // index of k_filter_words
    int smoothtextures = 0;
    int truecolor = 0;
    int dither = 1;
    int framepacing = 0;
    int vsync = 0;
    int fullscreen = 0;
    int skipintro = 0;
    // The box art stretched to the window's 540 x 766 picture, or none (window and render modes
    // load it).
    std::shared_ptr<const Picture> cover;
};

// The words that reach the runner for the look and texture filter options.
extern const std::array<const char *, 7> k_look_words;
extern const std::array<const char *, 3> k_filter_words;

extern std::string g_dir;  // the launcher folder; every launcher file is found through it
extern std::string g_ini;  // {dir}/settings.ini
extern std::array<Game, kMaxGames> g_games;  // the game table, in games.txt order
extern int g_count;                          // games in the table
// The launcher's environment as it was at start: each run's environment is made from a copy of
// it, and the launcher's own environment never changes.
extern os::Environment g_env;

// Reads the installation in `dir`: sets the globals above and fills the game table from games.txt
// and settings.ini. Missing files give an empty table and default options.
void startup(const std::string &dir);

// The games of a games.txt text (at most 16), with their options from a settings.ini text; runner
// paths are relative to `dir`. A line that breaks a rule is skipped without a message.
std::vector<Game> read_games(std::string_view games_text, std::string_view ini_text, const std::string &dir);
// A game's options from a settings.ini text, with the defaults and read rules of each key.
void read_options(Game &game, std::string_view ini_text);
// Whether a text may be a game id: letters, digits, "_", "-" and ".", but not "." or "..", so that
// the folder and file names made from it stay where they belong.
bool valid_id(std::string_view id);

// Writes the game's fourteen option keys (not the disc) to settings.ini. A failure is printed on
// standard error and changes nothing on disk.
void save_options(const Game &game);
// Writes the game's disc key to settings.ini. False with one sentence in `error` when it could not.
bool save_disc(const Game &game, std::string &error);

}  // namespace launcher
