// The IOP's file library ioman, replaced by host code over the disc image: the descriptor table,
// the memory file rom0:ROMVER, the drivers that game modules add (recorded and initialised, their
// file operations never called) and the "iopio" state section.
#include "io.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "disc.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "state.hpp"
#include "watch.hpp"

namespace ps2::iop::io {

namespace {

// An open descriptor. A disc file keeps only where it lies and is read on demand; a memory file
// carries its bytes in data and does not use the sector.
struct File {
    u32 sector = 0;
    u32 size = 0;
    u64 position = 0;
    std::vector<u8> data;  // a memory file's contents
    bool memory = false;
};

struct Device {
    std::string name;
    u32 record;  // the driver's device record in IOP memory
};

constexpr std::size_t kMaxDevices = 16;
constexpr char kRomver[] = "0220EC20060210\n";
constexpr u32 kModeFile = 0x17;
constexpr u32 kModeDirectory = 0x27;

std::map<s32, File> g_files;
std::vector<Device> g_devices;

std::string lower(std::string s) {
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that a
    // char above 0x7F can have.
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string strip_digits(std::string s) {
    while (!s.empty() && std::isdigit(static_cast<unsigned char>(s.back()))) s.pop_back();
    // Only digits at the end go, so "cdrom0" becomes "cdrom" and one comparison serves all units
    // of a device.
    return s;
}

File *file(s32 fd) {
    const auto it = g_files.find(fd);
    return it == g_files.end() ? nullptr : &it->second;
}

}  // namespace

std::string device_of(const std::string &path) {
    const std::size_t colon = path.find(':');
    // A path without a colon gives an empty device name, which matches neither supported device in
    // open.
    if (colon == std::string::npos) return {};
    return strip_digits(lower(path.substr(0, colon)));
}

s32 open(const std::string &path, u32 flags) {
    const std::string device = device_of(path);
    File f;
    if (device == "rom") {
        // The device name is compared without regard to case or unit number, but the file name
        // after the colon must match exactly.
        if (path.substr(path.find(':') + 1) != "ROMVER") return kNoSuchFile;
        // The size leaves out the terminating zero of the literal, so the file is 15 bytes long
        // and ends in the newline.
        f.data.assign(kRomver, kRomver + sizeof kRomver - 1);
        f.size = static_cast<u32>(f.data.size());
        f.memory = true;
    } else if (device == "cdrom") {
        const std::optional<disc::Entry> e = disc::find(path);
        if (!e || e->directory) return kNoSuchFile;
        f.sector = e->sector;
        f.size = e->size;
    } else {
        // This search only chooses the wording of the log line; the open is refused either way.
        const bool added = std::any_of(g_devices.begin(), g_devices.end(), [&](const Device &d) {
            return strip_digits(lower(d.name)) == device;
        });
        std::fprintf(stderr, "[io] open %s (flags 0x%X) on unsupported device%s\n", path.c_str(), flags,
                     added ? " (a game driver added it with AddDrv; its file calls are not passed to it yet)" : "");
        return kNoSuchFile;
    }
    // Takes the lowest free number, so a closed descriptor is the first to be given out again. The
    // table changes only once a number is found, so a refused open leaves nothing behind.
    s32 fd = kFirstDescriptor;
    while (fd <= kLastDescriptor && g_files.count(fd) != 0) ++fd;
    if (fd > kLastDescriptor) return kTooManyFiles;
    g_files[fd] = std::move(f);
    if (kernel::g_trace_hle) std::fprintf(stderr, "[io] open %s -> %d\n", path.c_str(), fd);
    return fd;
}

s32 close(s32 fd) { return g_files.erase(fd) != 0 ? 0 : kBadDescriptor; }

s32 read(s32 fd, void *dst, u32 size) {
    File *f = file(fd);
    if (f == nullptr) return kBadDescriptor;
    if (f->position >= f->size) return 0;
    // The position is below the size here, so the difference cannot wrap. A read across the end is
    // cut short, and the next one returns 0.
    const u32 n = static_cast<u32>(std::min<u64>(f->size - f->position, size));
    if (f->memory) {
        std::memcpy(dst, f->data.data() + f->position, n);
    } else {
        // The disc is read in whole sectors around the wanted bytes. If a sector is 2048 bytes,
        // 2000 bytes from position 3000 need sectors 1 and 2 (first 1, end 3), and the copy starts
        // 952 bytes into the buffer.
        const u64 first = f->position / disc::kSectorSize;
        const u64 end = (f->position + n + disc::kSectorSize - 1) / disc::kSectorSize;
        // Starts as zeros, so bytes that the disc read does not fill reach the caller as 0.
        std::vector<u8> buffer((end - first) * disc::kSectorSize, 0);
        disc::read(f->sector + static_cast<u32>(first), static_cast<u32>(end - first), buffer.data());
        std::memcpy(dst, buffer.data() + f->position % disc::kSectorSize, n);
    }
    f->position += n;
    return static_cast<s32>(n);
}

s32 write(s32 fd, const void *data, u32 n) {
    if (fd == 1 || fd == 2) {
        const char *text = static_cast<const char *>(data);
        // Printing stops at the first zero byte, yet the full count is returned, so that the
        // caller does not take it for a short write. For other descriptors the data pointer is not
        // touched.
        kernel::print(std::string_view(text, strnlen(text, n)));
        return static_cast<s32>(n);
    }
    return file(fd) != nullptr ? kReadOnly : kBadDescriptor;
}

s64 seek(s32 fd, s64 offset, s32 whence) {
    File *f = file(fd);
    if (f == nullptr) return kBadDescriptor;
    // 2 counts from the end, 1 from the current position and any other value from the start. The
    // result is held between 0 and the size: in a 100-byte file, offset 10 from the end gives 100
    // and offset -200 gives 0.
    const s64 base = whence == 2 ? s64{f->size} : whence == 1 ? static_cast<s64>(f->position) : 0;
    f->position = static_cast<u64>(std::clamp<s64>(base + offset, 0, f->size));
    return static_cast<s64>(f->position);
}

// Answers for the disc only. On false, mode and size keep the values the caller put in them.
bool stat(const std::string &path, u32 &mode, u32 &size) {
    if (device_of(path) != "cdrom") return false;
    const std::optional<disc::Entry> e = disc::find(path);
    if (!e) return false;
    mode = e->directory ? kModeDirectory : kModeFile;
    size = e->size;
    return true;
}

void reset() {
    g_files.clear();
    g_devices.clear();
}

void state(state::Stream &s) {
    s.tag("iopio");
    constexpr u64 kLeast = 4 + 4 + 4 + 8 + 4 + 1;  // a descriptor with no data
    u32 count = static_cast<u32>(g_files.size());
    s.value(count);
    if (!s.writing) {
        // Tested before the table is cleared, so a count that cannot fit leaves the open files
        // alone. At 25 bytes or more for each descriptor, the 64-bit product cannot wrap.
        if (u64{count} * kLeast > s.available())
            throw std::runtime_error("IOP state: " + std::to_string(count) + " descriptors do not fit in the data left");
        g_files.clear();
    }
    // The iterator is followed only when writing. When reading, the table starts empty and each
    // descriptor number read creates its own entry.
    auto it = g_files.begin();
    for (u32 i = 0; i < count; ++i) {
        s32 fd = s.writing ? it->first : 0;
        s.value(fd);
        File &f = s.writing ? (it++)->second : g_files[fd];
        s.value(f.sector);
        s.value(f.size);
        s.value(f.position);
        s.vec(f.data);
        u8 memory = f.memory ? 1 : 0;
        s.value(memory);
        f.memory = memory != 0;
    }
}

// --- ioman's exports ----------------------------------------------------------------------------------

namespace {

constexpr u32 kPathLimit = 256;
constexpr u32 kReadLimit = 0x200000;
constexpr u32 kDriverFrame = 32;

// IOP addresses of the two return stubs, set by install_io. A driver's init or deinit returns to
// them, which brings control back to added_back or deleted_back.
u32 g_added_back = 0;
u32 g_deleted_back = 0;
// Unsupported exports already reported, by export number; kept for the whole run.
std::vector<bool> g_unsupported_shown(32, false);

using kernel::answer;

std::string path_at(u32 address) { return kernel::guest_string(address, kPathLimit); }

void open_export(Cpu &c) { answer(c, open(path_at(c.r[kA0]), c.r[kA1])); }
void close_export(Cpu &c) { answer(c, close(static_cast<s32>(c.r[kA0]))); }

void read_export(Cpu &c) {
    u32 size = c.r[kA2];
    // The size comes from the IOP program, so it is capped before it decides how much host memory
    // is allocated.
    if (size > kReadLimit) {
        bad_span("ioman read", c.r[kA1], size, "cut to 2 MiB");
        size = kReadLimit;
    }
    std::vector<u8> buffer(size);
    const s32 n = read(static_cast<s32>(c.r[kA0]), buffer.data(), size);
    // A negative result is an error code: the loop then copies nothing and the code goes to the
    // caller as it is.
    for (s32 i = 0; i < n; ++i) write8(c.r[kA1] + static_cast<u32>(i), buffer[static_cast<std::size_t>(i)]);
    answer(c, n);
}

void write_export(Cpu &c) {
    const s32 fd = static_cast<s32>(c.r[kA0]);
    const u32 count = c.r[kA2];
    // Console text is gathered here byte by byte, because it lies in IOP memory and write() takes
    // a host pointer. As in write(), a zero byte ends the text but the whole count is answered.
    if (fd == 1 || fd == 2) {
        std::string text;
        for (u32 i = 0; i < count; ++i) {
            const char ch = static_cast<char>(read8(c.r[kA1] + i));
            if (ch == 0) break;
            text += ch;
        }
        kernel::print(text);
        answer(c, static_cast<s32>(count));
        return;
    }
    // A null pointer will do, since write() does not look at the data for descriptors other than 1
    // and 2.
    answer(c, write(fd, nullptr, count));
}

void lseek_export(Cpu &c) {
    // The offset is taken as signed, so that a program can seek backwards.
    answer(c, static_cast<s32>(seek(static_cast<s32>(c.r[kA0]), static_cast<s32>(c.r[kA1]), static_cast<s32>(c.r[kA2]))));
}

void getstat_export(Cpu &c) {
    constexpr u32 kStatBytes = 40;
    u32 mode = 0;
    u32 size = 0;
    // A path that is not found leaves the program's buffer untouched.
    if (!stat(path_at(c.r[kA0]), mode, size)) {
        answer(c, kNoSuchFile);
        return;
    }
    // The whole 40-byte record is zeroed before the two known fields are set, so the others read
    // as 0 and not as old memory. Mode is at offset 0 and size at offset 8.
    fill_ram("ioman getstat", c.r[kA1], 0, kStatBytes);
    write32(c.r[kA1], mode);
    write32(c.r[kA1] + 8, size);
    answer(c, 0);
}

template <u32 Number, bool Path>
void unsupported(Cpu &c) {
    // Indexed by export number. Handlers take nothing but the Cpu, so each unsupported export gets
    // its own instance of the template; Path tells whether a0 is printed as a string or as a
    // descriptor.
    static constexpr const char *kNames[32] = {
        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "ioctl", "remove", "mkdir",
        "rmdir",  "dopen", "dclose", "dread", nullptr, "chstat", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
        nullptr, "rename", nullptr, "sync", nullptr, nullptr, nullptr, "devctl"};
    if (!g_unsupported_shown[Number]) {
        g_unsupported_shown[Number] = true;
        if (Path)
            std::fprintf(stderr, "[io] ioman %s(%s) is not supported, answered -1 (shown once, ra 0x%08X)\n",
                         kNames[Number], path_at(c.r[kA0]).c_str(), c.r[kRa]);
        else
            std::fprintf(stderr, "[io] ioman %s(%d) is not supported, answered -1 (shown once, ra 0x%08X)\n",
                         kNames[Number], static_cast<s32>(c.r[kA0]), c.r[kRa]);
    }
    answer(c, kernel::kErrRefused);
}

// The driver's operations table from its device record: init is word 0, deinit word 1.
u32 driver_function(u32 record, u32 word) {
    // The table's address is at offset 16 of the record. A missing table gives 0, the same as an
    // empty slot, and the callers take 0 to mean that there is nothing to run.
    const u32 table = read32(record + 16);
    return table == 0 ? 0 : read32(table + 4 * word);
}

// Runs a driver function on the calling thread: the caller's ra and the record are kept in a
// frame below sp, and the function returns into `back`, which puts them back.
void enter_driver(Cpu &c, u32 function, u32 record, u32 back) {
    // The values are kept from offset 16 up, because under the MIPS o32 convention the called
    // function may store its four argument registers in the lowest 16 bytes.
    c.r[kSp] -= kDriverFrame;
    write32(c.r[kSp] + 16, c.r[kRa]);
    write32(c.r[kSp] + 20, record);
    c.r[kA0] = record;
    c.r[kRa] = back;
    // Both pc and npc are set, so that execution goes on in the driver from its first instruction.
    // The handler must not answer yet; the stub's handler does that after the function returns.
    c.pc = function;
    c.npc = function + 4;
}

// Leaves the frame of enter_driver: the record, with ra and sp restored and pc at the caller.
u32 leave_driver(Cpu &c) {
    // Relies on the driver having put sp back to its value at entry; both words are read before
    // the frame is given up.
    const u32 ra = read32(c.r[kSp] + 16);
    const u32 record = read32(c.r[kSp] + 20);
    c.r[kSp] += kDriverFrame;
    c.r[kRa] = ra;
    c.pc = ra;
    c.npc = ra + 4;
    return record;
}

void drop_driver(u32 record) {
    // Matched by record address and not by name, since that is what the frame carries across the
    // driver call.
    std::erase_if(g_devices, [record](const Device &d) { return d.record == record; });
}

void add_drv(Cpu &c) {
    const u32 record = c.r[kA0];
    const std::string name = path_at(read32(record));
    const u32 init = driver_function(record, 0);
    std::fprintf(stderr, "[io] AddDrv %s (device 0x%08X, init 0x%08X, ra 0x%08X)\n", name.c_str(), record, init,
                 c.r[kRa]);
    // Refused before the driver is recorded or its init runs, so a full table needs nothing
    // undone.
    if (g_devices.size() >= kMaxDevices) {
        answer(c, kernel::kErrRefused);
        return;
    }
    // Recorded before init runs; added_back takes the entry out again if init fails.
    g_devices.push_back({name, record});
    if (init == 0) {
        answer(c, 0);
        return;
    }
    enter_driver(c, init, record, g_added_back);
}

void added_back(Cpu &c) {
    // v0 still holds the driver's own result here. It has to be read before answer puts the result
    // of AddDrv in its place.
    const s32 result = static_cast<s32>(c.r[kV0]);
    const u32 record = leave_driver(c);
    if (result < 0) {
        drop_driver(record);
        std::fprintf(stderr, "[io] AddDrv: the init of driver 0x%08X failed (%d)\n", record, result);
    }
    answer(c, result < 0 ? kernel::kErrRefused : 0);
}

void del_drv(Cpu &c) {
    const std::string name = path_at(c.r[kA0]);
    // The name must match as it was registered, with its case and digits, unlike the loose match
    // in open.
    const auto it = std::find_if(g_devices.begin(), g_devices.end(), [&](const Device &d) { return d.name == name; });
    std::fprintf(stderr, "[io] DelDrv %s%s\n", name.c_str(), it == g_devices.end() ? ": no such driver" : "");
    if (it == g_devices.end()) {
        answer(c, kernel::kErrRefused);
        return;
    }
    const u32 deinit = driver_function(it->record, 1);
    // Without a deinit there is nothing to wait for, so the entry goes at once.
    if (deinit == 0) {
        g_devices.erase(it);
        answer(c, 0);
        return;
    }
    // The entry stays in the table while deinit runs; deleted_back removes it only on success, so
    // a driver that refuses to stop remains listed.
    enter_driver(c, deinit, it->record, g_deleted_back);
}

void deleted_back(Cpu &c) {
    const s32 result = static_cast<s32>(c.r[kV0]);
    const u32 record = leave_driver(c);
    if (result < 0) {
        std::fprintf(stderr, "[io] DelDrv: the deinit of driver 0x%08X failed (%d)\n", record, result);
    } else {
        drop_driver(record);
    }
    answer(c, result < 0 ? kernel::kErrRefused : 0);
}

// One row of the export table: the number under which IOP modules import the function, its name
// and the host handler that install_io binds to it.
struct Export {
    u32 number;
    const char *name;
    void (*handler)(Cpu &);
};

constexpr Export kIoman[] = {
    {4, "open", open_export},
    {5, "close", close_export},
    {6, "read", read_export},
    {7, "write", write_export},
    {8, "lseek", lseek_export},
    {9, "ioctl", unsupported<9, false>},
    {10, "remove", unsupported<10, true>},
    {11, "mkdir", unsupported<11, true>},
    {12, "rmdir", unsupported<12, true>},
    {13, "dopen", unsupported<13, true>},
    {14, "dclose", unsupported<14, false>},
    {15, "dread", unsupported<15, false>},
    {16, "getstat", getstat_export},
    {17, "chstat", unsupported<17, true>},
    {20, "AddDrv", add_drv},
    {21, "DelDrv", del_drv},
    {25, "rename", unsupported<25, true>},
    {27, "sync", unsupported<27, true>},
    {31, "devctl", unsupported<31, true>},
};

}  // namespace

}  // namespace ps2::iop::io

namespace ps2::iop {

void kernel::install_io() {
    // Clears descriptors and drivers left from an earlier run. The return stubs are made before
    // the exports are defined, so AddDrv and DelDrv have valid return addresses from their first
    // call.
    io::reset();
    io::g_added_back = hle_stub(io::added_back);
    io::g_deleted_back = hle_stub(io::deleted_back);
    register_hle_library("ioman", 0x104);
    for (const io::Export &e : io::kIoman) def("ioman", e.number, e.name, e.handler);
}

}  // namespace ps2::iop
