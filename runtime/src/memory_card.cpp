// The memory card in slot 1: its protocol on the SIO2 port (port 2 of the transfer table), the
// image kept in memory for the whole run, and its file. The file is the player's saves, so it is
// only ever written whole through the crash-safe replace, and a file that cannot be a card is never
// opened for writing: the run then uses a "fresh" sibling beside it. A changed card is written 50
// vblanks after its last change, at the end of the run, and, from the crash reporter, to a "crash"
// sibling.
#include "memory_card.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "crash.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "sio2.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace ps2::iop::sio2 {

namespace {

constexpr u64 kPage = 528;
constexpr u64 kBlock = 16 * kPage;
// At 528 bytes a page this makes 16384 pages. A raw image with 512 bytes a page has 0x800000
// bytes, the size that read_card_file gives a hint about.
constexpr u64 kCardBytes = 0x840000;
constexpr u64 kPages = kCardBytes / kPage;
constexpr u32 kIdleFramesBeforeWrite = 50;
// With kTryGapMs between attempts, 100 tries wait about half a second and 40 tries about a fifth
// of a second.
constexpr int kWriteTries = 100;
constexpr int kImageTries = 40;
constexpr u32 kTryGapMs = 5;
// Where the test hook marks the card: the start of page 4000.
constexpr u64 kTestMarkAt = 4000 * kPage;

// The lock guards the image, the position and the terminator. The two atomics let flush_cards look
// for work without taking it.
struct Card {
    u8 inserted = 0;
    // Set by the first open_card that has a path, even when no card results, so later calls do
    // nothing until forget_card.
    u8 tried = 0;
    std::string path;
    std::string crash_path;
    std::vector<u8> image;
    // Byte offset where the next data command goes on. It ranges from 0 to kCardBytes, and that
    // last value means past the end.
    u64 pos = 0;
    u8 terminator = 0x55;
    std::mutex lock;
    std::atomic<u8> dirty{0};
    std::atomic<u32> idle_frames{0};
    u64 reads = 0, writes = 0, erases = 0;
    // The sum of the three counters at the last usage message, so the same totals are not printed
    // twice.
    u64 reported = 0;
    bool write_failure_shown = false;
};

Card g_card;

bool trace_on() {
    static const bool on = os::has_env("PS2_TRACE_MC");
    return on;
}

// Takes the lock with up to `tries` attempts `kTryGapMs` apart.
bool try_lock(std::unique_lock<std::mutex> &held, int tries) {
    for (int i = 0; i < tries; ++i) {
        if (held.try_lock()) return true;
        os::sleep_ms(kTryGapMs);
    }
    return false;
}

// Every change restarts the idle count, so a run of page writes ends in one file write instead of
// many. Callers hold the card lock.
void changed() {
    g_card.dirty.store(1);
    g_card.idle_frames.store(0);
}

// The standard reply: zeros, then 0x2B and the terminator in the last two bytes.
void standard(u8 *R, std::size_t m) {
    // Starts at 2, so the first two bytes stay as the caller set them. For m = 6, bytes 2 and 3
    // become zero, byte 4 is 0x2B and byte 5 the terminator. Writing i + 2 < m avoids the wrap of
    // m - 2 for tiny replies.
    for (std::size_t i = 2; i + 2 < m; ++i) R[i] = 0x00;
    if (m >= 2) R[m - 2] = 0x2B;
    if (m >= 1) R[m - 1] = g_card.terminator;
}

// What reading a card file gave.
enum class Outcome { kMissing, kLoaded, kUnusable };

// Fills `image` only for kLoaded and `reason` only for kUnusable. The caller may create a card for
// kMissing, so anything doubtful must come back as kUnusable.
Outcome read_card_file(const std::string &path, std::vector<u8> &image, std::string &reason) {
    namespace fs = std::filesystem;
    const fs::path p = os::path(path);
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // Tested before `ec`, because a missing file may also set the error code and would then count
    // as unusable.
    if (st.type() == fs::file_type::not_found) return Outcome::kMissing;
    if (ec) {
        reason = "it cannot be looked at (" + ec.message() + ")";
        return Outcome::kUnusable;
    }
    if (st.type() != fs::file_type::regular) {
        reason = "it is not a file (a folder card of another emulator?)";
        return Outcome::kUnusable;
    }
    const std::uintmax_t size = fs::file_size(p, ec);
    if (ec) {
        reason = "its size cannot be read (" + ec.message() + ")";
        return Outcome::kUnusable;
    }
    // An empty file holds no saves to protect, so it counts as missing and a new card may replace
    // it.
    if (size == 0) return Outcome::kMissing;
    if (size != kCardBytes) {
        reason = "it has " + std::to_string(size) + " bytes, a card file has " + std::to_string(kCardBytes) +
                 (size == 0x800000 ? " (a raw image without the spare ECC bytes?)" : "");
        return Outcome::kUnusable;
    }
    std::FILE *f = os::open(path, "rb");
    // Read into a separate buffer, so that a short read leaves the caller's image untouched.
    std::vector<u8> bytes(kCardBytes);
    const bool ok = f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) std::fclose(f);
    if (!ok) {
        reason = "it cannot be read (does another program have it open, or is it not allowed?)";
        return Outcome::kUnusable;
    }
    image = std::move(bytes);
    return Outcome::kLoaded;
}

// Does not follow links, so a link with a missing target still counts as existing. A failed lookup
// counts as not existing.
bool exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::symlink_status(os::path(path), ec).type() != std::filesystem::file_type::not_found && !ec;
}

// Writes the card if it changed; `other_thread` callers only try the lock.
void write_card(bool other_thread) {
    // A cheap test without the lock; the flag is tested again once the lock is held.
    if (!g_card.inserted || !g_card.dirty.load() || g_card.path.empty()) return;
    std::unique_lock<std::mutex> held(g_card.lock, std::defer_lock);
    if (other_thread) {
        if (!try_lock(held, kWriteTries)) {
            std::fprintf(stderr, "[mc] the card is busy, so %s is not written now; it keeps the card written last\n",
                         g_card.path.c_str());
            return;
        }
    } else {
        held.lock();
    }
    // Another thread may have written the card while this one waited for the lock. The exchange
    // lets just one of them do the write.
    if (!g_card.dirty.exchange(0)) return;
    g_card.idle_frames.store(0);
    if (os::replace_file(g_card.path, g_card.image.data(), g_card.image.size(), nullptr)) {
        std::fprintf(stderr, "[mc] card file written: %s\n", g_card.path.c_str());
        // The mutex is not recursive, so it is released before the callback, which could otherwise
        // deadlock by asking for the card image.
        held.unlock();
        if (g_options.on_card_written) g_options.on_card_written();
        return;
    }
    if (!g_card.write_failure_shown) {
        g_card.write_failure_shown = true;
        std::fprintf(stderr, "[mc] cannot write %s (the card stays in memory and is tried again)\n",
                     g_card.path.c_str());
    }
    // Marks the card as changed again. The idle count was set to zero above, so flush_cards tries
    // again after another 50 calls instead of at every vblank.
    g_card.dirty.store(1);
}

// PS2_TEST_CARD_DIRTY: "<frame>[,hold][,stop][,crash]" marks the card as changed at that frame.
struct TestHook {
    bool on = false;
    u64 frame = 0;
    bool hold = false, stop = false, crash = false;
};

// Parsed once, at first use. "120,hold,crash" gives frame 120 with hold and crash set; a value
// that does not begin with a digit leaves the hook off.
const TestHook &test_hook() {
    static const TestHook hook = [] {
        TestHook h;
        const std::string v = os::env("PS2_TEST_CARD_DIRTY");
        std::size_t digits = 0;
        while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
        if (digits == 0) return h;
        h.on = true;
        h.frame = std::strtoull(v.substr(0, digits).c_str(), nullptr, 10);
        h.hold = v.find(",hold") != std::string::npos;
        h.stop = v.find(",stop") != std::string::npos;
        h.crash = v.find(",crash") != std::string::npos;
        return h;
    }();
    return hook;
}

void run_test_hook() {
    const TestHook &hook = test_hook();
    if (!hook.on || !g_card.inserted) return;
    const u64 frame = frames_run();
    // Keeps the idle count from reaching its limit, so the change stays unwritten until an
    // explicit flush or a crash save.
    if (frame > hook.frame && hook.hold) g_card.idle_frames.store(0);
    if (frame != hook.frame) return;
    {
        // The lock's scope ends before the halt or the crash below; otherwise the crash save would
        // find the card locked.
        std::lock_guard<std::mutex> held(g_card.lock);
        char text[64];
        const int n = std::snprintf(text, sizeof text, "Aerie card flush test, frame %llu",
                                    static_cast<unsigned long long>(frame));
        // The copy includes the closing zero. Even a 20-digit frame number needs only 50 of the 64
        // bytes.
        std::memcpy(g_card.image.data() + kTestMarkAt, text, static_cast<std::size_t>(n) + 1);
        changed();
    }
    std::fprintf(stderr, "[mc] test: card marked as changed at frame %llu\n", static_cast<unsigned long long>(frame));
    if (hook.stop) halt("memory card test");
    if (hook.crash) crash::fault();
}

}  // namespace

// Puts the word before the extension: "cards/a.ps2" with "fresh" gives "cards/a.fresh.ps2".
std::string beside(const std::string &path, const char *word) {
    const std::filesystem::path p = os::path(path);
    const std::filesystem::path name = os::path(os::utf8(p.stem()) + "." + word + os::utf8(p.extension()));
    return os::utf8(p.parent_path() / name);
}

// Answers one command packet `r` with up to `m` bytes in `R`; false means the packet is not for a
// card here. Commands 0x21 to 0x23 set the position, and the data and erase commands work from it.
// The lock is held throughout, so a file write never sees a half-applied packet.
bool card_packet(const std::vector<u8> &r, u8 *R, std::size_t m, u32 index) {
    const std::size_t n = r.size();
    if (!g_card.inserted || n < 2 || r[0] != 0x81) return false;
    std::lock_guard<std::mutex> held(g_card.lock);
    const u8 cmd = r[1];
    if (trace_on()) {
        std::fprintf(stderr, "[mc] cmd %02X in %zu out %zu page %zu packet %u\n", cmd, n, m,
                     static_cast<std::size_t>(g_card.pos / kPage), index);
    }
    // Drops reply bytes that do not fit in `m`; the position and the checksum still advance as if
    // they had been sent.
    auto put = [&](std::size_t i, u8 v) {
        if (i < m) R[i] = v;
    };
    switch (cmd) {
        case 0x21:
        case 0x22:
        case 0x23: {
            // The page number is little-endian, and a packet too short to hold one selects page 0.
            // Page 5 gives position 2640.
            const u32 page = n < 6 ? 0 : r[2] | r[3] << 8 | r[4] << 16 | static_cast<u32>(r[5]) << 24;
            // A page past the card points at its end, where reads give 0xFF and writes change nothing.
            g_card.pos = page < kPages ? page * kPage : kCardBytes;
            // Reads and writes are counted here, once per selected page, because one page may take
            // several data packets. Erases are counted at 0x82, where they happen.
            if (cmd == 0x22) ++g_card.writes;
            if (cmd == 0x23) ++g_card.reads;
            if (trace_on()) {
                std::fprintf(stderr, "[mc] %s page %u (frame %llu)\n",
                             cmd == 0x21   ? "erase"
                             : cmd == 0x22 ? "write"
                                           : "read",
                             page, static_cast<unsigned long long>(frames_run()));
            }
            standard(R, m);
            break;
        }
        case 0x26: {
            const u8 spec[11] = {0x2B, 0x00, 0x02, 0x10, 0x00, 0x00, 0x40, 0x00, 0x00, 0x52, g_card.terminator};
            for (std::size_t i = 0; i < sizeof spec; ++i) put(2 + i, spec[i]);
            break;
        }
        case 0x27: {
            // The reply to a terminator change still ends with the old one. After 0x55, a packet
            // carrying 0x5A is answered with 0x55 at its end, and the next reply ends with 0x5A.
            const u8 old = g_card.terminator;
            if (n != 2) g_card.terminator = r[2];
            standard(R, m);
            if (m >= 1) R[m - 1] = old;
            break;
        }
        case 0x28:
            put(2, 0x2B);
            put(3, g_card.terminator);
            put(4, 0x55);
            break;
        case 0x42: {
            // The count comes from the packet, so the loop also stops at the packet's real end and
            // at the card's end.
            const std::size_t k = n == 2 ? 0 : r[2];
            for (std::size_t i = 3; i < k + 3; ++i) {
                if (i >= n || g_card.pos > kCardBytes - 1) break;
                g_card.image[g_card.pos++] = r[i];
            }
            changed();
            standard(R, m);
            // Clears the 0x2B that standard() put near the end. The two puts must follow: in a
            // 4-byte reply this is also byte 2, which has to end as 0x2B.
            if (m >= 2) R[m - 2] = 0x00;
            put(2, 0x2B);
            put(3, g_card.terminator);
            break;
        }
        case 0x43: {
            // Data starts at byte 4, followed by the XOR of the data and the terminator. For a
            // count of 128 the data fills bytes 4 to 131, the check is byte 132 and the terminator
            // byte 133.
            const std::size_t k = n == 2 ? 0 : r[2];
            put(2, 0x2B);
            put(3, g_card.terminator);
            u8 check = 0;
            for (std::size_t i = 4; i < k + 4; ++i) {
                const u8 byte = g_card.pos < kCardBytes ? g_card.image[g_card.pos++] : 0xFF;
                put(i, byte);
                check ^= byte;
            }
            put(k + 4, check);
            put(k + 5, g_card.terminator);
            break;
        }
        case 0x82: {
            ++g_card.erases;
            // Rounds down to the 16-page block holding the position: page 20 is at 10560, so the
            // erase starts at 8448, page 16. A position at the card's end erases nothing. The
            // position itself does not move.
            const u64 start = g_card.pos / kBlock * kBlock;
            if (start < kCardBytes) {
                const u64 length = std::min(kBlock, kCardBytes - start);
                std::memset(g_card.image.data() + start, 0xFF, length);
            }
            changed();
            standard(R, m);
            break;
        }
        default: standard(R, m); break;
    }
    return true;
}

// Chooses the file and loads the image but writes nothing: a new card gets its file only after its
// first change.
void open_card() {
    if (g_card.tried || g_options.memcard.empty()) return;
    std::lock_guard<std::mutex> held(g_card.lock);
    g_card.tried = 1;
    g_card.path = g_options.memcard;
    const std::string fresh = beside(g_card.path, "fresh");
    std::vector<u8> image;
    std::string reason;
    Outcome outcome = read_card_file(g_card.path, image, reason);
    if (outcome == Outcome::kUnusable) {
        std::fprintf(stderr, "[mc] warning: %s cannot be used as a memory card: %s.\n", g_card.path.c_str(),
                     reason.c_str());
        std::fprintf(stderr,
                     "[mc]          It is left exactly as it is. This run uses the card %s instead, so saves go "
                     "there.\n",
                     fresh.c_str());
        g_card.path = fresh;
        outcome = read_card_file(fresh, image, reason);
        if (outcome == Outcome::kUnusable) {
            std::fprintf(stderr,
                         "[mc] warning: %s cannot be used either: %s. No card is in slot 1; nothing is written.\n",
                         fresh.c_str(), reason.c_str());
            // With no path and `inserted` still 0, packets are refused and no write can start.
            g_card.path.clear();
            return;
        }
    } else if (exists(fresh)) {
        std::fprintf(stderr,
                     "[mc] note: there is also %s, a card made on a run when %s could not be used; its saves are "
                     "not on this card.\n",
                     fresh.c_str(), g_card.path.c_str());
    }
    // Derived from the path in use, so a run on the fresh card gets its own crash file.
    g_card.crash_path = beside(g_card.path, "crash");
    if (exists(g_card.crash_path)) {
        std::fprintf(stderr,
                     "[mc] note: %s holds the card as it was when the program crashed on an earlier run; %s is the "
                     "last card written normally.\n",
                     g_card.crash_path.c_str(), g_card.path.c_str());
    }
    const bool fresh_card = outcome == Outcome::kMissing;
    // A new card is filled with 0xFF, the same value an erase leaves.
    g_card.image = fresh_card ? std::vector<u8>(kCardBytes, 0xFF) : std::move(image);
    // Set only once the image has its full size, since card_packet then indexes it up to
    // kCardBytes.
    g_card.inserted = 1;
    std::fprintf(stderr, "[mc] card in slot 1: %s%s\n", g_card.path.c_str(), fresh_card ? " (new, unformatted)" : "");
}

// Returns to the state before open_card, which can then run again. Unwritten changes are dropped,
// so flush first if they matter.
void forget_card() {
    std::lock_guard<std::mutex> held(g_card.lock);
    g_card.inserted = g_card.tried = 0;
    g_card.path.clear();
    g_card.crash_path.clear();
    g_card.image.clear();
    g_card.pos = 0;
    g_card.terminator = 0x55;
    g_card.dirty.store(0);
    g_card.idle_frames.store(0);
    g_card.reads = g_card.writes = g_card.erases = g_card.reported = 0;
    g_card.write_failure_shown = false;
}

// Whoever holds this must not call functions here that take the lock themselves, such as
// card_image.
std::mutex &card_lock() { return g_card.lock; }

// Carries only the position and the terminator, not the image. Loading goes through local copies,
// so a rejected state leaves the card as it was.
void card_state(state::Stream &s) {
    std::lock_guard<std::mutex> held(g_card.lock);
    u64 pos = g_card.pos;
    u8 terminator = g_card.terminator;
    s.value(pos);
    s.value(terminator);
    if (s.writing) return;
    // Exactly kCardBytes is allowed: it is the position of a page past the end.
    if (pos > kCardBytes) throw std::runtime_error("state section sio2: the card position is past the card's end");
    g_card.pos = pos;
    g_card.terminator = terminator;
}

void flush_cards() {
    run_test_hook();
    if (!g_card.dirty.load()) return;
    // fetch_add returns the old count, hence the + 1: the fiftieth call since the last change does
    // the write.
    if (g_card.idle_frames.fetch_add(1) + 1 >= kIdleFramesBeforeWrite) write_card(false);
}

void flush_cards_now(bool other_thread) {
    write_card(other_thread);
    // The use counters are plain integers, so a call for another thread leaves them alone.
    if (other_thread) return;
    const u64 used = g_card.reads + g_card.writes + g_card.erases;
    if (used == g_card.reported) return;
    std::fprintf(stderr, "[mc] card use so far: %llu page reads, %llu page writes, %llu block erases\n",
                 static_cast<unsigned long long>(g_card.reads), static_cast<unsigned long long>(g_card.writes),
                 static_cast<unsigned long long>(g_card.erases));
    g_card.reported = used;
}

// Returns 0 when there is nothing to save, 1 when saved, 2 when the lock stayed busy and 3 when
// the write failed. The dirty flag stays set and the normal card file is not touched.
int save_card_after_crash(const char **out) {
    if (!g_card.inserted || !g_card.dirty.load() || g_card.crash_path.empty()) return 0;
    std::unique_lock<std::mutex> held(g_card.lock, std::defer_lock);
    if (!try_lock(held, kWriteTries)) return 2;
    if (!os::replace_file(g_card.crash_path, g_card.image.data(), g_card.image.size(), nullptr)) return 3;
    // Points into the card's own string, so it holds only until the path is changed or cleared.
    if (out != nullptr) *out = g_card.crash_path.c_str();
    return 1;
}

// Copies the image under the lock, so the copy is never taken in the middle of a packet. Without
// `wait` it gives up after kImageTries; on false `out` is unchanged.
bool card_image(std::vector<u8> &out, bool wait) {
    if (!g_card.inserted) return false;
    std::unique_lock<std::mutex> held(g_card.lock, std::defer_lock);
    if (wait)
        held.lock();
    else if (!try_lock(held, kImageTries))
        return false;
    out = g_card.image;
    return true;
}

}  // namespace ps2::iop::sio2

namespace ps2 {

void flush_memory_card(bool other_thread) { iop::sio2::flush_cards_now(other_thread); }

int save_memory_card_after_crash(const char **out) { return iop::sio2::save_card_after_crash(out); }

bool memory_card_image(std::vector<u8> &out, bool wait) { return iop::sio2::card_image(out, wait); }

}  // namespace ps2
