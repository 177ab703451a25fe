/*
 * Plays a text script of timed inputs on up to four SDL virtual joysticks, which SDL then offers
 * like other controllers. load_pad_script turns the file into steps sorted by frame;
 * play_pad_script works out the script's current frame, and play_pad_script_at releases the holds
 * that have run out and then starts the steps that are due. Each pressed button or moved axis goes
 * into g_holds with its end frame, so a script needs no release steps. A controller must be
 * plugged by an earlier step, or its inputs are reported and dropped.
 */
#include "pad_script.hpp"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "menu_hold.hpp"
#include "os/os.hpp"
#include "vblank.hpp"
#include "window.hpp"

namespace ps2::pads {

namespace {

constexpr std::size_t kLongestLine = 255;
constexpr u32 kMenuFrameMs = 17;  // the script's own frame while the game stands still

struct Hold {
    // The first frame at which the input is no longer held.
    u64 until = 0;
    s32 port = 0;
    s32 index = 0;
    bool axis = false;
};

struct Virtual {
    SDL_Joystick *joystick = nullptr;
    u16 low = 0;
    u16 high = 0;
};

std::vector<Step> g_script;
std::size_t g_next_step = 0;
std::vector<Hold> g_holds;
Virtual g_virtual[4];
bool g_loaded = false;
// Frames added to frames_run for time spent in the menu; g_extra_ms carries the milliseconds that
// do not yet fill one.
u64 g_script_extra = 0;
u32 g_extra_ms = 0;
u32 g_last_poll = 0;
bool g_polled = false;

bool is_trigger_axis(s32 index) {
    return index == SDL_CONTROLLER_AXIS_TRIGGERLEFT || index == SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
}

// Reads one line into a step; false when it is not one.
bool parse_step(const std::string &line, Step &step) {
    if (line.size() > kLongestLine) return false;
    unsigned long long frame = 0;
    char word[32] = {};
    int port = -1;
    char name[32] = {};
    // A width of 31 leaves room for the terminator in the 32-byte buffers. Three fields are enough
    // for a line such as "0 plug 0"; the other kinds need the name as well.
    const int fields = std::sscanf(line.c_str(), "%llu %31s %d %31s", &frame, word, &port, name);
    if (fields < 3 || port < 0 || port > 3) return false;
    step = {};
    step.frame = frame;
    step.port = port;
    if (std::strcmp(word, "plug") == 0 || std::strcmp(word, "unplug") == 0) {
        step.kind = word[0] == 'p' ? kPlug : kUnplug;
        return true;
    }
    if (fields < 4) return false;
    unsigned long long frames = 0;
    if (std::strcmp(word, "button") == 0) {
        const SDL_GameControllerButton b = SDL_GameControllerGetButtonFromString(name);
        if (b == SDL_CONTROLLER_BUTTON_INVALID) return false;
        // Scans again past the four fields already read. "120 button 0 a 5" holds a on controller
        // 0 for 5 frames from frame 120; without the length the line is refused.
        if (std::sscanf(line.c_str(), "%*u %*s %*d %*s %llu", &frames) != 1) return false;
        step.kind = kButton;
        step.index = b;
        step.frames = frames;
        return true;
    }
    if (std::strcmp(word, "axis") == 0) {
        const SDL_GameControllerAxis a = SDL_GameControllerGetAxisFromString(name);
        if (a == SDL_CONTROLLER_AXIS_INVALID) return false;
        int value = 0;
        // An axis line has its value before the length, as in "60 axis 0 leftx 32767 30", and
        // needs both.
        if (std::sscanf(line.c_str(), "%*u %*s %*d %*s %d %llu", &value, &frames) != 2) return false;
        step.kind = kAxis;
        step.index = a;
        step.value = value;
        step.frames = frames;
        return true;
    }
    return false;
}

int virtual_rumble(void *user, u16 low, u16 high) {
    // The pointer is not an address: plug stores the controller number in it.
    const int port = int(reinterpret_cast<std::intptr_t>(user));
    Virtual &v = g_virtual[port];
    if (low != v.low || high != v.high)
        std::fprintf(stderr, "[pad] frame %llu virtual controller %d rumbles: low %u high %u\n",
                     (unsigned long long)frames_run(), port, unsigned(low), unsigned(high));
    v.low = low;
    v.high = high;
    return 0;
}

const char *virtual_name(int port) {
    static const char *const names[4] = {"kestrel virtual controller 0", "kestrel virtual controller 1",
                                         "kestrel virtual controller 2", "kestrel virtual controller 3"};
    return names[port];
}

void plug(int port) {
    Virtual &v = g_virtual[port];
    if (v.joystick != nullptr) return;
    SDL_VirtualJoystickDesc desc;
    std::memset(&desc, 0, sizeof desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.name = virtual_name(port);
    desc.userdata = reinterpret_cast<void *>(std::intptr_t(port));
    desc.Rumble = virtual_rumble;
    const int device = SDL_JoystickAttachVirtualEx(&desc);
    if (device < 0) {
        std::fprintf(stderr, "[pad] cannot attach virtual controller %d: %s\n", port, SDL_GetError());
        return;
    }
    v.joystick = SDL_JoystickOpen(device);
    if (v.joystick == nullptr) {
        std::fprintf(stderr, "[pad] cannot attach virtual controller %d: %s\n", port, SDL_GetError());
        // The device is already attached here, so a failed open has to take it away again.
        SDL_JoystickDetachVirtual(device);
        return;
    }
    v.low = v.high = 0;
    // Triggers rest at the bottom of the joystick range; at 0 they would read as half pulled.
    SDL_JoystickSetVirtualAxis(v.joystick, SDL_CONTROLLER_AXIS_TRIGGERLEFT, -32768);
    SDL_JoystickSetVirtualAxis(v.joystick, SDL_CONTROLLER_AXIS_TRIGGERRIGHT, -32768);
}

void unplug(int port) {
    Virtual &v = g_virtual[port];
    if (v.joystick == nullptr) return;
    // The id is read while the handle is still open. Detaching wants a device index, which can
    // shift, so the loop looks it up by this id.
    const SDL_JoystickID id = SDL_JoystickInstanceID(v.joystick);
    SDL_JoystickClose(v.joystick);
    v.joystick = nullptr;
    for (int i = 0; i < SDL_NumJoysticks(); ++i) {
        if (SDL_JoystickGetDeviceInstanceID(i) == id) {
            SDL_JoystickDetachVirtual(i);
            break;
        }
    }
}

void release(const Hold &h) {
    SDL_Joystick *j = g_virtual[h.port].joystick;
    // The controller may have been unplugged during the hold.
    if (j == nullptr) return;
    if (h.axis)
        SDL_JoystickSetVirtualAxis(j, h.index, is_trigger_axis(h.index) ? -32768 : 0);
    else
        SDL_JoystickSetVirtualButton(j, h.index, 0);
}

void play(const Step &step, u64 frame) {
    switch (step.kind) {
        case kPlug: plug(step.port); return;
        case kUnplug: unplug(step.port); return;
        default: break;
    }
    SDL_Joystick *j = g_virtual[step.port].joystick;
    if (j == nullptr) {
        std::fprintf(stderr, "[pad] frame %llu: virtual controller %d is not plugged in\n", (unsigned long long)frame,
                     int(step.port));
        return;
    }
    // Counted from the step's own frame, so a late start does not move the end: frame 100 for 10
    // frames, played at 104, still ends at 110.
    const u64 until = step.frame + step.frames;
    if (step.kind == kButton) {
        SDL_JoystickSetVirtualButton(j, step.index, 1);
        g_holds.push_back({until, step.port, step.index, false});
        return;
    }
    const s64 v = step.value;
    // Stretches a trigger's 0..32767 over the full joystick range: 0 gives -32768, 16384 gives 0
    // and 32767 gives 32766. The 64-bit type keeps 2 * v from overflowing on large script values.
    const s64 value = is_trigger_axis(step.index) ? (v < 0 ? -32768 : std::min<s64>(2 * v - 32768, 32767))
                                                  : std::clamp<s64>(v, -32768, 32767);
    SDL_JoystickSetVirtualAxis(j, step.index, s16(value));
    g_holds.push_back({until, step.port, step.index, true});
}

}  // namespace

std::vector<Step> parse_pad_script(const std::string &text, const std::string &file, std::string &messages) {
    std::vector<Step> steps;
    std::size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        ++number;
        // bare is parsed without its line ending, while line keeps it for the message.
        std::string bare = line;
        while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.pop_back();
        if (!bare.empty() && bare[0] == '#') continue;
        const std::size_t first = bare.find_first_not_of(" \t");
        const bool numbered = first != std::string::npos && std::isdigit(static_cast<unsigned char>(bare[first]));
        // Text that does not begin with a digit is passed over silently, unless it is longer than
        // kLongestLine.
        if (!numbered && bare.size() <= kLongestLine) continue;
        Step step;
        if (numbered && parse_step(bare, step)) {
            steps.push_back(step);
            continue;
        }
        if (line.empty() || line.back() != '\n') line += '\n';
        messages += "[pad] " + file + " line " + std::to_string(number) + " is not a step: " + line;
    }
    // Stable, so steps of one frame keep the file's order: a plug written before a button at frame
    // 0 is also played before it.
    std::stable_sort(steps.begin(), steps.end(), [](const Step &a, const Step &b) { return a.frame < b.frame; });
    return steps;
}

// If the file cannot be opened, the script loaded before stays in place. Bad lines are only
// reported, and the remaining steps still play.
bool load_pad_script(const std::string &path) {
    std::FILE *f = os::open(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "[pad] cannot read %s\n", path.c_str());
        return false;
    }
    std::string text;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    std::string messages;
    g_script = parse_pad_script(text, path, messages);
    std::fputs(messages.c_str(), stderr);
    g_next_step = 0;
    g_holds.clear();
    g_loaded = true;
    std::fprintf(stderr, "[pad] playing %zu steps from %s on virtual controllers\n", g_script.size(), path.c_str());
    return true;
}

bool pad_script_loaded() { return g_loaded; }

void play_pad_script() {
    const u32 now = window_calls().ticks();
    // While the menu is held, real time takes the place of frames: 50 ms adds 2 frames and carries
    // 16 ms over. The first call has no earlier tick to measure from, hence g_polled.
    if (g_polled && menu_held()) {
        g_extra_ms += now - g_last_poll;
        g_script_extra += g_extra_ms / kMenuFrameMs;
        g_extra_ms %= kMenuFrameMs;
    }
    g_last_poll = now;
    g_polled = true;
    play_pad_script_at(frames_run() + g_script_extra);
}

void play_pad_script_at(u64 frame) {
    // Releases come before new steps, so a button whose hold ends at frame 15 and which is pressed
    // again at frame 15 ends up pressed. After a jump in frames, the overdue steps all start in
    // this one call, and those already past their end are released in the next.
    std::erase_if(g_holds, [frame](const Hold &h) {
        if (h.until > frame) return false;
        release(h);
        return true;
    });
    while (g_next_step < g_script.size() && g_script[g_next_step].frame <= frame) play(g_script[g_next_step++], frame);
}

void *virtual_joystick(int port) { return (port >= 0 && port < 4) ? g_virtual[port].joystick : nullptr; }

}  // namespace ps2::pads
