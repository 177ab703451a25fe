// Window images in the game folder's overlays folder and entry lines in its entries.txt: both are
// written only when the user made them, and the folder is kept within its limits by deleting the
// images used least recently (a file's last-write time is the time it was last used).
#include "ee_live/overlays.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <system_error>

#include "ee_live/setup.hpp"
#include "os/os.hpp"
#include "recomp/captures.hpp"

namespace fs = std::filesystem;

namespace ps2::ee::live {

namespace {

// trim_overlays takes the smaller of this and the total limit, so a total of 3 also means at most
// 3 images per window address.
constexpr std::size_t kPerWindowLimit = 8;
// Bound on the summed size of the images that are kept; a sum of exactly this many bytes still
// fits.
constexpr u64 kBytesLimit = 0x1000000;  // 16 MiB

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "%08X_%08X": 17 characters, "_" ninth, hexadecimal digits elsewhere.
bool image_stem(const std::string &stem) {
    // The length is tested first, so that index 8 exists when it is read.
    if (stem.size() != 17 || stem[8] != '_') return false;
    for (std::size_t i = 0; i < stem.size(); ++i) {
        if (i != 8 && !is_hex(stem[i])) return false;
    }
    return true;
}

// Read once per run (the state is new for every run).
std::size_t total_limit() {
    // Without a state there is nowhere to keep the answer, so the setting is read at every call.
    if (g == nullptr) return overlay_total_limit(os::env("PS2_EE_LIVE_OVERLAYS"));
    // 0 means "not read yet"; overlay_total_limit never answers 0, so the two cannot be confused.
    if (g->overlays_limit == 0) g->overlays_limit = overlay_total_limit(os::env("PS2_EE_LIVE_OVERLAYS"));
    return g->overlays_limit;
}

// A failure is dropped: the image then keeps its older time and is merely deleted sooner by
// trim_overlays.
void touch(const fs::path &file) {
    std::error_code ec;
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
}

// A file that cannot be opened gives an empty list, which nearly_same calls different from any
// image of at least one word.
std::vector<u8> read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<u8>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// At most one word in sixteen differs, counting the words one of them lacks as different.
bool nearly_same(const std::vector<u8> &a, const std::vector<u8> &b) {
    // Only whole words count; one to three bytes left over at the end are ignored.
    const u64 m = std::min(a.size(), b.size()) / 4;
    const u64 big = std::max(a.size(), b.size()) / 4;
    // With 4096 and 4000 bytes there are 1024 and 1000 words, so the count starts at 24. Up to 40
    // of the shared words may differ as well, since 16 * 64 = 1024 is still within the bound.
    u64 difference = big - m;
    // The loop ends as soon as the bound is broken; the count only grows, so the answer cannot
    // change after that.
    for (u64 k = 0; k < m && 16 * difference <= big; ++k) {
        if (std::memcmp(a.data() + 4 * k, b.data() + 4 * k, 4) != 0) ++difference;
    }
    return 16 * difference <= big;
}

// The saved image that stands for this one: same window, a size within half and twice its length,
// nearly the same words; newest first. Null when none does.
const SavedOverlay *standing_for(const std::vector<SavedOverlay> &saved, u32 window, const std::vector<u8> &image) {
    // These point into the caller's list, and so does the answer: it is valid only while that list
    // is left unchanged.
    std::vector<const SavedOverlay *> tries;
    for (const SavedOverlay &s : saved) {
        if (s.window == window) tries.push_back(&s);
    }
    std::stable_sort(tries.begin(), tries.end(),
                     [](const SavedOverlay *a, const SavedOverlay *b) { return a->written > b->written; });
    const u64 length = image.size();
    for (const SavedOverlay *s : tries) {
        // The sizes are compared before any file is read. For an image of 1000 bytes, saved ones
        // of 500 to 2000 bytes are read and compared.
        if (2 * s->size < length || s->size > 2 * length) continue;
        if (nearly_same(read_file(s->path), image)) return s;
    }
    return nullptr;
}

// Appends the entries that entries.txt does not list yet, when it exists.
void append_entries(const std::string &stored, u32 window, const std::vector<u32> &entries, bool program) {
    const fs::path file = g->game_dir / "entries.txt";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return;
    const recomp::Entries listed = recomp::read_entries(os::utf8(file));
    std::set<u32> known;
    if (program) {
        known.insert(listed.addresses.begin(), listed.addresses.end());
    } else if (const auto it = listed.offsets.find(stored); it != listed.offsets.end()) {
        known.insert(it->second.begin(), it->second.end());
    }
    std::string lines;
    for (const u32 address : entries) {
        // The file holds offsets for a window image: address 0x100040 in window 0x100000 is
        // written as "40" after the image's name and a colon. For the program it is written as
        // "100040".
        const u32 value = program ? address : address - window;
        // Inserting while testing also drops an address that occurs twice in `entries`.
        if (!known.insert(value).second) continue;
        char line[96];
        if (program) {
            std::snprintf(line, sizeof line, "%x\n", value);
        } else {
            std::snprintf(line, sizeof line, "%s:%x\n", stored.c_str(), value);
        }
        lines += line;
    }
    if (lines.empty()) return;
    std::string end;
    // If the last line has no line end, the first new entry would run into it, so one is written
    // first. An empty file has no last byte to look at and needs none.
    if (std::ifstream in{file, std::ios::binary | std::ios::ate}; in && in.tellg() > 0) {
        in.seekg(-1, std::ios::end);
        if (in.get() != '\n') end = "\n";
    }
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << end << lines;
}

}  // namespace

std::size_t overlay_total_limit(const std::string &setting) {
    if (setting.empty()) return 32;
    std::size_t n = 0;
    for (const char c : setting) {
        if (c < '0' || c > '9') return 32;
        // Capping at every digit keeps a long number from overflowing: "100" goes 1, 10, 32. "0"
        // passes the loop but falls back to 32 below.
        n = std::min<std::size_t>(n * 10 + static_cast<std::size_t>(c - '0'), 32);
    }
    return n >= 1 ? n : 32;
}

std::vector<SavedOverlay> saved_overlays_in(const fs::path &folder) {
    std::vector<SavedOverlay> list;
    std::error_code ec;
    // The forms that take an error code are used so that a folder that cannot be read ends the
    // loop instead of throwing; what was listed until then is returned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path &p = it->path();
        const std::string stem = os::utf8(p.stem());
        std::error_code file_ec;
        if (p.extension() != ".bin" || !image_stem(stem) || !it->is_regular_file(file_ec)) continue;
        SavedOverlay s;
        s.path = p;
        s.name = stem;
        // image_stem has made sure of eight hexadecimal digits here, so the conversion cannot
        // throw. "00100000_89ABCDEF" gives window 0x00100000.
        s.window = static_cast<u32>(std::stoul(stem.substr(0, 8), nullptr, 16));
        s.size = it->file_size(file_ec);
        s.written = it->last_write_time(file_ec);
        if (file_ec) continue;
        list.push_back(std::move(s));
    }
    return list;
}

bool save_overlay(const fs::path &file, const std::vector<u8> &image) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    // Closing writes out what is still buffered, so the state must be read after it: a full disk
    // may show only here.
    out.close();
    return static_cast<bool>(out);
}

std::size_t trim_overlays(std::vector<SavedOverlay> list, const std::string &fresh) {
    // The fresh image sorts first, so its share of the limits is taken before that of any other;
    // the rest follow from the newest to the oldest.
    std::stable_sort(list.begin(), list.end(), [&](const SavedOverlay &a, const SavedOverlay &b) {
        const bool a_fresh = a.name == fresh;
        const bool b_fresh = b.name == fresh;
        if (a_fresh != b_fresh) return a_fresh;
        return a.written > b.written;
    });
    const std::size_t total = total_limit();
    const std::size_t per_window = std::min(total, kPerWindowLimit);
    std::map<u32, std::size_t> per;
    std::size_t survivors = 0;
    u64 bytes = 0;
    std::size_t deleted = 0;
    for (const SavedOverlay &s : list) {
        // An image that does not fit does not end the walk: an older one of another window, or a
        // smaller one, may still fit after it.
        const bool fits = per[s.window] < per_window && survivors < total && bytes + s.size <= kBytesLimit;
        if (fits || s.name == fresh) {
            ++per[s.window];
            ++survivors;
            bytes += s.size;
            continue;
        }
        std::error_code ec;
        if (fs::remove(s.path, ec)) ++deleted;
    }
    if (deleted > 0 && g != nullptr && !g->overlay_limit_said) {
        g->overlay_limit_said = true;
        say("the folder overlays/ is at its limit (%zu images per window address, %zu in all, %u MiB): removed %zu "
            "of the images used least recently; this is said once",
            per_window, total, 16u, deleted);
    }
    return deleted;
}

void remember(const std::string &name, u32 window, const std::vector<u8> &image, const std::vector<u32> &entries,
              bool program) {
    if (g == nullptr || g->game_dir.empty()) return;
    std::string stored = name;
    const fs::path folder = g->game_dir / "overlays";
    std::error_code ec;
    if (!program && fs::is_directory(folder, ec)) {
        // The choice made for a name holds for the whole run, so the folder is searched only the
        // first time a name comes up.
        if (const auto it = g->saved_overlays.find(name); it != g->saved_overlays.end()) {
            stored = it->second;
        } else {
            const fs::path file = folder / (name + ".bin");
            if (fs::exists(file, ec)) {
                touch(file);
            } else {
                std::vector<SavedOverlay> saved = saved_overlays_in(folder);
                if (const SavedOverlay *same = standing_for(saved, window, image)) {
                    touch(same->path);
                    // The entries are then listed under the name of the image that is on disk, not
                    // under the name asked for.
                    stored = same->name;
                } else {
                    save_overlay(file, image);
                    // The list was read before this file was written, so the new image is added to
                    // it by hand for trim_overlays to count.
                    saved.push_back({file, name, window, image.size(), fs::file_time_type::clock::now()});
                    trim_overlays(std::move(saved), name);
                }
            }
            g->saved_overlays[name] = stored;
        }
    }
    // Reached also for the program and when there is no overlays folder: entries.txt is kept
    // independently of the images.
    append_entries(stored, window, entries, program);
}

}  // namespace ps2::ee::live
