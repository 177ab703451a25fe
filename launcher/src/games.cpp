// The game table: games.txt read once at start, each game's options from settings.ini, and the
// writes back to settings.ini.
#include "games.hpp"

#include <cstdio>
#include <filesystem>

#include "text.hpp"

namespace launcher {

// settings.ini stores the index, not the word, so changing the order changes what saved settings
// mean. The array's size also sets the highest index read_options accepts, here 6.
const std::array<const char *, 7> k_look_words = {"crisp", "crisp_edges", "soft", "soft_edges",
                                                  "sharp", "sharp_edges", "fsr"};
const std::array<const char *, 3> k_filter_words = {"ps2", "nearest", "bilinear"};

std::string g_dir;
std::string g_ini;
// Only the first g_count entries hold games; code that walks the table stops there.
std::array<Game, kMaxGames> g_games;
int g_count = 0;
os::Environment g_env;

namespace {

// games.txt lines longer than this are not game lines (a reader with a buffer of this size would
// have read the rest as lines of their own).
constexpr std::size_t kMaxLineChars = 1023;

// Works on the text alone: "." and ".." are folded without looking at the disk, so links are not
// followed and the path need not exist.
std::string normal_path(const std::string &path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// The game of one games.txt line, or false when the line breaks a rule.
bool read_game_line(std::string_view line, const std::string &dir, Game &game) {
    if (line.empty() || line.front() == '#') return false;
    std::string_view fields[6];
    // Five bars are required, giving name, subtitle, runner path, box-art name and id in that
    // order. The sixth field must not be empty but is not stored.
    for (int i = 0; i < 5; ++i) {
        const std::size_t bar = line.find('|');
        if (bar == std::string_view::npos) return false;
        fields[i] = line.substr(0, bar);
        line.remove_prefix(bar + 1);
    }
    fields[5] = line;  // the rest, "|" and all
    if (fields[4].empty() || fields[5].empty()) return false;

    game = Game{};
    game.name = cut_chars(fields[0], 95);
    game.subtitle = cut_chars(fields[1], 127);
    game.boxart = cut_chars(fields[3], 95);
    game.id = cut_chars(fields[4], 31);
    // Checked after the cut, because the cut text is what goes into folder and section names.
    if (!valid_id(game.id)) return false;

    std::string relative(fields[2]);
    for (char &c : relative)
        if (c == '\\') c = '/';
    game.exe = normal_path(dir + "/" + relative);
    // With dir "/opt/corvid" and the field "..\game\build\run", exe is "/opt/game/build/run", root
    // "/opt/game", rel_exe "build/run" and, for id "abc", options "/opt/abc-options". The search
    // needs the slashes converted and the path normalised first.
    const std::size_t build = game.exe.find("/build/");
    if (build == std::string::npos) return false;
    // For "/build/run" the text before the match is empty, so the root folder is named outright;
    // an empty root would not be a usable folder.
    game.root = build == 0 ? std::string("/") : game.exe.substr(0, build);
    game.rel_exe = game.exe.substr(build + 1);
    game.options = normal_path(game.root + "/../" + game.id + "-options");

    // These three flags record the disk as it is while the line is read; later changes on disk do
    // not alter them.
    game.built = os::exists(game.exe) && !os::is_dir(game.exe);
    game.has_options = os::is_dir(game.options);
    game.has_menus43 = os::exists(game.options + "/menus43.txt");
    return true;
}

}  // namespace

bool valid_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    for (char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

void read_options(Game &game, std::string_view ini) {
    const auto number = [&](const char *key, int fallback) { return os::ini_int(ini, game.id, key, fallback); };
    // Any value other than 0 becomes 1, so -3 in the file reads as on.
    const auto flag = [&](const char *key, int fallback) { return number(key, fallback) != 0 ? 1 : 0; };
    // A value outside the range falls back to 0 rather than to the nearest end: look=7 gives 0,
    // not 6. This keeps the result usable as an index into the word arrays.
    const auto ranged = [&](const char *key, int max) {
        const int v = number(key, 0);
        return v >= 0 && v <= max ? v : 0;
    };
    game.widescreen = flag("widescreen", 0);
    game.hud43 = flag("hud43", 0);
    game.menus43 = flag("menus43", 0);
    game.fps60 = flag("60fps", 0);
    const int scale = number("scale", 1);
    // Unlike the indexed options, scale is clamped: -5 gives 1, 3 stays 3 and 9 gives 4.
    game.scale = scale < 2 ? 1 : scale >= 4 ? 4 : scale;
    game.truecolor = flag("truecolor", 0);
    game.dither = flag("dither", 1);
    game.look = ranged("look", static_cast<int>(k_look_words.size()) - 1);
    game.smoothtextures = flag("smoothtextures", 0);
    game.texfilter = ranged("texfilter", static_cast<int>(k_filter_words.size()) - 1);
    game.framepacing = flag("framepacing", 0);
    game.vsync = flag("vsync", 0);
    game.fullscreen = flag("fullscreen", 0);
    game.skipintro = flag("skipintro", 0);
    game.disc = os::ini_string(ini, game.id, "disc").value_or("");
}

std::vector<Game> read_games(std::string_view text, std::string_view ini, const std::string &dir) {
    std::vector<Game> games;
    // A list saved as UTF-16 is not read: it holds no line this reader could take apart.
    if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return games;
    // A UTF-8 byte order mark would otherwise become part of the first line, hiding a leading "#"
    // or ending up in the first game's name.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Only accepted games count towards the limit; comments and rejected lines use up no place.
    while (!text.empty() && games.size() < kMaxGames) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Consumed before any check, so the continues below cannot loop forever. A last line
        // without a line feed takes all that is left and ends the loop.
        text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        // The length is counted in characters, not bytes, and an overlong line is dropped whole
        // rather than cut.
        if (char_count(line) > kMaxLineChars) continue;
        Game game;
        if (!read_game_line(line, dir, game)) continue;
        read_options(game, ini);
        games.push_back(std::move(game));
    }
    return games;
}

// g_dir and g_ini are set first because the reads below build on them. A file that cannot be read
// is treated as empty text.
void startup(const std::string &dir) {
    g_dir = dir;
    g_ini = g_dir + "/settings.ini";
    g_env = os::environment();
    const std::string ini = os::read_file(g_ini).value_or("");
    const std::vector<Game> games = read_games(os::read_file(g_dir + "/games.txt").value_or(""), ini, g_dir);
    g_count = 0;
    // Stays within g_games because read_games returns at most kMaxGames entries.
    for (const Game &game : games) g_games[g_count++] = game;
}

void save_options(const Game &game) {
    // The keys must be spelled as in read_options, or a saved option would not be found at the
    // next start.
    const std::pair<const char *, int> values[] = {
        {"widescreen", game.widescreen}, {"hud43", game.hud43},
        {"menus43", game.menus43},       {"60fps", game.fps60},
        {"scale", game.scale},           {"look", game.look},
        {"texfilter", game.texfilter},   {"smoothtextures", game.smoothtextures},
        {"truecolor", game.truecolor},   {"dither", game.dither},
        {"framepacing", game.framepacing}, {"vsync", game.vsync},
        {"fullscreen", game.fullscreen}, {"skipintro", game.skipintro},
    };
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto &[key, value] : values) keys.emplace_back(key, std::to_string(value));
    std::string error;
    // All the keys go into one write, so the file never holds half of a game's new options.
    if (!os::ini_write(g_ini, game.id, keys, error))
        std::fprintf(stderr, "[corvid] the options of %s were not saved: %s\n", game.id.c_str(), error.c_str());
}

// Written apart from the options, so choosing a disc does not save option changes, and
// save_options leaves the disc key alone.
bool save_disc(const Game &game, std::string &error) {
    return os::ini_write(g_ini, game.id, {{"disc", game.disc}}, error);
}

}  // namespace launcher
