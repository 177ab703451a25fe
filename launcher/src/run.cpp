// Starting and watching the runner, and the text of a start that failed.
#include "run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "text.hpp"

namespace launcher {

os::Process g_child;
std::uint32_t g_child_start = 0;
int g_child_game = 0;

namespace {

constexpr std::uint64_t kVolumeDescriptor = 32768;
// A log line longer than this is shown as its beginning and "...".
constexpr std::size_t kMaxLogLineChars = 511;
constexpr std::size_t kMaxMessageChars = 2047;

// The newest runner log of the game by write time, or nothing when there is none.
std::optional<std::string> newest_log(const Game &game) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<std::string> names;
    const std::string folder = game.root + "/games/" + game.id + "/logs";
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.size() >= 12 && name.starts_with("kestrel_") && name.ends_with(".log") && it->is_regular_file(ec))
            names.push_back(name);
    }
    // In name order, a later file takes the place only when it is strictly newer.
    std::sort(names.begin(), names.end());
    std::optional<std::string> newest;
    fs::file_time_type newest_time{};
    for (const std::string &name : names) {
        const fs::file_time_type t = fs::last_write_time(folder + "/" + name, ec);
        if (ec) continue;
        if (!newest || t > newest_time) {
            newest = folder + "/" + name;
            newest_time = t;
        }
    }
    return newest;
}

// The file's last line that is not empty, each line cut at its first CR or LF.
std::string last_line(const std::string &text) {
    std::string_view rest = text, last;
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        line = line.substr(0, line.find('\r'));
        if (!line.empty()) last = line;
    }
    if (char_count(last) > kMaxLogLineChars) return cut_chars(last, kMaxLogLineChars) + "...";
    return std::string(last);
}

}  // namespace

bool is_iso(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) return false;
    unsigned char head[6] = {};
    const bool read = std::fseek(f, static_cast<long>(kVolumeDescriptor), SEEK_SET) == 0 &&
                      std::fread(head, 1, sizeof head, f) == sizeof head;
    std::fclose(f);
    return read && head[0] == 1 && std::memcmp(head + 1, "CD001", 5) == 0;
}

bool start_runner(int index, const PreparedRun &run, std::string &error) {
    if (g_child.id != 0) {
        error = "A game is running already.";
        return false;
    }
    const Game &game = g_games[index];
    for (const std::string &warning : run.warnings) std::fprintf(stderr, "warning: %s\n", warning.c_str());
    std::string reason;
    if (!os::start_process(game.exe, run.args, game.root, run.env, g_child, reason)) {
        std::fprintf(stderr, "[corvid] %s\n", reason.c_str());
        error = "Could not start the game.";
        return false;
    }
    g_child_game = index;
    g_child_start = os::tick_ms();
    return true;
}

WatchTick runner_watch(std::uint32_t now_ms, const std::function<bool(std::uint32_t &code)> &ended) {
    WatchTick tick;
    if (g_child.id == 0) return tick;
    std::uint32_t code = 0;
    if (!ended(code)) {
        tick.state = WatchTick::kRunning;
        return tick;
    }
    g_child = {};
    tick.state = WatchTick::kEnded;
    tick.code = code;
    // The tick count wraps at 32 bits; the difference stays right across the wrap.
    if (code != 0 && static_cast<std::uint32_t>(now_ms - g_child_start) <= kFailedStartMs) {
        tick.failed_start = true;
        tick.message = failed_start_text(g_games[g_child_game], code);
    }
    return tick;
}

WatchTick runner_watch() {
    return runner_watch(os::tick_ms(), [](std::uint32_t &code) { return os::process_ended(g_child, code); });
}

std::string failed_start_text(const Game &game, std::uint32_t code) {
    std::string text;
    std::string line;
    const std::optional<std::string> log = newest_log(game);
    if (log) {
        if (const std::optional<std::string> content = os::read_file(*log)) line = last_line(*content);
    }
    if (!line.empty())
        text = fmt::format("The game stopped as it started (code {}):\n\n{}\n\nThe whole log is {}", code, line, *log);
    else
        text = fmt::format("The game stopped as it started (code {}).", code);
    text += fmt::format("\n\nThis is usually the disc image: is it {} (USA)?\n\nChoose a different disc image?\n({})",
                        game.name, game.disc);
    return cut_chars(text, kMaxMessageChars);
}

}  // namespace launcher
