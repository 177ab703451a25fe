/*
 * Derives absolute time from the falling Cpu budget and fires timed work against it. start_slice
 * sizes a budget by the nearest deadline, and run_due_events later runs whatever now() has
 * reached. The slice globals and the budget have meaning only together, so set_budget replaces all
 * three at once. Saved states carry ids and times but no actions, which event_action supplies
 * again on loading.
 */
#include "clock.hpp"

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>

#include "hw.hpp"
#include "iop.hpp"
#include "kernel.hpp"
#include "options.hpp"
#include "state.hpp"
#include "system.hpp"
#include "vblank.hpp"

namespace ps2 {

u64 g_base = 0;
u64 g_given = 0;
std::vector<Event> g_events;

namespace {

// One full frame (two fields) in EE cycles, divided by the lines of that frame: 625 in PAL, 525
// in NTSC. The remainders (230 and 300 cycles) are dropped, as the console's own tables do.
constexpr u64 kPalFrameCycles = 11'796'480;
constexpr u64 kNtscFrameCycles = 9'830'400;

constexpr s32 kAlarmFirst = 1;
constexpr s32 kAlarmLast = 63;

// Accepts 0 to 17, 19 to 81 and 101. Id 18 would be alarm 0 and is refused; 6 to 16 pass, and
// event_action gives them an action that does nothing.
bool event_id_known(s32 id) {
    if (id >= 0 && id <= kEventGsFinish) return true;
    if (id >= kEventAlarm0 + kAlarmFirst && id <= kEventAlarm0 + kAlarmLast) return true;
    return id == kEventIopVblankEnd;
}

}  // namespace

// The budget is sign-extended, so an overrun slice still counts: base 1000, given 100 and budget
// -5 make 1105.
u64 now() { return g_base + g_given - static_cast<u64>(static_cast<s64>(g_cpu.budget)); }

void set_budget(Cpu &c, s64 cycles) {
    // Must come first, while the old length and budget still stand. now() reads g_cpu, so c has to
    // be that object for time to stay continuous.
    g_base = now();
    g_given = static_cast<u64>(cycles);
    // The length has to fit in 32 bits; otherwise budget and g_given would differ and the clock
    // would jump.
    c.budget = static_cast<s32>(cycles);
}

void schedule(s32 id, u64 when, std::function<void()> action) {
    std::erase_if(g_events, [id](const Event &e) { return e.id == id; });
    g_events.push_back(Event{id, when, std::move(action)});
}

u64 scheduled_at(s32 id) {
    for (const Event &e : g_events) {
        if (e.id == id) return e.when;
    }
    return kNever;
}

u64 next_deadline() {
    u64 next = kNever;
    for (const Event &e : g_events) {
        if (e.when < next) next = e.when;
    }
    return next;
}

std::function<void()> event_action(s32 id, u64 when) {
    if (id == kEventVblank) return [] { vblank(); };
    if (id == kEventVblankEnd || (id >= kEventTimer0 && id < kEventTimer0 + 4) || id == kEventGsFinish) {
        return hw::event_action(id, when);
    }
    if (id >= kEventAlarm0 + kAlarmFirst && id <= kEventAlarm0 + kAlarmLast)
        return kernel::alarm_action(id - kEventAlarm0);
    if (id == kEventIopVblankEnd) return [] { iop::vblank(false); };
    return [] {};
}

void run_due_events() {
    sync_iop();
    for (;;) {
        // Time and list are examined afresh each round, because an action may change both. An
        // event re-armed for a cycle already reached fires in this same call.
        const u64 t = now();
        std::size_t first = g_events.size();
        for (std::size_t i = 0; i < g_events.size(); ++i) {
            // The list size stands for "none found yet"; the strict comparison lets the earlier
            // entry win a tie.
            if (first == g_events.size() || g_events[i].when < g_events[first].when) first = i;
        }
        if (first == g_events.size() || g_events[first].when > t) return;
        // The event leaves the list before its action runs, so the action may re-arm its own id.
        std::function<void()> action = std::move(g_events[first].action);
        g_events.erase(g_events.begin() + static_cast<std::ptrdiff_t>(first));
        if (action) action();
    }
}

void start_slice(Cpu &c) {
    const u64 next = next_deadline();
    s64 slice = kMaxSlice;
    if (next != kNever) {
        const u64 t = now();
        // An overdue event gives 0 here, where a plain unsigned subtraction would wrap to a huge
        // distance.
        const u64 d = next >= t ? next - t : 0;
        // A distance of 0 becomes 1, 500 stays 500, and 50,000 is cut to 20,000.
        slice = d < 1 ? 1 : (d > static_cast<u64>(kMaxSlice) ? kMaxSlice : static_cast<s64>(d));
    }
    set_budget(c, slice);
}

u64 hblank_cycles() { return g_options.pal ? kPalFrameCycles / 625 : kNtscFrameCycles / 525; }

s64 rtc_seconds() {
    // A setting of 0 counts as not given.
    if (g_options.rtc != 0) return static_cast<s64>(g_options.rtc + now() / kEeHz);
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

void clock_state(state::Stream &s) {
    // Locals serve both directions, and loading assigns the globals only after every check, so a
    // throw leaves the running clock untouched.
    u64 base = g_base;
    u64 given = g_given;
    u64 frames = g_frames;
    u64 iop_synced = g_iop_synced;
    u8 pal = g_options.pal ? 1 : 0;
    s.value(base);
    s.value(given);
    s.value(frames);
    s.value(iop_synced);
    s.value(pal);
    u32 count = static_cast<u32>(g_events.size());
    s.value(count);
    if (s.writing) {
        for (Event &e : g_events) {
            s.value(e.id);
            s.value(e.when);
        }
        return;
    }

    if (pal > 1) throw std::runtime_error(fmt::format("state file is damaged: the clock section holds a video mode flag of {}", pal));
    constexpr u64 kEventBytes = sizeof(s32) + sizeof(u64);
    // Checked before reserve, so a damaged count cannot demand a huge allocation. Three events
    // need 36 bytes.
    if (static_cast<u64>(count) * kEventBytes > s.available()) {
        throw std::runtime_error(fmt::format("state file is damaged: the clock section lists {} events but the file ends before them", count));
    }
    std::vector<Event> events;
    events.reserve(count);
    for (u32 i = 0; i < count; ++i) {
        Event e{};
        s.value(e.id);
        s.value(e.when);
        if (!event_id_known(e.id))
            throw std::runtime_error(fmt::format("state file is damaged: the clock section holds an unknown event id {}", e.id));
        // Keeps the rule of one event per id that schedule maintains and scheduled_at relies on.
        for (const Event &other : events) {
            if (other.id == e.id)
                throw std::runtime_error(fmt::format("state file is damaged: the clock section holds event id {} twice", e.id));
        }
        events.push_back(std::move(e));
    }
    for (Event &e : events) e.action = event_action(e.id, e.when);

    // The budget is not in this section, so now() is right only once g_cpu holds the budget saved
    // with these values.
    g_base = base;
    g_given = given;
    g_frames = frames;
    g_iop_synced = iop_synced;
    // A video mode forced by --ntsc or --pal wins over the one the state was saved in.
    if (!g_options.video_forced) g_options.pal = pal != 0;
    g_events = std::move(events);
    // The run loop goes on with the loaded slice instead of starting a fresh one.
    g_resumed = true;
}

}  // namespace ps2
