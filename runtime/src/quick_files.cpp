/*
 * Works out the folder that saves, reports and recordings share, and finds, names, reads, writes
 * and thins out the files in it. base_dir() is the root of the other folders and is worked out
 * afresh from g_options at each call, so it follows a change of the options. quick_states()
 * decides which files count as quick saves and in what order: quick_newest_state() takes its last
 * entry, while prune() deletes from its front. Apart from the fixed time behind stamp(), nothing
 * is kept between calls.
 */
#include "quick_files.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>
#include <utility>

#include "options.hpp"
#include "os/os.hpp"
#include "quick.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace fs = std::filesystem;

std::string quick_folder(const char *name) { return os::utf8(quick::base_dir() / name); }

std::string quick_newest_state() {
    const std::vector<fs::path> list = quick::quick_states();
    return list.empty() ? std::string() : os::utf8(list.back());
}

namespace quick {

namespace {

constexpr std::size_t kKeptSaves = 20;
// Each text goes after the whole file name, so "quick_a.state" owns "quick_a.state.prev.inputs".
// record_for_state() creates the ".inputs" names; a suffix missing here would outlive its save in
// prune().
constexpr const char *kCompanions[] = {".ps2", ".inputs", ".prev.inputs", ".inputs.ps2", ".prev.inputs.ps2"};

bool starts_ends(const std::string &name, const char *head, const char *tail) {
    const std::size_t h = std::strlen(head), t = std::strlen(tail);
    // The length test comes first: it keeps head and tail from overlapping and the subtraction
    // from wrapping below zero.
    return name.size() >= h + t && name.compare(0, h, head) == 0 && name.compare(name.size() - t, t, tail) == 0;
}

}  // namespace

fs::path base_dir() {
    fs::path chosen;
    if (!g_options.quick_dir.empty()) {
        chosen = os::path(g_options.quick_dir);
    } else if (!g_options.memcard.empty()) {
        chosen = os::path(g_options.memcard).parent_path();
    } else if (!g_options.game_dir.empty()) {
        chosen = os::path(g_options.game_dir);
    } else if (!g_options.elf_path.empty()) {
        chosen = os::path(g_options.elf_path).parent_path();
    }
    // A bare file name such as "card.ps2" has an empty parent, which lands here and means the
    // current folder; the later options are not tried.
    if (chosen.empty()) chosen = ".";
    std::error_code ec;
    const fs::path absolute = fs::absolute(chosen, ec);
    return ec ? chosen : absolute.lexically_normal();
}

fs::path states_dir() { return base_dir() / "states"; }
fs::path reports_dir() { return base_dir() / "reports"; }

namespace {
std::atomic<std::time_t> g_stamp_time{0};
}  // namespace

void fix_stamp_time_for_test(std::time_t time) { g_stamp_time = time; }

std::string stamp() {
    const std::time_t fixed = g_stamp_time.load();
    const std::time_t t = fixed != 0 ? fixed : std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local);
    return text;
}

std::string frame_text() {
    char text[32];
    std::snprintf(text, sizeof text, "f%06llu", static_cast<unsigned long long>(frame_count()));
    return text;
}

fs::path with_suffix(const fs::path &path, const char *suffix) {
    fs::path out = path;
    out += suffix;
    return out;
}

std::string megabytes(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1048576.0);
    return text;
}

bool write_whole(const fs::path &path, const void *data, std::size_t size, std::string &error) {
    return os::replace_file(os::utf8(path), data, size, &error);
}

bool read_whole(const fs::path &path, std::vector<std::uint8_t> &out) {
    std::FILE *f = os::open(os::utf8(path), "rb");
    if (!f) return false;
    // Filled apart from `out`, so a read error halfway leaves the caller's vector as it was.
    std::vector<std::uint8_t> data;
    // State files are tens of megabytes: one allocation of the size the file has now.
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long size = std::ftell(f);
        if (size > 0) data.reserve(static_cast<std::size_t>(size));
        std::fseek(f, 0, SEEK_SET);
    }
    std::uint8_t chunk[1 << 16];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, f);
        data.insert(data.end(), chunk, chunk + n);
        // A short read means end or error, and ferror() tells which. A file of exactly 65536 bytes
        // takes a second read that returns 0.
        if (n < sizeof chunk) {
            ok = std::ferror(f) == 0;
            break;
        }
    }
    std::fclose(f);
    if (!ok) return false;
    out = std::move(data);
    return true;
}

bool is_quick_name(const std::string &name) { return name.size() > 12 && starts_ends(name, "quick_", ".state"); }

std::vector<fs::path> quick_states() {
    std::vector<std::pair<fs::file_time_type, fs::path>> found;
    std::error_code ec;
    fs::directory_iterator it(states_dir(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path &p = it->path();
        if (!is_quick_name(os::utf8(p.filename()))) continue;
        std::error_code time_ec;
        fs::file_time_type when = fs::last_write_time(p, time_ec);
        // A save whose time cannot be read counts as the oldest, so prune() takes it first.
        if (time_ec) when = fs::file_time_type::min();
        found.emplace_back(when, p);
    }
    std::sort(found.begin(), found.end());
    std::vector<fs::path> out;
    out.reserve(found.size());
    for (auto &[when, p] : found) out.push_back(std::move(p));
    return out;
}

void prune() {
    const std::vector<fs::path> list = quick_states();
    std::error_code ec;
    // With 23 saves this removes entries 0 to 2. Written as a sum because size() - 20 would wrap
    // around for a shorter list.
    for (std::size_t i = 0; i + kKeptSaves < list.size(); ++i) {
        fs::remove(list[i], ec);
        for (const char *companion : kCompanions) fs::remove(with_suffix(list[i], companion), ec);
    }
    // Collected first and removed afterwards, so the folder does not change under the iterator.
    std::vector<fs::path> leftovers;
    fs::directory_iterator it(states_dir(), ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (starts_ends(os::utf8(it->path().filename()), "quick_", ".tmp")) leftovers.push_back(it->path());
    }
    for (const fs::path &p : leftovers) fs::remove(p, ec);
}

std::optional<std::string> unique_name(const fs::path &folder, const std::string &base,
                                       const std::set<fs::path> &reserved) {
    std::string candidate = base;
    for (int n = 2;; ++n) {
        const fs::path path = folder / os::path(candidate + ".state");
        std::error_code ec;
        // The status of the link itself: a dangling link also counts as a taken name.
        const fs::file_status status = fs::symlink_status(path, ec);
        if ((ec || !fs::exists(status)) && reserved.count(path) == 0) return candidate;
        // n runs one ahead of the suffix just tested: at n = 100 "_99" was taken too, and the
        // search ends.
        if (n > 99) return std::nullopt;
        candidate = base + "_" + std::to_string(n);
    }
}

bool looks_like_state(const std::vector<std::uint8_t> &bytes) {
    static constexpr std::uint8_t kEnd[8] = {'e', 'n', 'd', 0, 0, 0, 0, 0};
    // The 20 bytes are 8 of magic, 4 of version and 8 of end tag, so the reads below stay inside
    // the vector.
    if (bytes.size() < (32u << 20) + 20) return false;
    if (std::memcmp(bytes.data(), kStateMagic, 8) != 0) return false;
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    if (version < kStateOldest || version > kStateVersion) return false;
    return std::memcmp(bytes.data() + bytes.size() - 8, kEnd, 8) == 0;
}

}  // namespace quick
}  // namespace ps2
