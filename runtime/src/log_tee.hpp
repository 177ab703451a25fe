// The log tee: a copy of standard error in a log file of the quick folder, with the first and the
// last lines kept in memory for problem reports. Standard error's descriptor becomes the write end
// of a pipe; a flusher thread copies what arrives to the earlier standard error, the file and the
// line store. Standard output is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ps2::log_tee {

// A log file stops growing at this size, with one closing note.
inline constexpr std::uint64_t kFileLimit = 0x4000000;  // 64 MiB
// Old log files kept beside a new one.
inline constexpr std::size_t kKeptFiles = 9;
// Lines kept for the two line providers, and the longest line kept.
inline constexpr std::size_t kTailLines = 600;
inline constexpr std::size_t kHeadLines = 100;
inline constexpr std::size_t kLineChars = 4000;

// What a start may be given besides its folder; tests set these.
struct Settings {
    // The start time in the file name; empty: the local time now as "%Y-%m-%d_%H-%M-%S".
    std::string time_text;
    std::uint64_t file_limit = kFileLimit;
};

// Starts copying standard error into a new log file in `folder` (else in "kestrel-logs" in the
// temporary folder, else into no file); true when the copy runs, also when it ran already. False
// (and nothing changed) when standard error cannot be turned into a pipe. Called once by the
// runner's entry.
bool start(const std::string &folder);
bool start(const std::string &folder, const Settings &settings);
// Whether the copy runs.
bool running();
// The log file's UTF-8 path; empty when no file is written.
std::string path();
// The last `lines` lines, each with its newline, then the unfinished line without one.
std::string tail(std::uint64_t lines);
// The first `lines` lines (at most 100), each with its newline.
std::string head(std::uint64_t lines);
// Flushes and stops the copy; standard error goes where it went before. Harmless when not running.
// The line store keeps what it has.
void stop();

// For the crash reporter, which runs while a crashed thread (perhaps the flusher itself) may hold
// any lock: these take no lock and never wait on a full pipe.
// Writes text to standard error; while the copy runs, into its pipe without waiting. False when it
// could not be written whole.
bool crash_write(std::string_view text);
// Waits up to `wait_ms` for the flusher to pass everything written so far. When it does not, the
// flusher is taken to be stuck: what the pipe holds goes straight to the earlier standard error and
// the log file, and so does `unsent` (text crash_write could not put into the pipe).
void crash_flush(int wait_ms, std::string_view unsent);

// Finds the flush markers in a byte stream that arrives in reads of any size. Bytes that could
// begin a marker at the end of one read wait for the next, so that a marker split between two
// reads is found too; every other byte passes at once, in order.
class MarkerScanner {
public:
    // The marker: the byte 0x1E, "<kestrel-log-flush>", 0x1E and a newline.
    static constexpr std::string_view kMarker{"\x1E<kestrel-log-flush>\x1E\n"};

    // Calls piece(std::string_view) for the bytes to pass and marker() for each marker, in stream
    // order.
    template <typename Piece, typename Marker>
    void feed(std::string_view bytes, Piece &&piece, Marker &&marker);
    // At the end of the stream: the bytes still held pass.
    template <typename Piece>
    void finish(Piece &&piece);

private:
    std::string held_;
    std::string joined_;
};

template <typename Piece, typename Marker>
void MarkerScanner::feed(std::string_view bytes, Piece &&piece, Marker &&marker) {
    std::string_view data = bytes;
    if (!held_.empty()) {
        joined_.assign(held_);
        joined_.append(bytes);
        held_.clear();
        data = joined_;
    }
    std::size_t from = 0;  // first byte not passed yet
    std::size_t at = 0;    // where the search goes on
    while ((at = data.find('\x1E', at)) != std::string_view::npos) {
        const std::string_view rest = data.substr(at);
        if (rest.size() >= kMarker.size()) {
            if (rest.substr(0, kMarker.size()) == kMarker) {
                if (at > from) piece(data.substr(from, at - from));
                marker();
                at += kMarker.size();
                from = at;
                continue;
            }
        } else if (kMarker.substr(0, rest.size()) == rest) {
            // The read ends inside what may be a marker: keep it for the next read.
            if (at > from) piece(data.substr(from, at - from));
            held_.assign(rest);
            return;
        }
        ++at;
    }
    if (from < data.size()) piece(data.substr(from));
}

template <typename Piece>
void MarkerScanner::finish(Piece &&piece) {
    if (!held_.empty()) piece(std::string_view(held_));
    held_.clear();
}

}  // namespace ps2::log_tee
