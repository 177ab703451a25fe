// One-shot alarms counted in scan lines, and the vsync flag. An alarm's event only queues it, since
// events may fire inside preempt in the middle of generated code; its handler runs in the kernel's
// next turn, as a guest call.
#include <algorithm>

#include "clock.hpp"
#include "hw.hpp"
#include "kernel.hpp"
#include "ps2/memory.hpp"
#include "system.hpp"

namespace ps2::kernel {

std::map<s32, Alarm> g_alarms;
std::vector<s32> g_pending_alarms;
u32 g_vsync_flag = 0;
u32 g_vsync_data = 0;

s32 set_alarm(u32 lines, u32 handler, u32 arg, u32 gp) {
    s32 id = 1;
    while (id <= kMaxAlarms && g_alarms.count(id) != 0) ++id;
    if (id > kMaxAlarms) return -1;
    const u64 when = now() + static_cast<u64>(lines & 0xFFFF) * hblank_cycles();
    g_alarms[id] = Alarm{handler, arg, gp, 0, when};
    // One event per id: arming the id again replaces the event of an alarm released before it fired.
    schedule(kEventAlarm0 + id, when, alarm_action(id));
    return id;
}

void release_alarm(s32 id) {
    g_alarms.erase(id);
    // An alarm that is due but has not run yet must not run either; otherwise an alarm armed under
    // the same id before the next turn would run at once, long before its time.
    std::erase(g_pending_alarms, id);
}

std::function<void()> alarm_action(int n) {
    return [n] {
        if (g_alarms.count(n) != 0) g_pending_alarms.push_back(n);
    };
}

bool alarm_pending() { return !g_pending_alarms.empty(); }

void run_alarms(Cpu &cpu) {
    while (!g_pending_alarms.empty() && !halted()) {
        const s32 id = g_pending_alarms.front();
        g_pending_alarms.erase(g_pending_alarms.begin());
        const auto it = g_alarms.find(id);
        if (it == g_alarms.end()) continue;
        const Alarm alarm = it->second;
        g_alarms.erase(it);
        const u32 line = static_cast<u32>(now() / hblank_cycles());
        run_guest(cpu, alarm.handler, static_cast<u32>(id), line, alarm.arg, alarm.gp, 0);
        g_reschedule = true;
    }
}

void on_vblank_start() {
    if (g_vsync_flag == 0) return;
    st32(g_vsync_flag, 1);
    if (g_vsync_data != 0) st64(g_vsync_data, hw::gs_csr());
    // One SetVSyncFlag serves one vblank.
    g_vsync_flag = 0;
    g_vsync_data = 0;
}

}  // namespace ps2::kernel
