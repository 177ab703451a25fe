// The IOP system libraries: one table of the sixteen libraries with their versions and exports in
// registration order, which the installer walks at every IOP boot. The order decides the trap ids
// (dense, from the first export on), so it never changes. Also here: what the libraries share (the
// handler convention's argument slots, the object-id counter, the object kinds). Their "ioplibs"
// state section is iop/libs_state.cpp.
#include "iop/libs.hpp"

#include "iop/hw.hpp"

namespace ps2::iop::kernel {

// Namespace-wide rather than local to new_object_id, because install_libraries has to wind it back
// to 1 at every boot. Starting at 1 also keeps 0 from being handed out as an object id.
s32 g_next_object = 1;

namespace {

// One row of a library's export table. The row's place decides its trap id, while `number` is the
// ordinal it is registered under, so the two are independent and the numbers may have gaps or run
// out of order. `name` serves the call trace.
struct Export {
    u32 number;
    const char *name;
    void (*handler)(Cpu &);
};

// `exports` is a view of one of the arrays below, not a copy, so the array must have static
// storage.
struct Library {
    const char *name;
    u32 version;
    std::span<const Export> exports;
};

// An i variant shares its twin's handler, except iSignalSema, iSetEventFlag and iSendMbx, which
// leave out the reschedule request.
constexpr Export kSysmem[] = {
    {4, "AllocSysMemory", sysmem::alloc_sys_memory},        {5, "FreeSysMemory", sysmem::free_sys_memory},
    {6, "QueryMemSize", sysmem::query_mem_size},          {7, "QueryMaxFreeMemSize", sysmem::query_max_free_mem_size},
    {8, "QueryTotalFreeMemSize", sysmem::query_total_free_mem_size}, {9, "QueryBlockTopAddress", sysmem::query_block_top_address},
    {10, "QueryBlockSize", sysmem::query_block_size},       {14, "Kprintf", sysmem::kprintf},
};
// The no_effect rows must stay: each one still takes a trap id, and dropping one would shift the
// ids of all the exports after it.
constexpr Export kLoadcore[] = {
    {4, "FlushIcache", loadcore::no_effect},
    {5, "FlushDcache", loadcore::no_effect},
    {6, "RegisterLibraryEntries", loadcore::register_library_entries},
    {7, "ReleaseLibraryEntries", loadcore::no_effect},
    {12, "QueryBootMode", loadcore::no_effect},
    {27, "SetRebootTimeLibraryHandlingMode", loadcore::no_effect},
};
// Rows count from left to right, then down, so rewrapping the lines is harmless but swapping two
// entries is not.
constexpr Export kIntrman[] = {
    {4, "RegisterIntrHandler", intrman::register_intr_handler}, {5, "ReleaseIntrHandler", intrman::release_intr_handler}, {6, "EnableIntr", intrman::enable_intr},
    {7, "DisableIntr", intrman::disable_intr},         {8, "CpuDisableIntr", intrman::cpu_disable_intr},     {9, "CpuEnableIntr", intrman::cpu_enable_intr},
    {17, "CpuSuspendIntr", intrman::cpu_suspend_intr},     {18, "CpuResumeIntr", intrman::cpu_resume_intr},     {23, "QueryIntrContext", intrman::query_intr_context},
};
// Twins such as 10 and 11 point at one handler, but each keeps its own row and name, so the trace
// still shows which of the two the module called.
constexpr Export kThbase[] = {
    {4, "CreateThread", thbase::create_thread},
    {5, "DeleteThread", thbase::delete_thread},
    {6, "StartThread", thbase::start_thread},
    {7, "StartThreadArgs", thbase::start_thread_args},
    {8, "ExitThread", thbase::exit_thread},
    {9, "ExitDeleteThread", thbase::exit_delete_thread},
    {10, "TerminateThread", thbase::terminate_thread},
    {11, "iTerminateThread", thbase::terminate_thread},
    {12, "DisableDispatchThread", thbase::dispatch_thread},
    {13, "EnableDispatchThread", thbase::dispatch_thread},
    {14, "ChangeThreadPriority", thbase::change_thread_priority},
    {15, "iChangeThreadPriority", thbase::change_thread_priority},
    {16, "RotateThreadReadyQueue", thbase::rotate_thread_ready_queue},
    {17, "iRotateThreadReadyQueue", thbase::rotate_thread_ready_queue},
    {18, "ReleaseWaitThread", thbase::release_wait_thread},
    {19, "iReleaseWaitThread", thbase::release_wait_thread},
    {20, "GetThreadId", thbase::get_thread_id},
    {21, "CheckThreadStack", thbase::check_thread_stack},
    {22, "ReferThreadStatus", thbase::refer_thread_status},
    {23, "iReferThreadStatus", thbase::refer_thread_status},
    {24, "SleepThread", thbase::sleep_thread},
    {25, "WakeupThread", thbase::wakeup_thread},
    {26, "iWakeupThread", thbase::wakeup_thread},
    {27, "CancelWakeupThread", thbase::cancel_wakeup_thread},
    {28, "iCancelWakeupThread", thbase::cancel_wakeup_thread},
    {29, "SuspendThread", thbase::suspend_thread},
    {30, "iSuspendThread", thbase::suspend_thread},
    {31, "ResumeThread", thbase::resume_thread},
    {32, "iResumeThread", thbase::resume_thread},
    {33, "DelayThread", thbase::delay_thread},
    {34, "GetSystemTime", thbase::get_system_time},
    {35, "SetAlarm", thbase::set_alarm},
    {36, "iSetAlarm", thbase::set_alarm},
    {37, "CancelAlarm", thbase::cancel_alarm},
    {38, "iCancelAlarm", thbase::cancel_alarm},
    {39, "USec2SysClock", thbase::usec_to_sys_clock},
    {40, "SysClock2USec", thbase::sys_clock_to_usec},
    {41, "GetSystemStatusFlag", thbase::get_system_status_flag},
    {43, "GetSystemTimeLow", thbase::get_system_time_low},  // before 42, as the console has it
    {42, "GetThreadCurrentPriority", thbase::get_thread_current_priority},
    {44, "ReferSystemStatus", thbase::refer_system_status},
    {45, "ReferThreadRunStatus", thbase::refer_thread_run_status},
    {46, "GetThreadStackFreeSize", thbase::get_thread_stack_free_size},
    {47, "GetThreadmanIdList", thbase::get_threadman_id_list},
};
constexpr Export kThsemap[] = {
    {4, "CreateSema", thsemap::create_sema},
    {5, "DeleteSema", thsemap::delete_sema},
    {6, "SignalSema", thsemap::signal_sema},
    {7, "iSignalSema", thsemap::isignal_sema},
    {8, "WaitSema", thsemap::wait_sema},
    {9, "PollSema", thsemap::poll_sema},
    {11, "ReferSemaStatus", thsemap::refer_sema_status},
    {12, "iReferSemaStatus", thsemap::refer_sema_status},
};
// Only the set operation needs two handlers here; clear, poll and refer reuse one each for the
// plain and the i variant.
constexpr Export kThevent[] = {
    {4, "CreateEventFlag", thevent::create_event_flag},
    {5, "DeleteEventFlag", thevent::delete_event_flag},
    {6, "SetEventFlag", thevent::set_event_flag},
    {7, "iSetEventFlag", thevent::iset_event_flag},
    {8, "ClearEventFlag", thevent::clear_event_flag},
    {9, "iClearEventFlag", thevent::clear_event_flag},
    {10, "WaitEventFlag", thevent::wait_event_flag},
    {11, "PollEventFlag", thevent::poll_event_flag},
    {12, "iPollEventFlag", thevent::poll_event_flag},
    {13, "ReferEventFlagStatus", thevent::refer_event_flag_status},
    {14, "iReferEventFlagStatus", thevent::refer_event_flag_status},
};
constexpr Export kThmsgbx[] = {
    {4, "CreateMbx", thmsgbx::create_mbx},
    {5, "DeleteMbx", thmsgbx::delete_mbx},
    {6, "SendMbx", thmsgbx::send_mbx},
    {7, "iSendMbx", thmsgbx::isend_mbx},
    {8, "ReceiveMbx", thmsgbx::receive_mbx},
    {9, "PollMbx", thmsgbx::poll_mbx},
    {11, "ReferMbxStatus", thmsgbx::refer_mbx_status},
    {12, "iReferMbxStatus", thmsgbx::refer_mbx_status},
};
constexpr Export kThfpool[] = {
    {4, "CreateFpl", thfpool::create_fpl},
    {5, "DeleteFpl", thfpool::delete_fpl},
    {6, "AllocateFpl", thfpool::allocate_fpl},
    {7, "pAllocateFpl", thfpool::pallocate_fpl},
    {8, "ipAllocateFpl", thfpool::pallocate_fpl},
    {9, "FreeFpl", thfpool::free_fpl},
};
constexpr Export kThvpool[] = {
    {4, "CreateVpl", thvpool::create_vpl},
    {5, "DeleteVpl", thvpool::delete_vpl},
    {6, "AllocateVpl", thvpool::allocate_vpl},
    {7, "pAllocateVpl", thvpool::pallocate_vpl},
    {8, "ipAllocateVpl", thvpool::pallocate_vpl},
    {9, "FreeVpl", thvpool::free_vpl},
    {11, "ReferVplStatus", thvpool::refer_vpl_status},
    {12, "iReferVplStatus", thvpool::refer_vpl_status},
};
// The sysclib:: prefix matters: these handlers work on a Cpu and its argument slots, while the
// host C library has functions with the same names and other signatures.
constexpr Export kSysclib[] = {
    {4, "setjmp", sysclib::setjmp},
    {5, "longjmp", sysclib::longjmp},
    {6, "_toupper", sysclib::toupper},
    {7, "_tolower", sysclib::tolower},
    {8, "look_ctype_table", sysclib::look_ctype_table},
    {10, "memchr", sysclib::memchr},
    {11, "memcmp", sysclib::memcmp},
    {12, "memcpy", sysclib::memcpy},
    {13, "memmove", sysclib::memmove},
    {14, "memset", sysclib::memset},
    {15, "bcmp", sysclib::bcmp},
    {16, "bcopy", sysclib::bcopy},
    {17, "bzero", sysclib::bzero},
    {19, "sprintf", sysclib::sprintf},
    {20, "strcat", sysclib::strcat},
    {21, "strchr", sysclib::strchr},
    {22, "strcmp", sysclib::strcmp},
    {23, "strcpy", sysclib::strcpy},
    {25, "index", sysclib::index},
    {27, "strlen", sysclib::strlen},
    {28, "strncat", sysclib::strncat},
    {29, "strncmp", sysclib::strncmp},
    {30, "strncpy", sysclib::strncpy},
    {32, "strrchr", sysclib::strrchr},
    {34, "strstr", sysclib::strstr},
    {35, "strtok", sysclib::strtok},
    {36, "strtol", sysclib::strtol},
    {38, "strtoul", sysclib::strtoul},
    {40, "_wmemcopy", sysclib::wmemcopy},
    {41, "_wmemset", sysclib::wmemset},
    {42, "vsprintf", sysclib::vsprintf},
};
constexpr Export kStdio[] = {
    {4, "printf", stdio::printf},
    {6, "putchar", stdio::putchar},
    {7, "puts", stdio::puts},
};
// Deliberately not sorted by number: 30 stands before 16, and 18 before 17. Sorting the rows would
// renumber the traps.
constexpr Export kModload[] = {
    {7, "LoadStartModule", modload::load_start_module},
    {8, "StartModule", modload::start_module},
    {9, "LoadModuleBufferAddress", modload::load_module_buffer_address},
    {10, "LoadModuleBuffer", modload::load_module_buffer},
    {30, "SetModuleFlags", modload::set_module_flags},
    {16, "GetModuleIdList", modload::get_module_id_list},
    {18, "GetModuleIdListByName", modload::get_module_id_list_by_name},
    {17, "ReferModuleStatus", modload::refer_module_status},
    {22, "SearchModuleByName", modload::search_module_by_name},
};
constexpr Export kVblank[] = {
    {4, "WaitVblankStart", vblank::wait_vblank_start}, {5, "WaitVblankEnd", vblank::wait_vblank_end},         {6, "WaitVblank", vblank::wait_vblank_start},
    {7, "WaitNonVblank", vblank::wait_vblank_end},   {8, "RegisterVblankHandler", vblank::register_vblank_handler}, {9, "ReleaseVblankHandler", vblank::release_vblank_handler},
};
constexpr Export kTimrman[] = {
    {4, "AllocHardTimer", timrman::alloc_hard_timer},
    {5, "ReferHardTimer", timrman::refer_hard_timer},
    {6, "FreeHardTimer", timrman::free_hard_timer},
    {7, "SetTimerMode", timrman::set_timer_mode},
    {8, "GetTimerStatus", timrman::get_timer_status},
    {9, "SetTimerCounter", timrman::set_timer_counter},
    {10, "GetTimerCounter", timrman::get_timer_counter},
    {11, "SetTimerCompare", timrman::set_timer_compare},
    {16, "GetHardTimerIntrCode", timrman::get_hard_timer_intr_code},
    {20, "SetTimerHandler", timrman::set_timer_handler},
    {22, "SetupHardTimer", timrman::setup_hard_timer},
    {23, "StartHardTimer", timrman::start_hard_timer},
    {24, "StopHardTimer", timrman::stop_hard_timer},
};
// The setter and the getter, 16 and 17, share one handler, which answers 0 for both.
constexpr Export kDmacman[] = {
    {16, "dmac_set_dpcr2", dmacman::dpcr2},
    {17, "dmac_get_dpcr2", dmacman::dpcr2},
    {28, "sceSetSliceDMA", dmacman::set_slice_dma},
    {32, "sceStartDMA", dmacman::start_dma},
    {33, "sceSetDMAPriority", dmacman::no_effect},
    {34, "sceEnableDMAChannel", dmacman::no_effect},
    {35, "sceDisableDMAChannel", dmacman::no_effect},
};
// The last library to be registered, so a row added at its end changes no trap id of the other
// fifteen.
constexpr Export kHeaplib[] = {
    {4, "CreateHeap", heaplib::create_heap},
    {5, "DeleteHeap", heaplib::delete_heap},
    {6, "AllocHeapMemory", heaplib::alloc_heap_memory},
    {7, "FreeHeapMemory", heaplib::free_heap_memory},
};

// The libraries in registration order.
constexpr Library kLibraries[] = {
    {"sysmem", 0x101, kSysmem},   {"loadcore", 0x101, kLoadcore}, {"intrman", 0x102, kIntrman},
    {"thbase", 0x101, kThbase},   {"thsemap", 0x101, kThsemap},   {"thevent", 0x101, kThevent},
    {"thmsgbx", 0x101, kThmsgbx}, {"thfpool", 0x101, kThfpool},   {"thvpool", 0x101, kThvpool},
    {"sysclib", 0x103, kSysclib}, {"stdio", 0x102, kStdio},       {"modload", 0x102, kModload},
    {"vblank", 0x101, kVblank},   {"timrman", 0x101, kTimrman},   {"dmacman", 0x101, kDmacman},
    {"heaplib", 0x101, kHeaplib},
};

}  // namespace

// Both strings are kept as pointers and read again at every call, so callers must pass literals or
// other text that lives as long as the registration.
void def(const char *library, u32 number, const char *name, void (*handler)(Cpu &)) {
    register_hle(library, number, [library, name, handler](Cpu &cpu) {
        // Traced before the handler runs, while the registers still hold the arguments the guest
        // passed; the handler may overwrite them with its result.
        trace_hle(library, name, cpu);
        handler(cpu);
    });
}

namespace {

// The table is a template argument, not a captured value, so each instance is an ordinary function
// that fits the plain pointer in ObjectKind::ids. The ids come out ascending because the tables
// are ordered maps.
template <auto &table>
std::vector<s32> ids_of() {
    std::vector<s32> ids;
    ids.reserve(table.size());
    for (const auto &[id, object] : table) ids.push_back(id);
    return ids;
}

// The rows hold functions, not lists: a table is read when `ids` is called, so the answer reflects
// the objects that exist at that moment.
constexpr ObjectKind kObjectKinds[] = {
    {2, WaitKind::Sema, ids_of<g_semas>},
    {3, WaitKind::EventFlag, ids_of<g_event_flags>},
    {4, WaitKind::Mbx, ids_of<g_mbxs>},
    {5, WaitKind::Vpl, ids_of<g_vpls>},
    {6, WaitKind::Fpl, ids_of<g_fpls>},
};

}  // namespace

// Slot 2 is register a2; slot 5 is the word at sp + 20. The stack offset is not reduced by the
// four register slots, because the MIPS calling convention reserves the first 16 bytes of the
// caller's argument area for a0-a3. `slot` must not be negative, or it would select a register
// below a0.
u32 arg(const Cpu &cpu, int slot) {
    constexpr int kRegisterSlots = 4;
    if (slot < kRegisterSlots) return cpu.r[kA0 + slot];
    return read32(cpu.r[kSp] + 4 * static_cast<u32>(slot));
}

// Handlers must ask this before they queue the caller or call block(): block() merely reports a
// call outside a thread and returns, leaving v0 without an error and any queue entry behind.
bool cannot_wait() { return in_interrupt() || current() == nullptr; }

// The test for 0 is needed because thread(0) answers the running thread, which would then be
// mistaken for the one looked up.
Thread *thread_by_id(s32 id) { return id == 0 ? nullptr : thread(id); }

// All three tests are needed. wake() resets wait_kind but leaves wait_value, so a thread woken
// from semaphore 3 still carries the value 3. Queues may therefore hold outdated entries, and this
// check filters them out. A thread that is also suspended counts as waiting: wake() then moves it
// to kSuspend instead of making it ready.
bool waits_on(const Thread &t, WaitKind kind, s32 id) {
    return (t.status == kWait || t.status == kWaitSuspend) && t.wait_kind == kind && t.wait_value == id;
}

// The thread it answers has already left the queue, so the caller must wake it or queue it again.
// With 4, 7 and 9 queued and thread 4 gone, it drops 4, answers thread 7 and leaves 9 for the next
// call.
Thread *next_waiter(std::deque<s32> &waiters, WaitKind kind, s32 id) {
    while (!waiters.empty()) {
        Thread *t = thread_by_id(waiters.front());
        // Popped before the check, so that outdated entries are discarded too and the loop comes
        // to an end.
        waiters.pop_front();
        if (t != nullptr && waits_on(*t, kind, id)) return t;
    }
    return nullptr;
}

// Takes plain thread ids, so a variable-size pool's queue of VplWaiter entries cannot be passed as
// it is. The queue must not belong to an object still in its table: delete_object moves it out and
// erases the object first.
void wake_deleted(const std::deque<s32> &waiters, WaitKind kind, s32 id) {
    // Waking in queue order gives rising ready stamps, so waiters of equal priority run in the
    // order they queued. An id queued twice is woken once, because wake() clears the wait kind and
    // the second check fails.
    for (const s32 waiter : waiters)
        if (Thread *t = thread_by_id(waiter); t != nullptr && waits_on(*t, kind, id)) wake(*t, kErrDeleted);
}

// Answers the value before the increment: 1 for the first object after an install, then 2.
s32 new_object_id() { return g_next_object++; }

std::span<const ObjectKind> object_kinds() { return kObjectKinds; }

// Works in three stages: empty the libraries' state, hook them into the timed jobs and wait
// queues, then register the exports. It can run again at each boot because register_job overwrites
// its slot and register_wait_queue ignores a function it already has. g_dma_direction is left
// alone on purpose, since it outlives IOP resets.
void install_libraries() {
    // The tables are emptied directly, not through delete_object, so no waiter is woken with
    // kErrDeleted.
    g_semas.clear();
    g_event_flags.clear();
    g_mbxs.clear();
    g_fpls.clear();
    g_vpls.clear();
    g_heaps.clear();
    // Drops the alarm records only; jobs already in the timed queue are not touched by this
    // function.
    g_alarms.clear();
    g_hard_timers.clear();
    g_irq_timers.clear();
    g_hard_timer_start.clear();
    g_irq_timer_reached.clear();
    g_irq_timers_16 = 0;
    g_irq_timers_32 = 0;
    g_next_hard_timer = 1;
    modload::reset();
    g_vblank_handlers.clear();
    g_vblank_start_waiters.clear();
    g_vblank_end_waiters.clear();
    g_strtok_next = 0;
    // The counter may restart only because the five object tables were emptied above; otherwise a
    // new object could get the id of a living one.
    g_next_object = 1;
    g_next_alarm = 1;
    // pick_thread prefers the lowest stamp among equal priorities. If threads stamped 5 and 9
    // share a priority and the first is rotated, its new stamp of 2^40 or more puts it behind the
    // second.
    g_rotate_order = kRotateOrderStart;

    // Without these entries fire() would report the job and drop it: a delayed thread, for
    // example, would never be woken by its job. Only the libraries' own kinds, 1 to 4, are set
    // here.
    register_job(kJobTimer, timrman::expiry_job);
    register_job(kJobAlarm, thbase::alarm_job);
    register_job(kJobDeleteThread, thbase::delete_job);
    register_job(kJobDelayWake, thbase::delay_job);
    // Each library that queues threads needs its function here. leave_wait_queues calls them all
    // when a thread is started, deleted or exits, so that no queue or pending delay keeps the id
    // of a thread that no longer waits. A new library with blocking calls must be added to this
    // list.
    register_wait_queue(thbase::leave_delay);
    register_wait_queue(thsemap::leave);
    register_wait_queue(thevent::leave);
    register_wait_queue(vblank::leave);
    register_wait_queue(thmsgbx::leave);
    register_wait_queue(thfpool::leave);
    register_wait_queue(thvpool::leave);
    register_wait_queue(modload::leave);

    // Walks the table strictly from front to back, naming each library with its version before its
    // exports; this walk is what turns the tables' order into trap ids.
    for (const Library &library : kLibraries) {
        register_hle_library(library.name, library.version);
        for (const Export &e : library.exports) def(library.name, e.number, e.name, e.handler);
    }
}

}  // namespace ps2::iop::kernel
