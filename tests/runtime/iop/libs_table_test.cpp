// The system libraries' table: every export at its trap id in registration order and reached by
// its number, the libraries' versions, an export no library lists, and the object ids that all kinds of object share.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "iop.hpp"
#include "iop/kernel.hpp"
#include "iop/libs.hpp"
#include "runtime/iop/harness.hpp"

namespace {
namespace libs_table_test {

using namespace ps2;
namespace kernel = iop::kernel;
using iop_test::call_export;
using iop_test::put_word;

struct Library {
    const char *name;
    u32 version;
    const char *exports;  // "number name" pairs in registration order
};

// The console's libraries as modules import them; the order fixes the trap ids for good.
const Library kLibraries[] = {
    {"sysmem", 0x101,
     "4 AllocSysMemory, 5 FreeSysMemory, 6 QueryMemSize, 7 QueryMaxFreeMemSize, 8 QueryTotalFreeMemSize, "
     "9 QueryBlockTopAddress, 10 QueryBlockSize, 14 Kprintf"},
    {"loadcore", 0x101,
     "4 FlushIcache, 5 FlushDcache, 6 RegisterLibraryEntries, 7 ReleaseLibraryEntries, 12 QueryBootMode, "
     "27 SetRebootTimeLibraryHandlingMode"},
    {"intrman", 0x102,
     "4 RegisterIntrHandler, 5 ReleaseIntrHandler, 6 EnableIntr, 7 DisableIntr, 8 CpuDisableIntr, 9 CpuEnableIntr, "
     "17 CpuSuspendIntr, 18 CpuResumeIntr, 23 QueryIntrContext"},
    {"thbase", 0x101,
     "4 CreateThread, 5 DeleteThread, 6 StartThread, 7 StartThreadArgs, 8 ExitThread, 9 ExitDeleteThread, "
     "10 TerminateThread, 11 iTerminateThread, 12 DisableDispatchThread, 13 EnableDispatchThread, "
     "14 ChangeThreadPriority, 15 iChangeThreadPriority, 16 RotateThreadReadyQueue, 17 iRotateThreadReadyQueue, "
     "18 ReleaseWaitThread, 19 iReleaseWaitThread, 20 GetThreadId, 21 CheckThreadStack, 22 ReferThreadStatus, "
     "23 iReferThreadStatus, 24 SleepThread, 25 WakeupThread, 26 iWakeupThread, 27 CancelWakeupThread, "
     "28 iCancelWakeupThread, 29 SuspendThread, 30 iSuspendThread, 31 ResumeThread, 32 iResumeThread, "
     "33 DelayThread, 34 GetSystemTime, 35 SetAlarm, 36 iSetAlarm, 37 CancelAlarm, 38 iCancelAlarm, "
     "39 USec2SysClock, 40 SysClock2USec, 41 GetSystemStatusFlag, 43 GetSystemTimeLow, "
     "42 GetThreadCurrentPriority, 44 ReferSystemStatus, 45 ReferThreadRunStatus, 46 GetThreadStackFreeSize, "
     "47 GetThreadmanIdList"},
    {"thsemap", 0x101,
     "4 CreateSema, 5 DeleteSema, 6 SignalSema, 7 iSignalSema, 8 WaitSema, 9 PollSema, 11 ReferSemaStatus, "
     "12 iReferSemaStatus"},
    {"thevent", 0x101,
     "4 CreateEventFlag, 5 DeleteEventFlag, 6 SetEventFlag, 7 iSetEventFlag, 8 ClearEventFlag, 9 iClearEventFlag, "
     "10 WaitEventFlag, 11 PollEventFlag, 12 iPollEventFlag, 13 ReferEventFlagStatus, 14 iReferEventFlagStatus"},
    {"thmsgbx", 0x101,
     "4 CreateMbx, 5 DeleteMbx, 6 SendMbx, 7 iSendMbx, 8 ReceiveMbx, 9 PollMbx, 11 ReferMbxStatus, "
     "12 iReferMbxStatus"},
    {"thfpool", 0x101, "4 CreateFpl, 5 DeleteFpl, 6 AllocateFpl, 7 pAllocateFpl, 8 ipAllocateFpl, 9 FreeFpl"},
    {"thvpool", 0x101,
     "4 CreateVpl, 5 DeleteVpl, 6 AllocateVpl, 7 pAllocateVpl, 8 ipAllocateVpl, 9 FreeVpl, 11 ReferVplStatus, "
     "12 iReferVplStatus"},
    {"sysclib", 0x103,
     "4 setjmp, 5 longjmp, 6 _toupper, 7 _tolower, 8 look_ctype_table, 10 memchr, 11 memcmp, 12 memcpy, "
     "13 memmove, 14 memset, 15 bcmp, 16 bcopy, 17 bzero, 19 sprintf, 20 strcat, 21 strchr, 22 strcmp, "
     "23 strcpy, 25 index, 27 strlen, 28 strncat, 29 strncmp, 30 strncpy, 32 strrchr, 34 strstr, 35 strtok, "
     "36 strtol, 38 strtoul, 40 _wmemcopy, 41 _wmemset, 42 vsprintf"},
    {"stdio", 0x102, "4 printf, 6 putchar, 7 puts"},
    {"modload", 0x102,
     "7 LoadStartModule, 8 StartModule, 9 LoadModuleBufferAddress, 10 LoadModuleBuffer, 30 SetModuleFlags, "
     "16 GetModuleIdList, 18 GetModuleIdListByName, 17 ReferModuleStatus, 22 SearchModuleByName"},
    {"vblank", 0x101,
     "4 WaitVblankStart, 5 WaitVblankEnd, 6 WaitVblank, 7 WaitNonVblank, 8 RegisterVblankHandler, "
     "9 ReleaseVblankHandler"},
    {"timrman", 0x101,
     "4 AllocHardTimer, 5 ReferHardTimer, 6 FreeHardTimer, 7 SetTimerMode, 8 GetTimerStatus, 9 SetTimerCounter, "
     "10 GetTimerCounter, 11 SetTimerCompare, 16 GetHardTimerIntrCode, 20 SetTimerHandler, 22 SetupHardTimer, "
     "23 StartHardTimer, 24 StopHardTimer"},
    {"dmacman", 0x101,
     "16 dmac_set_dpcr2, 17 dmac_get_dpcr2, 28 sceSetSliceDMA, 32 sceStartDMA, 33 sceSetDMAPriority, "
     "34 sceEnableDMAChannel, 35 sceDisableDMAChannel"},
    {"heaplib", 0x101, "4 CreateHeap, 5 DeleteHeap, 6 AllocHeapMemory, 7 FreeHeapMemory"},
};

struct Entry {
    std::string library;
    u32 number;
    std::string name;
};

std::vector<Entry> expected_entries() {
    std::vector<Entry> entries;
    for (const Library &l : kLibraries) {
        std::istringstream in(l.exports);
        Entry e{l.name, 0, ""};
        while (in >> e.number >> e.name) {
            if (e.name.back() == ',') e.name.pop_back();
            entries.push_back(e);
        }
    }
    return entries;
}

class IopLibTable : public ::testing::Test {
protected:
    void SetUp() override { iop_test::boot(); }
};

// After the two kernel stubs (ids 0 and 1), the 181 exports take ids 2-182 in registration order;
// each id, called, is the export of that name (its trace line says so).
TEST_F(IopLibTable, EveryExportHoldsItsTrapIdInRegistrationOrder) {
    const std::vector<Entry> entries = expected_entries();
    ASSERT_EQ(entries.size(), 181u);
    for (const Library &l : kLibraries) EXPECT_EQ(kernel::g_hle_versions.at(l.name), l.version) << l.name;

    iop::set_trace(false, true);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry &e = entries[i];
        SCOPED_TRACE(e.library + ":" + e.name);
        const u32 id = static_cast<u32>(2 + i);
        ASSERT_LT(id, kernel::g_hle.size());
        EXPECT_EQ(kernel::g_hle[id].library, e.library);
        EXPECT_EQ(kernel::g_hle[id].export_number, e.number);
        EXPECT_EQ(iop_test::export_id(e.library.c_str(), e.number), id);

        // Called with no thread and zero arguments, as far as the call goes.
        iop::g_cpu = {};
        iop::g_cpu.r[iop::kV0] = 0xEEEE;
        testing::internal::CaptureStderr();
        iop::call_hle(iop::g_cpu, id);
        const std::string printed = testing::internal::GetCapturedStderr();
        const std::string trace = "[iop-hle] " + e.library + ":" + e.name +
                                  "(00000000, 00000000, 00000000, 00000000) ra 0x00000000 thread 0\n";
        // Some print after their trace: puts of the empty string at 0 an empty console line,
        // LoadModuleBuffer at 0 the loader's refusal, sceStartDMA(0) the channel's start.
        EXPECT_EQ(printed.substr(0, trace.size()), trace);
    }
    iop::set_trace(false, false);

    // 43 was registered before 42; each is reached by its own number.
    kernel::g_now = 0x1234'5678'9ull;
    EXPECT_EQ(call_export("thbase", 43), 0x2345'6789);
    EXPECT_EQ(call_export("thbase", 42), 127);
    EXPECT_EQ(iop_test::export_id("thbase", 43) + 1, iop_test::export_id("thbase", 42));
}

// An import of an export that the library does not list (thbase #48) is linked as missing: its
// first call is reported and every call answers 0; its neighbour #42 traps into its handler.
TEST_F(IopLibTable, AnUnlistedExportIsLinkedAsMissing) {
    constexpr u32 kTable = 0x00080000;
    const u32 words[] = {0x41E00000, 0, 0x101, 0x61626874, 0x00006573,  // "thbase"
                         0x03E00008, 0x2400002A, 0x03E00008, 0x24000030, 0, 0};
    for (u32 i = 0; i < std::size(words); ++i) put_word(kTable + 4 * i, words[i]);
    const std::size_t before = kernel::g_hle.size();
    kernel::link_imports(kTable, sizeof words);
    EXPECT_EQ(iop_test::word(kTable + 20), 0xFC000000u | iop_test::export_id("thbase", 42));
    EXPECT_EQ(iop_test::word(kTable + 28), 0xFC000000u | static_cast<u32>(before)) << "a new, missing entry";
    EXPECT_EQ(iop_test::word(kTable + 32), 0x24000030u);

    iop::g_cpu.r[iop::kRa] = 0x00051000;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        iop::g_cpu.r[iop::kV0] = 0xEEEE;
        iop::call_hle(iop::g_cpu, static_cast<u32>(before));
        EXPECT_EQ(iop::g_cpu.r[iop::kV0], 0u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[iop] missing thbase #48 called from 0x00051000\n");
}

// Semaphores and event flags (and the other kinds to come) share one counter: ids run on across
// kinds, a deleted id is not given again, and an IOP reboot starts them at 1.
TEST_F(IopLibTable, ObjectIdsRunOnAcrossKindsAndRestartAfterAReboot) {
    constexpr u32 kBlock = 0x00080000;
    for (u32 i = 0; i < 4; ++i) put_word(kBlock + 4 * i, 0);
    EXPECT_EQ(call_export("thsemap", 4, {kBlock}), 1);
    EXPECT_EQ(call_export("thevent", 4, {kBlock}), 2);
    EXPECT_EQ(call_export("thsemap", 4, {kBlock}), 3);
    EXPECT_EQ(call_export("thevent", 5, {2}), 0);
    EXPECT_EQ(call_export("thevent", 4, {kBlock}), 4);
    EXPECT_EQ(call_export("thevent", 6, {2, 1}), -409) << "gone for good";

    iop_test::run(1000);
    iop::soft_reset();
    EXPECT_TRUE(kernel::g_semas.empty());
    EXPECT_TRUE(kernel::g_event_flags.empty());
    EXPECT_EQ(call_export("thsemap", 4, {kBlock}), 1);
    EXPECT_EQ(call_export("thsemap", 6, {3}), -408);
}

}  // namespace libs_table_test
}  // namespace
