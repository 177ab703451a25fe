// The log tee: the file's name, rotation and size limit, the line store behind the two line
// providers, the flush marker, and what happens after stop. Standard error is pointed at a file
// first, which stands for the console the process had.
#include "log_tee.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace tee = ps2::log_tee;

// A fixed start time makes the log's file name predictable, here kestrel_2025-03-01_18-04-59.log.
const std::string kTime = "2025-03-01_18-04-59";
constexpr std::string_view kMarker = tee::MarkerScanner::kMarker;

// A missing file reads as an empty string, so a search in it finds nothing instead of failing.
std::string read_file(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works in its own folder, named after the process and the test, with descriptor 2
// pointing at console.txt there. The tee therefore takes that file for the console, and a test can
// compare both outputs byte for byte.
class LogTee : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("kestrel-logtee-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        console = dir / "console.txt";
        const int fd = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The real standard error has to be duplicated before dup2 replaces it, or TearDown would
        // have nothing to put back.
        kept = ::dup(2);
        ::dup2(fd, 2);
        ::close(fd);
    }
    void TearDown() override {
        // The tee works on descriptor 2 itself, so it is stopped before the real standard error
        // goes back there. The folder is removed last, when neither the tee nor descriptor 2 uses
        // a file in it.
        tee::stop();
        ::dup2(kept, 2);
        ::close(kept);
        fs::remove_all(dir);
    }

    // Starts in dir/logs with the test's start time.
    void start(tee::Settings settings = {}) {
        // Only an empty time is filled in, so a test that passes its own settings keeps them.
        if (settings.time_text.empty()) settings.time_text = kTime;
        ASSERT_TRUE(tee::start((dir / "logs").string(), settings));
    }

    static void print(std::string_view text) {
        // write may take only part of the text, so the loop drops what was taken and goes on with
        // the rest. It uses the raw descriptor because that is what SetUp redirects, and stdio
        // buffering stays out of the way.
        while (!text.empty()) {
            const ssize_t n = ::write(2, text.data(), text.size());
            ASSERT_GT(n, 0);
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // The first line the tee puts out once its file is open. It contains the path, so it can only
    // be built after start; the path is still there after stop.
    std::string log_line() const { return "[log] this log is also written to " + tee::path() + "\n"; }

    fs::path dir;
    fs::path console;
    int kept = -1;
};

TEST_F(LogTee, CopiesToTheConsoleAndTheFileUntilStopped) {
    start();
    EXPECT_TRUE(tee::running());
    EXPECT_EQ(tee::path(), (dir / "logs" / ("kestrel_" + kTime + ".log")).string());
    const std::string first = log_line();
    print("[ee] one\n[ee] two\n");
    tee::stop();
    EXPECT_FALSE(tee::running());
    // Descriptor 2 leads straight to the console again after stop, so this line may appear in
    // console.txt only.
    print("[ee] after\n");

    EXPECT_EQ(read_file(dir / "logs" / ("kestrel_" + kTime + ".log")), first + "[ee] one\n[ee] two\n");
    EXPECT_EQ(read_file(console), first + "[ee] one\n[ee] two\n[ee] after\n");
    // The store keeps what it had and learns nothing more.
    EXPECT_EQ(tee::tail(10), first + "[ee] one\n[ee] two\n");
}

TEST_F(LogTee, KeepsTheNineNewestOldFiles) {
    fs::create_directories(dir / "logs");
    std::vector<std::string> old;
    // Twelve names whose last field runs from 00 to 11, so that sorting by name is also sorting by
    // age.
    for (int i = 0; i < 12; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "kestrel_2020-01-01_00-00-%02d.log", i);
        old.push_back(name);
        std::ofstream(dir / "logs" / name) << "old\n";
    }
    // Neither name has the full shape of a log file's name, though the first shares the prefix.
    // Rotation has to leave both alone.
    for (const char *other : {"kestrel_notes.txt", "other.log"}) std::ofstream(dir / "logs" / other) << "x";
    start();

    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(dir / "logs")) left.insert(e.path().filename().string());
    // Files 00, 01 and 02 go and 03 to 11 stay: nine old ones, which with the new log makes ten.
    std::set<std::string> expected(old.begin() + 3, old.end());
    expected.insert({"kestrel_notes.txt", "other.log", "kestrel_" + kTime + ".log"});
    EXPECT_EQ(left, expected);
}

TEST_F(LogTee, ASecondStartInTheSameSecondAddsACounter) {
    start();
    print("first run\n");
    tee::stop();
    // The same time text is used again, so the plain name is taken and the second run must get _2
    // instead of overwriting or extending the first file.
    start();
    print("second run\n");
    EXPECT_EQ(tee::path(), (dir / "logs" / ("kestrel_" + kTime + "_2.log")).string());
    tee::stop();
    EXPECT_EQ(read_file(dir / "logs" / ("kestrel_" + kTime + ".log")).find("second run"), std::string::npos);
    EXPECT_NE(read_file(dir / "logs" / ("kestrel_" + kTime + "_2.log")).find("second run"), std::string::npos);
}

TEST_F(LogTee, FallsBackToTheTemporaryFolderThenToNoFile) {
    // A folder below a regular file can never be made.
    std::ofstream(dir / "file") << "x";
    const std::string blocked = (dir / "file" / "logs").string();
    fs::create_directories(dir / "tmp");
    const struct {
        fs::path temp;
        std::string says;
    } cases[] = {
        {dir / "tmp", "[log] " + blocked + " cannot be written to; this log is written to " +
                          (dir / "tmp" / "kestrel-logs" / ("kestrel_" + kTime + ".log")).string() + " instead\n"},
        {dir / "file", "[log] no log file could be made in " + blocked +
                           " or in the temporary folder: this log is not written to disk\n"},
    };
    // The first case has a usable temporary folder, the second points TMPDIR at a regular file, so
    // no place is left. Start succeeds in both, and the line store works even without a file.
    for (const auto &c : cases) {
        setenv("TMPDIR", c.temp.c_str(), 1);
        ASSERT_TRUE(tee::start(blocked, tee::Settings{kTime}));
        print("[ee] still kept\n");
        tee::stop();
        // The last two lines are the message about the file and the line just printed, so this
        // also proves the order in which they were stored.
        EXPECT_EQ(tee::tail(2), c.says + "[ee] still kept\n");
    }
    EXPECT_NE(read_file(dir / "tmp" / "kestrel-logs" / ("kestrel_" + kTime + ".log")).find("[ee] still kept"),
              std::string::npos);
}

TEST_F(LogTee, TheFileStopsAtItsLimitWithOneClosingNote) {
    // The limit is lowered to 10000 bytes and each line is 1000 bytes long, so 30 lines pass it
    // about three times over.
    start(tee::Settings{kTime, 10000});
    const std::string line = std::string(999, 'x') + "\n";
    for (int i = 0; i < 30; ++i) print(line);
    tee::stop();

    // The note's wording is fixed: it says 64 MB whatever limit the settings give.
    const std::string note = "\n[log] this file reached 64 MB and stops here\n";
    const std::string file = read_file(dir / "logs" / ("kestrel_" + kTime + ".log"));
    // The file may overrun the limit, but by less than 8192 bytes, before the note is added.
    ASSERT_GE(file.size(), 10000u + note.size());
    EXPECT_LT(file.size(), 10000u + 8192u + note.size());
    EXPECT_TRUE(file.ends_with(note));
    // The first place the note is found is also the very end of the file, so it was written
    // exactly once.
    EXPECT_EQ(file.find(note), file.size() - note.size());
    // The console and the store go on.
    EXPECT_EQ(read_file(console).size(), log_line().size() + 30 * line.size());
    EXPECT_EQ(tee::tail(1), line);
}

TEST_F(LogTee, ALongLineIsStoredCutAndWrittenWhole) {
    start();
    print(std::string(5000, 'y') + "\n");
    tee::stop();
    // The store cuts the 5000 characters to 4000 and still ends the line with a newline.
    EXPECT_EQ(tee::tail(1), std::string(4000, 'y') + "\n");
    EXPECT_NE(read_file(dir / "logs" / ("kestrel_" + kTime + ".log")).find(std::string(5000, 'y') + "\n"),
              std::string::npos);
}

TEST_F(LogTee, TheLineProvidersAnswerFromTheStore) {
    start();
    const std::string first = log_line();
    std::string lines;
    for (int i = 1; i <= 50; ++i) {
        // A carriage return before the newline is not part of the stored line.
        print("[ee] line " + std::to_string(i) + "\r\n");
        lines += "[ee] line " + std::to_string(i) + "\n";
    }
    print("[ee] unfinished");
    tee::stop();
    // There are 51 complete lines, the log line and the fifty printed here. The text without a
    // newline is not counted as a line.
    EXPECT_EQ(tee::tail(300), first + lines + "[ee] unfinished");
    EXPECT_EQ(tee::tail(2), "[ee] line 49\n[ee] line 50\n[ee] unfinished");
    // The count covers complete lines only and the unfinished text is added to whatever it
    // selects, so even a count of 0 returns that text. head leaves it out.
    EXPECT_EQ(tee::tail(0), "[ee] unfinished");
    EXPECT_EQ(tee::head(2), first + "[ee] line 1\n");
    EXPECT_EQ(tee::head(1000), first + lines);
}

TEST_F(LogTee, TheStoreKeepsTheFirstHundredAndTheLastSixHundredLines) {
    start();
    std::string all = log_line();
    for (int i = 1; i <= 700; ++i) {
        const std::string line = std::to_string(i) + "\n";
        print(line);
        all += line;
    }
    tee::stop();
    const auto lines_of = [](const std::string &text) {
        std::vector<std::string> out;
        // Splits at newlines; text after the last newline would be dropped, but each line here
        // ends with one.
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
            out.push_back(text.substr(at, end - at));
        }
        return out;
    };
    const std::vector<std::string> every = lines_of(all);
    EXPECT_EQ(lines_of(tee::head(1000)), std::vector<std::string>(every.begin(), every.begin() + 100));
    EXPECT_EQ(lines_of(tee::tail(1000)), std::vector<std::string>(every.end() - 600, every.end()));
}

TEST_F(LogTee, MarkersNeverReachTheFileAndStrayBytesPass) {
    start();
    const std::string first = log_line();
    // The literal is split after \x1E because the b that follows is a hexadecimal digit and would
    // be read as part of the escape. The pieces cover a lone start byte, a wrong ending and two
    // start bytes in a row.
    const std::string stray =
        "a\x1E"
        "b\n\x1E<kestrel-log-flush>x\n\x1E\x1E\n";
    print(stray);
    print("c" + std::string(kMarker) + "d\n");
    tee::stop();
    const std::string expected = first + stray + "cd\n";
    EXPECT_EQ(read_file(dir / "logs" / ("kestrel_" + kTime + ".log")), expected);
    EXPECT_EQ(read_file(console), expected);
}

// Runs the scanner over `parts` and writes markers as "|M|".
std::string scan(const std::vector<std::string> &parts) {
    tee::MarkerScanner scanner;
    std::string out;
    const auto piece = [&out](std::string_view p) { out.append(p); };
    for (const std::string &p : parts) scanner.feed(p, piece, [&out] { out += "|M|"; });
    // Bytes held back as a possible marker come out only here, when no more input can complete
    // them.
    scanner.finish(piece);
    return out;
}

TEST(LogTeeScanner, FindsMarkersSplitAnywhereAndPassesEverythingElse) {
    const std::string m(kMarker);
    // Covers a start byte right before a marker, two markers side by side, a marker broken off by
    // a newline, and the first ten bytes of one at the very end.
    const std::string stream = "ab\x1E" + m + "cd" + m + m + "\x1E<kestrel-log" + "\n" + m.substr(0, 10);
    const std::string expected = "ab\x1E|M|cd|M||M|\x1E<kestrel-log\n" + m.substr(0, 10);
    ASSERT_EQ(scan({stream}), expected);
    // Tries each pair of cut points, including equal ones and both ends, so empty parts are fed
    // too.
    for (std::size_t i = 0; i <= stream.size(); ++i) {
        for (std::size_t j = i; j <= stream.size(); ++j) {
            EXPECT_EQ(scan({stream.substr(0, i), stream.substr(i, j - i), stream.substr(j)}), expected)
                << i << " " << j;
        }
    }
}

TEST(LogTeeScanner, PassesBytesAtOnceUnlessTheyCouldBeginAMarker) {
    tee::MarkerScanner scanner;
    std::string out;
    const auto piece = [&out](std::string_view p) { out.append(p); };
    int markers = 0;
    // The newline after the start byte rules a marker out, so nothing is held back.
    scanner.feed("text\x1E\n", piece, [&] { ++markers; });
    EXPECT_EQ(out, "text\x1E\n");
    // The last nine bytes match the start of a marker and are withheld; only "more" gets through.
    scanner.feed("more\x1E<kestrel", piece, [&] { ++markers; });
    EXPECT_EQ(out, "text\x1E\nmore");
    // Resumes at byte 9, just after the withheld part. The marker is now complete, so it is
    // counted once and the withheld bytes never reach the output.
    scanner.feed(std::string(kMarker).substr(9) + "end", piece, [&] { ++markers; });
    EXPECT_EQ(out, "text\x1E\nmoreend");
    EXPECT_EQ(markers, 1);
}

}  // namespace
