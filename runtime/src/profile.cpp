// The sampling profiler. The sampler thread sends SIGPROF to the sampled thread about once a
// millisecond; the handler, on that thread, copies its instruction pointer and the 8 bytes at its
// stack pointer (the return address when it stood at a function's first instruction or in a
// function without a frame) into the next slot of a buffer allocated before sampling began. The
// report is made after the run, from the executable's own symbol table.
#include "profile.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "options.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2 {

namespace {

// Both words are raw run-time addresses. `caller` is whatever lay at the stack pointer, so it may
// be a local or saved value instead of a return address; readers must test it before use.
struct Sample {
    std::uint64_t ip;
    std::uint64_t caller;
};

// Read once, when arm() sizes the buffer; a later change has no effect on a run that is already
// armed.
std::size_t g_capacity = profile::kSamples;
// Owns the memory that g_slots points into, so it must not be resized once sampling has begun.
std::vector<Sample> g_samples;
// The buffer as the handler sees it: written before sampling starts, read-only afterwards.
Sample *g_slots = nullptr;
std::size_t g_slot_count = 0;
// Slots filled so far, never more than g_slot_count. The handler is the only one to raise it.
std::atomic<std::size_t> g_count{0};
// The handler keeps samples while this is set; the sampler thread runs while g_running is.
std::atomic<bool> g_sampling{false};
std::atomic<bool> g_running{false};
// Set by the first arm() and never cleared, so a process samples at most once.
bool g_armed = false;
pthread_t g_target{};
std::thread g_thread;

// A signal handler must not wait for a lock that the thread it interrupted may be holding, so
// these atomics have to work without one.
static_assert(std::atomic<std::size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Runs on the sampled thread, between any two of its instructions: it touches only the buffer. The
// word at the stack pointer may lie in what the address sanitizer counts as a frame's red zone.
__attribute__((no_sanitize("address", "thread"))) void on_sample(int, siginfo_t *, void *context) {
    // A signal sent just before the stop can still be delivered later; it ends here without
    // touching the buffer.
    if (!g_sampling.load(std::memory_order_relaxed)) return;
    // On processors other than x86-64 both stay 0, and the sample still takes a slot.
    std::uint64_t ip = 0;
    std::uint64_t caller = 0;
#if defined(__x86_64__)
    const auto *uc = static_cast<const ucontext_t *>(context);
    ip = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    const auto sp = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
    if (sp != 0) caller = *reinterpret_cast<const volatile std::uint64_t *>(sp);
#else
    (void)context;
#endif
    // A plain load and store are enough in place of an atomic increment: SIGPROF is blocked while
    // its own handler runs, so the handler never interrupts itself.
    const std::size_t n = g_count.load(std::memory_order_relaxed);
    // A full buffer keeps the earliest samples and drops the rest. With a capacity of 1000,
    // roughly the first second is kept.
    if (n >= g_slot_count) return;
    g_slots[n] = Sample{ip, caller};
    g_count.store(n + 1, std::memory_order_relaxed);
}

void sampler() {
    while (g_running.load()) {
        ::pthread_kill(g_target, SIGPROF);
        // The pause counts wall time, so a sampled thread that is blocked or sleeping is sampled
        // as well, at the place where it waits.
        os::sleep_ms(1);
    }
}

// Must be called on the thread to be sampled, since it takes the calling thread as the target. The
// handler has to be installed before the sampler thread starts: the default action of SIGPROF ends
// the process.
void arm() {
    if (g_armed) return;
    g_armed = true;
    g_target = ::pthread_self();
    g_samples.assign(g_capacity, Sample{0, 0});
    g_slots = g_samples.data();
    g_slot_count = g_samples.size();
    g_count = 0;
    // SA_RESTART: the sampled thread's reads and writes go on after a sample instead of failing.
    struct sigaction action {};
    action.sa_sigaction = on_sample;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    // On failure no sampler thread is started and both flags stay clear; write_profile() then has
    // nothing to join and reports zero samples.
    if (::sigaction(SIGPROF, &action, nullptr) != 0) {
        std::fprintf(stderr, "[profile] cannot open the emulation thread (error %lu)\n",
                     static_cast<unsigned long>(errno));
        return;
    }
    g_sampling = true;
    // Set before the thread is created, otherwise sampler() could find it false and return at
    // once.
    g_running = true;
    g_thread = std::thread(sampler);
}

// The running program as loaded: where its segments lie and where its file's addresses start.
struct Image {
    // Run-time address minus address in the file. Symbol values are file addresses, so name_of()
    // subtracts this before looking one up.
    std::uintptr_t bias = 0;
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;
    std::string file_name;
    std::vector<profile::Symbol> symbols;

    // The range is half open and spans all loaded segments, data as well as code. With low and
    // high both 0 it contains nothing.
    bool contains(std::uint64_t address) const { return address >= low && address < high; }
};

int find_program(dl_phdr_info *info, std::size_t, void *data) {
    auto &image = *static_cast<Image *>(data);
    // The first object listed is the program itself.
    image.bias = info->dlpi_addr;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD) continue;
        low = std::min<std::uintptr_t>(low, info->dlpi_addr + ph.p_vaddr);
        // p_memsz also covers the zero-filled part of a segment that takes no room in the file.
        high = std::max<std::uintptr_t>(high, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
    }
    if (low < high) {
        image.low = low;
        image.high = high;
    }
    // A result other than zero ends dl_iterate_phdr, so the shared libraries listed next cannot
    // overwrite the program's values.
    return 1;
}

// Built on first use and kept, because it reads and sorts the whole symbol table. It allocates and
// reads files, so the signal handler must not call it.
const Image &self_image() {
    static const Image image = [] {
        Image i;
        ::dl_iterate_phdr(find_program, &i);
        char file[4096];
        const ssize_t n = ::readlink("/proc/self/exe", file, sizeof file - 1);
        const std::string exe = n > 0 ? std::string(file, static_cast<std::size_t>(n)) : std::string("kestrel");
        // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, which keeps the whole
        // name.
        i.file_name = exe.substr(exe.find_last_of('/') + 1);
        i.symbols = profile::load_symbols("/proc/self/exe");
        return i;
    }();
    return image;
}

std::string demangled(const std::string &name) {
    int status = 0;
    char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    // Names that are not mangled C++ names, such as "main", give null and are returned as they
    // are. Otherwise the text was allocated with malloc and has to be freed here.
    if (text == nullptr) return name;
    std::string result = status == 0 ? std::string(text) : name;
    std::free(text);
    return result;
}

std::string name_of(const Image &image, std::uint64_t address) {
    if (image.contains(address)) {
        const std::uint64_t offset = address - image.bias;
        // Finds the last symbol at or below the offset. With bias 0x1000 and symbols at 0x400 and
        // 0x500, address 0x1450 has offset 0x450; upper_bound stops at 0x500 and the one before
        // it, 0x400, gives the name.
        const auto after = std::upper_bound(image.symbols.begin(), image.symbols.end(), offset,
                                            [](std::uint64_t a, const profile::Symbol &s) { return a < s.address; });
        if (after != image.symbols.begin()) return demangled(std::prev(after)->name);
        // Reached when no symbol lies at or below the offset, as in a stripped program: the file
        // name and offset stand in for the function.
        char text[64];
        std::snprintf(text, sizeof text, "+0x%x", static_cast<unsigned>(offset));
        return image.file_name + text;
    }
    Dl_info info{};
    // Outside the program only the library's file name is reported; "!?" marks the function as
    // unresolved.
    if (::dladdr(reinterpret_cast<void *>(address), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] != '\0') {
        const std::string file = info.dli_fname;
        return file.substr(file.find_last_of("/\\") + 1) + "!?";
    }
    return "?";
}

using Counts = std::map<std::string, std::uint64_t>;

void write_table(std::FILE *f, const Counts &counts, std::size_t rows, std::size_t total) {
    std::vector<std::pair<std::string, std::uint64_t>> sorted(counts.begin(), counts.end());
    // The map delivers names in alphabetical order and the stable sort keeps that order among
    // equal counts, so equal data gives equal tables.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
    if (sorted.size() > rows) sorted.resize(rows);
    for (const auto &[name, count] : sorted) {
        // The base is all samples, not those of this table: 250 of 1000 prints 25.0% in whichever
        // table it stands.
        const double percent = total == 0 ? 0.0 : 100.0 * static_cast<double>(count) / static_cast<double>(total);
        std::fprintf(f, "%5.1f%% %7llu  %s\n", percent, static_cast<unsigned long long>(count), name.c_str());
    }
}

}  // namespace

void start_profile(std::uint64_t frame) {
    if (frame == 0) {
        arm();
        return;
    }
    // The hook already installed is moved into the new one and still runs every frame. Arming
    // happens on the thread that runs on_frame, and only if the hook sees exactly this frame
    // number.
    g_options.on_frame = [frame, previous = std::move(g_options.on_frame)] {
        if (frame_count() == frame) arm();
        if (previous) previous();
    };
}

void write_profile(const char *path) {
    // The order matters: stop and join the sampler so that no more signals are sent, then close
    // the handler, then read the count. The exchange lets a second call skip the join.
    const bool was_running = g_running.exchange(false);
    if (was_running && g_thread.joinable()) g_thread.join();
    g_sampling = false;
    const std::size_t total = g_count.load();

    std::FILE *f = std::fopen(path, "w");
    if (f == nullptr) return;
    const Image &image = self_image();
    std::unordered_map<std::uint64_t, std::string> names;
    // Many samples share an address, so each distinct one is looked up and demangled only once.
    const auto name = [&](std::uint64_t address) -> const std::string & {
        auto found = names.find(address);
        if (found == names.end()) found = names.emplace(address, name_of(image, address)).first;
        return found->second;
    };
    Counts inside, outside, callers;
    std::uint64_t inside_count = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const Sample &s = g_samples[i];
        if (!image.contains(s.ip)) {
            outside[name(s.ip)] += 1;
            // Only samples outside the program get a caller, and only when the stack word points
            // into it, so this table can add up to less than the one for outside.
            if (image.contains(s.caller)) callers[name(s.caller)] += 1;
        } else {
            inside[name(s.ip)] += 1;
            inside_count += 1;
        }
    }
    const char *exe = image.file_name.c_str();
    std::fprintf(f,
                 "# %zu samples of the emulation thread (about one per millisecond of wall time), %llu of them "
                 "inside %s\n",
                 total, static_cast<unsigned long long>(inside_count), exe);
    std::fprintf(f, "# percent of all samples, samples, function\n\n# where the thread was, in %s\n", exe);
    write_table(f, inside, 60, total);
    std::fprintf(f, "\n# where the thread was, outside %s (system libraries)\n", exe);
    write_table(f, outside, 20, total);
    std::fprintf(f, "\n# the function of %s on top of the stack at those moments (usually the caller)\n", exe);
    write_table(f, callers, 20, total);
    std::fclose(f);
}

namespace profile {

// Gives the functions of a 64-bit little-endian ELF file, sorted by file address. A file that
// cannot be read or has another format gives an empty list.
std::vector<Symbol> load_symbols(const std::string &file) {
    // Opened at its end so that tellg() gives the length.
    std::ifstream in(os::path(file), std::ios::binary | std::ios::ate);
    if (!in) return {};
    const std::streamoff length = in.tellg();
    if (length <= 0) return {};
    std::vector<char> bytes(static_cast<std::size_t>(length));
    in.seekg(0);
    if (!in.read(bytes.data(), length)) return {};
    const std::uint64_t size = bytes.size();
    // Every read is checked against the file's length; what does not fit is not read.
    const auto read = [&](std::uint64_t at, void *out, std::uint64_t n) {
        // Written as a subtraction because at + n could wrap around for a corrupt header and pass
        // the test.
        if (at > size || n > size - at) return false;
        std::memcpy(out, bytes.data() + at, n);
        return true;
    };

    Elf64_Ehdr header{};
    if (!read(0, &header, sizeof header)) return {};
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_shentsize < sizeof(Elf64_Shdr) || header.e_shoff > size) {
        return {};
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    for (std::size_t i = 0; i < sections.size(); ++i) {
        // Steps by the file's own entry size, which may be larger than the structure, and copies
        // just the part known here.
        if (!read(header.e_shoff + i * header.e_shentsize, &sections[i], sizeof(Elf64_Shdr))) return {};
    }

    std::vector<Symbol> symbols;
    for (const Elf64_Shdr &table : sections) {
        // The entry size test also keeps the division below from dividing by zero.
        if (table.sh_type != SHT_SYMTAB || table.sh_entsize < sizeof(Elf64_Sym) || table.sh_link >= sections.size() ||
            table.sh_offset > size) {
            continue;
        }
        const Elf64_Shdr &strings = sections[table.sh_link];
        const std::uint64_t count = table.sh_size / table.sh_entsize;
        for (std::uint64_t j = 0; j < count; ++j) {
            if (j * table.sh_entsize > size - table.sh_offset) break;
            Elf64_Sym sym{};
            if (!read(table.sh_offset + j * table.sh_entsize, &sym, sizeof sym)) break;
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_shndx == SHN_UNDEF ||
                sym.st_shndx >= sections.size() || (sections[sym.st_shndx].sh_flags & SHF_EXECINSTR) == 0) {
                continue;
            }
            // The name runs to its zero byte, which must lie in the string table and in the file.
            if (sym.st_name >= strings.sh_size || strings.sh_offset > size) continue;
            const std::uint64_t first = strings.sh_offset + sym.st_name;
            // Capping the table size at the file size keeps the sum from wrapping; the end is then
            // the nearer of the table's end and the file's.
            const std::uint64_t end = std::min(size, strings.sh_offset + std::min(strings.sh_size, size));
            if (first >= end) continue;
            const char *begin = bytes.data() + first;
            const void *zero = std::memchr(begin, '\0', end - first);
            if (zero == nullptr || zero == begin) continue;
            symbols.push_back(Symbol{sym.st_value, std::string(begin, static_cast<const char *>(zero))});
        }
    }
    // name_of() searches this list by halves and relies on the order.
    std::sort(symbols.begin(), symbols.end(), [](const Symbol &a, const Symbol &b) { return a.address < b.address; });
    return symbols;
}

std::string describe(std::uint64_t address) { return name_of(self_image(), address); }

bool armed() { return g_armed; }

// Takes effect only before arm() has run. A capacity of 0 records nothing.
void set_capacity(std::size_t samples) { g_capacity = samples; }

}  // namespace profile

}  // namespace ps2
