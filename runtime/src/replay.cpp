// Replay: a recording played back into a fresh run. The recorded pads replace live input frame by
// frame, the running digest is computed every frame and compared at every recorded checkpoint; the
// replay ends the run itself once the answer is known, and its status becomes the exit code.
// Emulation thread only: the reader before the run, the play and check steps in the vblank.
#include "replay.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "options.hpp"
#include "os/os.hpp"
#include "ps2/memory.hpp"
#include "quick.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace quick {

// The single replay state: replay_begin fills it from the file, replay_pads and replay_check then
// read and advance it frame by frame.
Replay g_rep;

namespace {

constexpr std::size_t kLineBuffer = 256;

// One line of the recording; unknown and malformed lines change nothing.
void read_line(const char *line, bool &marked) {
    if (std::strncmp(line, "ps2-inputs 1", 12) == 0) {
        marked = true;
        return;
    }
    int pad = 0;
    unsigned long long frame = 0;
    unsigned v[9] = {};
    // Ten conversions must succeed: pad, frame, hexadecimal buttons, four axes, two pressures and
    // the connected flag. For example "p1 120 ffff 128 128 128 128 0 0 1" stores a connected
    // sample under frame 120 for pad index 0.
    if (std::sscanf(line, "p%d %llu %x %u %u %u %u %u %u %u", &pad, &frame, &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5], &v[6], &v[7]) == 10 &&
        (pad == 1 || pad == 2)) {
        PadSample s;
        s.buttons = static_cast<u16>(v[0]);
        for (int i = 0; i < 4; ++i) s.axes[i] = static_cast<u8>(v[1 + i]);
        s.pressure[0] = static_cast<u8>(v[5]);
        s.pressure[1] = static_cast<u8>(v[6]);
        s.connected = v[7] != 0;
        // Samples of one frame stay in file order and replay_pads copies them in that order, so
        // the later of two samples for the same pad wins.
        g_rep.pads[frame].emplace_back(pad - 1, s);
        g_rep.end = std::max<u64>(g_rep.end, frame);
        return;
    }
    unsigned value = 0;
    if (std::sscanf(line, "h %llu %x", &frame, &value) == 2) {
        g_rep.checkpoints[frame] = value;
        g_rep.end = std::max<u64>(g_rep.end, frame);
        return;
    }
    if (std::sscanf(line, "e %llu", &frame) == 1) {
        g_rep.end = std::max<u64>(g_rep.end, frame);
        return;
    }
    char name[200];
    if (std::sscanf(line, "start state %199s frame %llu", name, &frame) == 2 ||
        std::sscanf(line, "start power-on frame %llu", &frame) == 1) {
        g_rep.start = frame;
        return;
    }
    if (std::sscanf(line, "rtc %llu", &frame) == 1) {
        if (g_options.rtc == 0) g_options.rtc = frame;
        return;
    }
    unsigned every = 0;
    unsigned slices = 0;
    if (std::sscanf(line, "check-every %u slices %u", &every, &slices) == 2) {
        // The slice count is taken only when the recorded spacing equals kCheckEvery and the
        // slices divide kRamSize evenly. Testing for at least 1 first keeps a zero out of the
        // modulo.
        if (every == kCheckEvery && slices >= 1 && slices <= 4096 && kRamSize % slices == 0) g_slices = slices;
    }
}

// Reads the lines of the stream; a line longer than the buffer holds is skipped whole.
void read_lines(std::FILE *in, bool &marked) {
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        const std::size_t n = std::strlen(line);
        // A full buffer is 255 characters. If a newline or the end of the file comes next, the
        // line just fitted and is read; otherwise its rest is consumed here, so that the tail
        // cannot pass for a line of its own.
        if (n == kLineBuffer - 1 && line[n - 1] != '\n') {
            const int next = std::fgetc(in);
            if (next != '\n' && next != EOF) {
                int c = next;
                while (c != '\n' && c != EOF) c = std::fgetc(in);
                continue;
            }
        }
        read_line(line, marked);
    }
}

}  // namespace

// Stores the status before asking for the halt, so the result is in place when the run stops.
void replay_end(int status, const std::string &reason) {
    g_rep.status = status;
    g_rep.ended = true;
    halt(reason);
}

void replay_pads(PadSample (&pads)[2], u32 &apply) {
    const u64 frame = frame_count();
    if (g_rep.first) {
        g_rep.first = false;
        // A recording that began at frame 100 must get its first call in frame 101; with any other
        // number the inputs would land on the wrong frames, so the run ends with status 5.
        if (g_rep.start + 1 != frame) {
            std::fprintf(stderr,
                         "[replay] the recording began at frame %llu, but this run is at frame %llu: wrong state for "
                         "this recording?\n",
                         static_cast<unsigned long long>(g_rep.start), static_cast<unsigned long long>(frame - 1));
            replay_end(5, "wrong start for the recording");
            return;
        }
    }
    // Bit 0 stands for the first pad and bit 1 for the second, so samples for both give 3. A pad
    // without a sample keeps the caller's values and its bit stays clear.
    apply = 0;
    const auto found = g_rep.pads.find(frame);
    if (found == g_rep.pads.end()) return;
    for (const auto &[pad, sample] : found->second) {
        pads[pad] = sample;
        apply |= 1u << pad;
    }
}

void replay_check() {
    const u64 frame = frame_count();
    // The digest is chained: each call folds in the current frame, so a checkpoint also covers the
    // frames before it. Skipping a frame, or calling twice in one, would spoil the comparisons
    // that follow.
    g_rep.digest = mix(g_rep.digest, frame_digest());
    if (frame % kCheckEvery == 0 && g_rep.first_difference == 0) {
        const auto found = g_rep.checkpoints.find(frame);
        if (found != g_rep.checkpoints.end()) {
            g_rep.compared += 1;
            if (found->second == checkpoint_value(g_rep.digest)) {
                g_rep.last_compared = frame;
            } else {
                std::fprintf(stderr,
                             "[replay] DIFFERENT: the game went another way between frame %llu and frame %llu (the "
                             "checkpoint at %llu differs)\n",
                             static_cast<unsigned long long>(g_rep.last_compared),
                             static_cast<unsigned long long>(frame), static_cast<unsigned long long>(frame));
                if (!g_options.replay_continue) {
                    replay_end(3, "the replay went another way");
                    return;
                }
                // A nonzero first_difference turns off the later comparisons, which could say
                // little once the chained digest has parted, and makes the run end with status 3.
                g_rep.first_difference = g_rep.last_compared = frame;
            }
        }
    }
    // The end is the highest frame named by a pad, checkpoint or "e" line, so the run goes on past
    // the last checkpoint when inputs follow it.
    if (frame < g_rep.end) return;
    if (g_rep.first_difference != 0) {
        std::fprintf(stderr,
                     "[replay] played on to frame %llu as asked (--replay-continue); the game went another way at the "
                     "checkpoint of frame %llu\n",
                     static_cast<unsigned long long>(frame), static_cast<unsigned long long>(g_rep.first_difference));
        replay_end(3, "the replay is over, another way");
        return;
    }
    std::fprintf(stderr, "[replay] same to the end: frames %llu to %llu, %llu checkpoints all equal\n",
                 static_cast<unsigned long long>(g_rep.start), static_cast<unsigned long long>(frame),
                 static_cast<unsigned long long>(g_rep.compared));
    replay_end(0, "the replay is over");
}

}  // namespace quick

bool replay_begin() {
    using quick::g_rep;
    const std::string &path = g_options.replay_file;
    std::FILE *in = os::open(path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "[replay] cannot open %s\n", path.c_str());
        g_rep.status = 5;
        return false;
    }
    bool marked = false;
    quick::read_lines(in, marked);
    std::fclose(in);
    // Both the marker line and at least one pad sample are required: read_line passes over unknown
    // lines silently, so a foreign file gets this far without an error.
    if (marked && !g_rep.pads.empty()) {
        g_rep.active = true;
        std::fprintf(stderr, "[replay] %s: frames %llu to %llu, %zu checkpoints\n", path.c_str(),
                     static_cast<unsigned long long>(g_rep.start), static_cast<unsigned long long>(g_rep.end),
                     g_rep.checkpoints.size());
        return true;
    }
    std::fprintf(stderr, "[replay] %s is not a recording of this program\n", path.c_str());
    g_rep.status = 5;
    return false;
}

bool replay_active() { return quick::g_rep.active; }
int replay_status() { return quick::g_rep.status; }

}  // namespace ps2
