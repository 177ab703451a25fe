// modload: the module manager. Guest modules load further modules from the disc (LoadStartModule),
// link modules that lie in IOP memory (LoadModuleBuffer), start linked ones (StartModule) and read
// the module table. A caller that loads and starts a module sleeps until the module's start routine
// has returned, and gets the module id then; the start result goes to the address it gave.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cdvd.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "watch.hpp"

namespace ps2::iop::kernel {

namespace {

constexpr std::size_t kPathLimit = 256;
constexpr std::size_t kNameLimit = 64;
constexpr u32 kSegmentMask = 0x1FFFFFFF;
constexpr u32 kStatusBytes = 80;
constexpr std::size_t kStatusNameChars = 55;

// A caller asleep until a module's start has reported. The completion wakes it only while this
// very wait still stands: a thread released, terminated or restarted meanwhile has left it (and
// may since wait for something else, even another module).
struct Wait {
    s32 thread = 0;
    bool blocked = false;  // the caller went to sleep
    bool done = false;     // the start has reported
};
std::map<s32, std::shared_ptr<Wait>> g_waits;  // by thread id

void end_wait(const std::shared_ptr<Wait> &wait, s32 id) {
    const auto it = g_waits.find(wait->thread);
    if (it == g_waits.end() || it->second != wait) return;
    g_waits.erase(it);
    Thread *t = thread_by_id(wait->thread);
    if (t != nullptr && waits_on(*t, WaitKind::Host, 0)) wake(*t, static_cast<u32>(id));
}

// Puts the caller to sleep until `wait` ends.
void sleep_on(Cpu &c, const std::shared_ptr<Wait> &wait) {
    wait->blocked = true;
    g_waits[wait->thread] = wait;
    block(c, WaitKind::Host, 0);
}

// The argument bytes of a module start: empty unless the length and the address are not 0 and
// the bytes lie inside RAM.
std::string argument_block(u32 length, u32 address) {
    if (length == 0 || address == 0 || u64{address & kSegmentMask} + length > kRamBytes) return {};
    const u32 at = address & kRamMask;
    return std::string(reinterpret_cast<const char *>(g_ram + at), length);
}

ModuleDone completion(std::shared_ptr<Wait> wait, u32 result_address) {
    return [wait = std::move(wait), result_address](s32 id, s32 result) {
        if (result_address != 0) write32(result_address, static_cast<u32>(result));
        wait->done = true;
        if (wait->blocked) end_wait(wait, id);
    };
}

std::string lower(std::string s) {
    for (char &ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

// The ids of the modules whose name is the guest's name, case aside, in id order.
std::vector<s32> modules_named(u32 name_address) {
    const std::string name = lower(guest_string(name_address, kNameLimit));
    std::vector<s32> ids;
    for (const auto &[id, m] : g_modules)
        if (lower(m.name) == name) ids.push_back(id);
    return ids;
}

// Writes the first min(count, capacity) ids at `buffer` and the count at `total` (when not 0).
void write_ids(const std::vector<s32> &ids, u32 buffer, u32 capacity, u32 total) {
    for (std::size_t i = 0; i < ids.size() && i < capacity; ++i)
        write32(buffer + 4 * static_cast<u32>(i), static_cast<u32>(ids[i]));
    if (total != 0) write32(total, static_cast<u32>(ids.size()));
}

void link_from(Cpu &c, u32 address) {
    const u32 p = address & kSegmentMask;
    if (p >= kRamBytes) return answer(c, kErrCannotLoad);
    const std::vector<u8> bytes(g_ram + p, g_ram + kRamBytes);
    const s32 id = link_module(bytes, "buffer");
    answer(c, id < 0 ? kErrCannotLoad : id);
}

}  // namespace

namespace modload {

void load_start_module(Cpu &c) {
    // An interrupt handler cannot wait for a start: nothing is loaded.
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    if (current() == nullptr) return answer(c, kErrNoModule);
    const std::string args = argument_block(c.r[kA1], c.r[kA2]);
    const std::string path = guest_string(c.r[kA0], kPathLimit);
    auto wait = std::make_shared<Wait>();
    wait->thread = g_current;
    const s32 id = load_module(path, args, completion(wait, c.r[kA3]));
    // A module that links but cannot start is listed and answers kErrNoModule; any other refusal
    // is a module that cannot be loaded.
    if (id < 0) return answer(c, id == kErrNoModule ? kErrNoModule : kErrCannotLoad);
    if (wait->done) return answer(c, id);  // started by the host already
    sleep_on(c, wait);
}

void start_module(Cpu &c) {
    if (in_interrupt()) return answer(c, kErrIllegalContext);
    if (current() == nullptr) return answer(c, kErrNoModule);
    const s32 id = static_cast<s32>(c.r[kA0]);
    const std::string args = argument_block(c.r[kA2], c.r[kA3]);
    auto wait = std::make_shared<Wait>();
    wait->thread = g_current;
    if (!iop::start_module(id, args, completion(wait, arg(c, 4)))) return answer(c, kErrNoModule);
    sleep_on(c, wait);
}

void load_module_buffer_address(Cpu &c) {
    if (c.r[kA1] != 0 || c.r[kA2] != 0)
        std::fprintf(stderr,
                     "[iop] modload LoadModuleBufferAddress: destination 0x%08X offset 0x%X ignored, the module is "
                     "linked elsewhere\n",
                     c.r[kA1], c.r[kA2]);
    link_from(c, c.r[kA0]);
}

void load_module_buffer(Cpu &c) { link_from(c, c.r[kA0]); }

void set_module_flags(Cpu &c) { answer(c, 0); }

void get_module_id_list(Cpu &c) {
    std::vector<s32> ids;
    for (const auto &[id, m] : g_modules) ids.push_back(id);
    write_ids(ids, c.r[kA0], c.r[kA1], c.r[kA2]);
    answer(c, 0);
}

void get_module_id_list_by_name(Cpu &c) {
    write_ids(modules_named(c.r[kA0]), c.r[kA1], c.r[kA2], c.r[kA3]);
    answer(c, 0);
}

void refer_module_status(Cpu &c) {
    const auto it = g_modules.find(static_cast<s32>(c.r[kA0]));
    if (it == g_modules.end()) return answer(c, kErrNoModule);
    const Module &m = it->second;
    u8 record[kStatusBytes] = {};
    const std::size_t name_length = std::min(m.name.size(), kStatusNameChars);
    std::memcpy(record, m.name.data(), name_length);
    const auto put = [&](u32 offset, u32 value) { std::memcpy(record + offset, &value, sizeof value); };
    put(56, static_cast<u32>(m.id));
    put(64, m.entry);
    put(68, m.gp);
    put(72, m.base);
    put(76, m.size);
    const u32 at = c.r[kA1];
    constexpr const char *kWhat = "modload ReferModuleStatus";
    if ((at & kRamMask) + u64{kStatusBytes} > kRamBytes) {
        bad_span(kWhat, at, kStatusBytes, "written round to the start");
        if ((at & kRamMask) + u64{name_length} > kRamBytes) bad_span(kWhat, at, name_length, "written round to the start");
    }
    for (u32 i = 0; i < kStatusBytes; ++i) g_ram[(at + i) & kRamMask] = record[i];
    answer(c, 0);
}

void search_module_by_name(Cpu &c) {
    const std::vector<s32> ids = modules_named(c.r[kA0]);
    answer(c, ids.empty() ? kErrNoModule : ids.front());
}

void leave(s32 thread_id) { g_waits.erase(thread_id); }

void reset() { g_waits.clear(); }

}  // namespace modload

}  // namespace ps2::iop::kernel
