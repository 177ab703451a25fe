// The memory card in slot 1: its protocol through the SIO2 port, and its file on temporary files:
// new and refused cards, siblings, the timed and the exit writes, failures, the crash copy and the
// lock held by another thread.
#include "memory_card.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iop/hw.hpp"
#include "options.hpp"
#include "pad_port.hpp"
#include "sio2.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace {

using namespace ps2;
using namespace ps2::iop;
using Bytes = std::vector<u8>;
using test_pads::hex;
namespace fs = std::filesystem;

// 0x840000 is 8650752 bytes, which is 0x4000 pages of 528 bytes. Page numbers therefore run from 0
// to 0x3FFF.
constexpr std::size_t kCardBytes = 0x840000;
// A page as stored in the file: 512 data bytes and 16 spare ones.
constexpr std::size_t kPage = 528;

// A file that is missing or has no size gives an empty vector, and a short read is cut to the
// bytes that really arrived, so comparisons never see made-up zeros.
Bytes read_file(const fs::path &p) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    if (ec) return {};
    Bytes out(size);
    std::ifstream in(p, std::ios::binary);
    in.read(reinterpret_cast<char *>(out.data()), static_cast<std::streamsize>(size));
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

void write_file(const fs::path &p, const Bytes &bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The card as it is in memory, which may be newer than its file. Without a card in the slot the
// expectation fails.
Bytes image() {
    Bytes out;
    EXPECT_TRUE(memory_card_image(out, true));
    return out;
}

// Lowest byte first, as the card takes page numbers: 0x3FF8 becomes F8 3F 00 00.
Bytes le32(u32 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16), static_cast<u8>(v >> 24)};
}

// m is the length of the reply and need not match the request: a smaller m cuts the reply short,
// and a larger one is filled up with FF.
Bytes card(const Bytes &request, unsigned m) { return test_pads::packet(2, request, m); }

// Points the card at a page with 0x21, 0x22 or 0x23.
void seek(u8 cmd, u32 page) {
    Bytes r = {0x81, cmd};
    const Bytes p = le32(page);
    r.insert(r.end(), p.begin(), p.end());
    // The byte after the page number is 00 for every page, so the card must accept a seek whatever
    // this byte holds.
    r.push_back(0x00);
    card(r, 9);
}

// Writes a page as a driver does: 0x22, then 0x42 in pieces of 128 bytes (the last one 16).
void write_page(u32 page, const Bytes &data) {
    seek(0x22, page);
    // A 528-byte page takes four pieces of 128 and one of 16. The card moves on by itself after
    // each piece, so one seek is enough.
    for (std::size_t at = 0; at < data.size(); at += 128) {
        const std::size_t k = std::min<std::size_t>(128, data.size() - at);
        Bytes r = {0x81, 0x42, static_cast<u8>(k)};
        r.insert(r.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                 data.begin() + static_cast<std::ptrdiff_t>(at + k));
        r.push_back(0x00);  // check byte, not checked
        r.push_back(0x00);
        // The reply is as long as the request, k + 5 bytes. Its third byte acknowledges the
        // command and the one before the terminator is 00.
        const Bytes reply = card(r, static_cast<unsigned>(r.size()));
        EXPECT_EQ(reply[2], 0x2B);
        EXPECT_EQ(reply[reply.size() - 2], 0x00);
    }
}

// Reads a page back with 0x23 and 0x43 in pieces of 128, checking each piece's XOR byte.
Bytes read_page(u32 page, std::size_t size = kPage) {
    seek(0x23, page);
    Bytes data;
    for (std::size_t at = 0; at < size; at += 128) {
        const std::size_t k = std::min<std::size_t>(128, size - at);
        Bytes r = {0x81, 0x43, static_cast<u8>(k)};
        // A read needs k + 6 bytes: four before the data, k of data, the XOR byte at k + 4 and the
        // terminator at k + 5.
        r.resize(k + 6, 0x00);
        const Bytes reply = card(r, static_cast<unsigned>(k + 6));
        u8 x = 0;
        for (std::size_t i = 0; i < k; ++i) x ^= reply[4 + i];
        EXPECT_EQ(reply[2], 0x2B);
        EXPECT_EQ(reply[k + 4], x) << "page " << page << " piece at " << at;
        data.insert(data.end(), reply.begin() + 4, reply.begin() + 4 + static_cast<std::ptrdiff_t>(k));
    }
    return data;
}

// Bytes rise by 7 modulo 256, so neighbouring pieces of 128 differ and different seeds give
// different pages. The sequence repeats after 256 bytes.
Bytes pattern(u8 seed, std::size_t size = kPage) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<u8>(seed + i * 7);
    return out;
}

// Gives each test an empty folder, reset hardware and a frame count of 0. open and vblanks return
// what was printed, so tests can compare whole messages and also prove silence.
struct CardTest : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestrel-card-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        hw::reset();
        // The delayed write counts frames and the trace prints them, so each test has to begin at
        // 0.
        g_frames = 0;
    }
    void TearDown() override {
        g_options.memcard.clear();
        // A test's callback may hold a reference to a local variable that is gone by now, so it
        // must not outlive the test.
        g_options.on_card_written = nullptr;
        // With an error code the removal cannot throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Opens the card at `path` as a new run's first IOP reset does; what it printed.
    std::string open(const fs::path &path) {
        g_options.memcard = path.string();
        // A reset keeps a card that is already open. Without forgetting it first, the new path
        // would not be looked at.
        sio2::forget_card();
        ::testing::internal::CaptureStderr();
        sio2::reset();
        return ::testing::internal::GetCapturedStderr();
    }

    // Runs vblanks' card flushes; what they printed.
    std::string vblanks(int count) {
        ::testing::internal::CaptureStderr();
        for (int i = 0; i < count; ++i) {
            // The frame advances before the flush, so the first call in a fresh test flushes at
            // frame 1.
            ++g_frames;
            sio2::flush_cards();
        }
        return ::testing::internal::GetCapturedStderr();
    }
};

using CardProtocol = CardTest;
using CardFile = CardTest;

TEST_F(CardProtocol, RepliesOfTheCommandsWithoutData) {
    open(dir / "card.ps2");
    struct Row {
        const char *request;
        unsigned m;
        const char *reply;
    };
    // The rows share one card and their order matters: the terminator starts as 55, the second row
    // sets it to 5A, and later rows depend on that. In the 26 replies, 52 is the XOR of the eight
    // bytes before it: 02 ^ 10 ^ 40.
    const Row rows[] = {
        {"81 26 00 00 00 00 00 00 00 00 00 00 00", 13, "FF FF 2B 00 02 10 00 00 40 00 00 52 55"},
        {"81 27 5A 00 00", 5, "FF FF 00 2B 55"},  // the old terminator closes the reply
        {"81 26 00 00 00 00 00 00 00 00 00 00 00", 13, "FF FF 2B 00 02 10 00 00 40 00 00 52 5A"},
        {"81 28 00 00 00", 5, "FF FF 2B 5A 55"},
        {"81 27", 4, "FF FF 2B 5A"},  // no byte: the terminator stays
        {"81 11 00 00 00 00", 6, "FF FF 00 00 2B 5A"},
        {"81 21 00 00 00 00 00", 9, "FF FF 00 00 00 00 00 2B 5A"},
        {"81 21", 2, "2B 5A"},
        {"81 26", 16, "FF FF 2B 00 02 10 00 00 40 00 00 52 5A FF FF FF"},
    };
    for (const Row &r : rows) EXPECT_EQ(card(hex(r.request), r.m), hex(r.reply)) << r.request;

    // Not a card command, or too short: no device.
    for (const char *r : {"01 26 00 00", "81"}) {
        EXPECT_EQ(card(hex(r), 4), Bytes(4, 0xFF)) << r;
        EXPECT_EQ(sio2::read(0x1F80826C), 0x1100u | 0xC000u | 0x10000u) << r;
    }
}

TEST_F(CardProtocol, PagesAreWrittenReadBackAndErased) {
    open(dir / "card.ps2");
    // Pages 0x3FF0 and 0x3FFF are the first and last of the block erased below, and 0x3FEF is the
    // page just before it. Page 7 lies far away from them.
    write_page(7, pattern(1));
    write_page(0x3FF0, pattern(2));
    write_page(0x3FFF, pattern(3));
    write_page(0x3FEF, pattern(4));
    EXPECT_EQ(read_page(7), pattern(1));
    EXPECT_EQ(read_page(0x3FFF), pattern(3));
    const Bytes whole = image();
    const Bytes first = pattern(1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin() + 7 * kPage));
    // The last byte of page 6 and the first byte of page 8 are still blank, so the write stayed
    // within its page.
    EXPECT_EQ(whole[6 * kPage + kPage - 1], 0xFF);
    EXPECT_EQ(whole[8 * kPage], 0xFF);

    // A read of 128 bytes: data at R[4..131], XOR at R[132], terminator at R[133].
    seek(0x23, 7);
    Bytes r = {0x81, 0x43, 128};
    // 128 data bytes and six others make the 134 bytes of a full reply.
    r.resize(134, 0);
    const Bytes reply = card(r, 134);
    u8 x = 0;
    for (int i = 0; i < 128; ++i) x ^= first[i];
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 132, first.begin()));
    EXPECT_EQ(reply[132], x);
    EXPECT_EQ(reply[133], 0x55);
    // A reply too short to hold the data still consumes it.
    card(r, 6);
    // The full read took bytes 0 to 127 and the short one 128 to 255, so this one starts at 256,
    // where the pattern holds 0x01. Had the short read not advanced, the byte would be that of
    // 128, 0x81.
    EXPECT_EQ(card(r, 6)[4], pattern(1)[256]);

    // Erase after 0x21 of page 0x3FF8: pages 0x3FF0-0x3FFF, and nothing before them.
    seek(0x21, 0x3FF8);
    EXPECT_EQ(card(hex("81 82 00 00"), 4), hex("FF FF 2B 55"));
    const Bytes erased = image();
    for (std::size_t i = 0x3FF0 * kPage; i < kCardBytes; ++i) ASSERT_EQ(erased[i], 0xFF) << i;
    EXPECT_EQ(read_page(0x3FEF), pattern(4));

    ::testing::internal::CaptureStderr();
    flush_memory_card(false);
    flush_memory_card(false);
    const std::string out = ::testing::internal::GetCapturedStderr();
    // The reads are pages 7 and 0x3FFF, page 7 again in pieces, and 0x3FEF. The pieces of one page
    // count as one read.
    EXPECT_NE(out.find("[mc] card use so far: 4 page reads, 4 page writes, 1 block erases\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("card use so far", out.find("card use so far") + 1), std::string::npos) << "once per change";
}

TEST_F(CardProtocol, PagesPastTheCardReadFFAndChangeNothing) {
    ::setenv("PS2_TRACE_MC", "1", 1);
    open(dir / "card.ps2");
    write_page(0x3FFF, pattern(9));
    const Bytes before = image();
    // The first page number past the end, and the largest one that fits in the request.
    for (u32 page : {0x4000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(read_page(page, 128), Bytes(128, 0xFF)) << page;
        ::testing::internal::CaptureStderr();
        // The helper still expects the normal replies, so such a write is acknowledged like any
        // other although its data is dropped.
        write_page(page, pattern(5));
        seek(0x21, page);
        card(hex("81 82"), 4);
        const std::string trace = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(trace.find("[mc] write page " + std::to_string(page) + " (frame 0)\n"), std::string::npos) << trace;
        EXPECT_NE(trace.find("[mc] erase page " + std::to_string(page) + " (frame 0)\n"), std::string::npos) << trace;
        // 133 is a piece of 128 plus five bytes. The command line gives page 16384, which is
        // 0x4000, for both page numbers, while the write and erase lines give the number that was
        // asked for.
        EXPECT_NE(trace.find("[mc] cmd 42 in 133 out 133 page 16384 packet 0\n"), std::string::npos) << trace;
        EXPECT_TRUE(image() == before) << "page " << page;
    }
}

TEST_F(CardFile, MissingOrEmptyFilesGiveANewCard) {
    struct Row {
        const char *what;
        bool make_empty;
    };
    for (const Row r : {Row{"missing", false}, Row{"empty", true}}) {
        const fs::path path = dir / (std::string(r.what) + ".ps2");
        if (r.make_empty) write_file(path, {});
        EXPECT_EQ(open(path), "[mc] card in slot 1: " + path.string() + " (new, unformatted)\n") << r.what;
        EXPECT_EQ(image(), Bytes(kCardBytes, 0xFF)) << r.what;
        // Nothing is written for a card nobody changed.
        EXPECT_EQ(vblanks(60), "");
        flush_memory_card(false);
        // The empty file was there before and the missing one was not; neither the timed nor the
        // exit flush may change that.
        EXPECT_EQ(fs::exists(path), r.make_empty) << r.what;
    }
}

TEST_F(CardFile, UnusableFilesAreLeftExactlyAsTheyAre) {
    struct Row {
        const char *what;
        std::string reason;
    };
    // The raw size is 0x4000 pages of 512 bytes, a full card without its spare bytes, and gets a
    // hint of its own. The fifo checks that the file's type is looked at first, since an ordinary
    // open for reading would wait for a writer.
    const Row rows[] = {
        {"raw", "it has 8388608 bytes, a card file has 8650752 (a raw image without the spare ECC bytes?)"},
        {"short", "it has 100 bytes, a card file has 8650752"},
        {"folder", "it is not a file (a folder card of another emulator?)"},
        {"fifo", "it is not a file (a folder card of another emulator?)"},
    };
    for (const Row &r : rows) {
        const fs::path path = dir / (std::string(r.what) + ".ps2");
        const fs::path fresh = dir / (std::string(r.what) + ".fresh.ps2");
        const Bytes old = pattern(3, std::string(r.what) == "raw" ? 0x800000 : 100);
        if (std::string(r.what) == "folder")
            fs::create_directory(path);
        else if (std::string(r.what) == "fifo")
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        else
            write_file(path, old);
        // Taken before the card is opened, so the comparison at the end covers both opening and
        // writing.
        const auto stamp = fs::last_write_time(path);

        const std::string said = open(path);
        EXPECT_EQ(said, "[mc] warning: " + path.string() + " cannot be used as a memory card: " + r.reason +
                            ".\n[mc]          It is left exactly as it is. This run uses the card " + fresh.string() +
                            " instead, so saves go there.\n[mc] card in slot 1: " + fresh.string() +
                            " (new, unformatted)\n")
            << r.what;

        // A run that changes the card writes the fresh sibling, never the refused file.
        write_page(1, pattern(8));
        // The change was made at the current frame, so the fiftieth vblank is the first that
        // writes it.
        EXPECT_NE(vblanks(50).find("[mc] card file written: " + fresh.string()), std::string::npos) << r.what;
        EXPECT_EQ(read_file(fresh).size(), kCardBytes) << r.what;
        // Only the two regular files have contents to compare; for the folder and the fifo the
        // time stamp has to do.
        if (fs::is_regular_file(path)) EXPECT_EQ(read_file(path), old) << r.what;
        EXPECT_EQ(fs::last_write_time(path), stamp) << r.what;
        // A card is written through a file with .tmp added to its name. None may appear beside the
        // refused file.
        EXPECT_FALSE(fs::exists(path.string() + ".tmp")) << r.what;
    }
}

TEST_F(CardFile, WithTheFreshSiblingUnusableTooThereIsNoCard) {
    const fs::path path = dir / "card.ps2";
    // Both choices are blocked, the card itself by its size and its sibling by being a folder.
    write_file(path, pattern(1, 0x800000));
    fs::create_directory(dir / "card.fresh.ps2");
    const std::string said = open(path);
    EXPECT_NE(said.find("[mc] warning: " + (dir / "card.fresh.ps2").string() +
                        " cannot be used either: it is not a file (a folder card of another emulator?). No card is in "
                        "slot 1; nothing is written.\n"),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("card in slot 1:"), std::string::npos);
    Bytes out;
    EXPECT_FALSE(memory_card_image(out, true));
    EXPECT_EQ(card(hex("81 26"), 4), Bytes(4, 0xFF));
    // The timed write, the exit write and the crash copy are each tried, and each has to cope with
    // an empty slot.
    vblanks(60);
    flush_memory_card(false);
    EXPECT_EQ(save_memory_card_after_crash(nullptr), 0);
    // The two entries are the refused card and the folder made above.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2) << "no file was made";
}

TEST_F(CardFile, SiblingsAndTheirNotes) {
    struct Row {
        const char *path;
        const char *word;
        const char *sibling;
    };
    // The word goes in front of the last extension only, so card.x.ps2 becomes card.x.crash.ps2. A
    // name without an extension gets it at the end.
    const Row rows[] = {
        {"saves/card.ps2", "fresh", "saves/card.fresh.ps2"},
        {"saves/card.ps2", "crash", "saves/card.crash.ps2"},
        {"card", "fresh", "card.fresh"},
        {"/a.b/card.x.ps2", "crash", "/a.b/card.x.crash.ps2"},
    };
    for (const Row &r : rows) EXPECT_EQ(sio2::beside(r.path, r.word), r.sibling) << r.path;

    const fs::path path = dir / "card.ps2";
    write_file(path, pattern(4, kCardBytes));
    // Empty files are enough here, because the notes depend only on the siblings being there.
    write_file(dir / "card.fresh.ps2", {});
    write_file(dir / "card.crash.ps2", {});
    EXPECT_EQ(open(path), "[mc] note: there is also " + (dir / "card.fresh.ps2").string() +
                              ", a card made on a run when " + path.string() +
                              " could not be used; its saves are not on this card.\n"
                              "[mc] note: " +
                              (dir / "card.crash.ps2").string() +
                              " holds the card as it was when the program crashed on an earlier run; " + path.string() +
                              " is the last card written normally.\n[mc] card in slot 1: " + path.string() + "\n");
    EXPECT_EQ(image(), pattern(4, kCardBytes));
    // The crash sibling is never read, nor the fresh one.
    EXPECT_EQ(read_file(dir / "card.crash.ps2").size(), 0u);

    // A later IOP reset keeps the card.
    ::testing::internal::CaptureStderr();
    // Without forget_card this is a reset in the middle of a run: no file is opened and no note is
    // repeated.
    sio2::reset();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(CardFile, WrittenFiftyVblanksAfterTheLastChange) {
    const fs::path path = dir / "card.ps2";
    open(path);
    int written = 0;
    g_options.on_card_written = [&written] { ++written; };
    write_page(2, pattern(1));
    EXPECT_EQ(vblanks(30), "");
    // The first change was due at frame 50. This one, at frame 30, moves the write to frame 80, so
    // the next 49 vblanks end at 79 with no file yet.
    write_page(3, pattern(2));  // a second change 30 vblanks later moves the write
    EXPECT_EQ(vblanks(49), "");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(vblanks(1), "[mc] card file written: " + path.string() + "\n");
    EXPECT_EQ(written, 1);
    // The file holds both pages, since a write always takes the whole card as it is in memory.
    EXPECT_EQ(read_file(path), image());
    EXPECT_EQ(vblanks(100), "") << "written once";
    // A change at the end of the run is written by the exit path.
    write_page(4, pattern(3));
    ::testing::internal::CaptureStderr();
    // The exit path does not wait for fifty vblanks, and it runs the callback as the timed write
    // does.
    flush_memory_card(false);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[mc] card file written: "), std::string::npos);
    EXPECT_EQ(read_file(path), image());
    EXPECT_EQ(written, 2);
}

TEST_F(CardFile, AFailedWriteIsReportedOnceAndRetried) {
    const fs::path path = dir / "card.ps2";
    write_file(path, pattern(6, kCardBytes));
    open(path);
    fs::create_directory(dir / "card.ps2.tmp");  // the replace cannot write its temporary file
    write_page(2, pattern(1));
    // The first attempt falls at frame 50 and fails. The change stays pending, so it is not lost.
    EXPECT_EQ(vblanks(50), "[mc] cannot write " + path.string() + " (the card stays in memory and is tried again)\n");
    EXPECT_EQ(vblanks(50), "") << "said once, tried again";
    // The new bytes go to the temporary file first and replace the card only when complete, so a
    // failure leaves the old contents whole.
    EXPECT_EQ(read_file(path), pattern(6, kCardBytes)) << "the old card is untouched";
    fs::remove(dir / "card.ps2.tmp");
    // With the folder gone, a retry within the next fifty vblanks succeeds without any new change
    // to the card.
    EXPECT_EQ(vblanks(50), "[mc] card file written: " + path.string() + "\n");
    EXPECT_EQ(read_file(path), image());
}

TEST_F(CardFile, TheCrashCopyGoesToItsSibling) {
    const fs::path path = dir / "card.ps2";
    open(path);
    const char *out = nullptr;
    // The results seen in these tests are 0 for nothing to save, 1 for a copy written, 2 for a
    // lock held elsewhere and 3 for a copy that could not be written.
    EXPECT_EQ(save_memory_card_after_crash(&out), 0) << "not changed";
    write_page(2, pattern(1));
    EXPECT_EQ(save_memory_card_after_crash(&out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string(out), (dir / "card.crash.ps2").string());
    EXPECT_EQ(read_file(dir / "card.crash.ps2"), image());
    // The crash copy must not touch the normal card file, which here does not even exist yet.
    EXPECT_FALSE(fs::exists(path));
    // The card stays changed: the next flush still writes the card file.
    EXPECT_EQ(vblanks(50), "[mc] card file written: " + path.string() + "\n");
    // A folder with the temporary file's name blocks the copy, the same trick as for the normal
    // write.
    fs::create_directory(dir / "card.crash.ps2.tmp");
    write_page(3, pattern(2));
    EXPECT_EQ(save_memory_card_after_crash(&out), 3);
}

TEST_F(CardFile, ALockHeldElsewhereGivesUp) {
    const fs::path path = dir / "card.ps2";
    open(path);
    write_page(2, pattern(1));
    std::atomic<bool> holding{false}, release{false};
    // The lock must be held by another thread, because trying a std::mutex that the same thread
    // already owns is undefined. The two flags make sure the lock is taken before the checks start
    // and kept until they are done.
    std::thread holder([&] {
        std::lock_guard<std::mutex> held(sio2::card_lock());
        holding = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::testing::internal::CaptureStderr();
    // With true the flush gives up on a busy lock and says so instead of waiting, and the change
    // stays pending.
    flush_memory_card(true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[mc] the card is busy, so " + path.string() + " is not written now; it keeps the card written last\n");
    EXPECT_EQ(save_memory_card_after_crash(nullptr), 2);
    Bytes out;
    EXPECT_FALSE(memory_card_image(out, false));
    // Has to come before join, since the holder loops until it sees this flag.
    release = true;
    holder.join();
    EXPECT_TRUE(memory_card_image(out, false));
    // Still changed: the exit flush writes it.
    ::testing::internal::CaptureStderr();
    flush_memory_card(false);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("[mc] card file written: " + path.string()),
              std::string::npos);
}

TEST_F(CardFile, TestHookMarksTheCardAndStopsTheRun) {
    ::setenv("PS2_TEST_CARD_DIRTY", "60,stop", 1);
    const fs::path path = dir / "card.ps2";
    open(path);
    // The hook acts at frame 60, so 59 vblanks must pass without a word.
    EXPECT_EQ(vblanks(59), "");
    ::testing::internal::CaptureStderr();
    ++g_frames;
    sio2::flush_cards();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("[mc] test: card marked as changed at frame 60\n"), std::string::npos) << said;
    EXPECT_TRUE(halted());
    EXPECT_EQ(halt_reason(), "memory card test");
    ::testing::internal::CaptureStderr();
    // The run was halted in the same frame that marked the card, so the fifty vblanks never pass
    // and only the exit flush can write the change.
    flush_memory_card(false);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[mc] card file written: " + path.string() + "\n");
    const Bytes written = read_file(path);
    ASSERT_EQ(written.size(), kCardBytes);
    const std::string mark = "Aerie card flush test, frame 60";
    // The mark is at the start of page 4000, byte 2112000 of the file. The string is read up to
    // the first zero byte, so equality also proves that a zero follows the mark.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(written.data()) + 4000 * kPage), mark);
}

}  // namespace
