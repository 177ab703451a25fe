// The compiler driver's preparatory side: the compiler search, flags, headers, libraries, the
// shared compiler state, the folder manifest and three small helpers.
#include "ee_live/compiler.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace ps2::live {

namespace {

void stop_at_exit() { stop_all(); }

// A name without a folder, looked up in the folders of PATH (empty pieces skipped).
fs::path on_path(const std::string &name) {
    // An empty PATH gives one pass with an empty piece and then an empty result. With "/a::/b" the
    // pieces are "/a", an empty one that is skipped, and "/b"; the first folder holding the file
    // wins.
    const std::string paths = os::env("PATH");
    size_t at = 0;
    while (at <= paths.size()) {
        size_t end = paths.find(':', at);
        if (end == std::string::npos) end = paths.size();
        if (end > at) {
            const fs::path candidate = os::path(paths.substr(at, end - at)) / os::path(name);
            if (is_file(candidate)) return candidate;
        }
        at = end + 1;
    }
    return {};
}

// A compiler named by a setting: a path when it has a folder part, else a name on the PATH.
fs::path named(const std::string &text) {
    if (text.empty()) return {};
    const fs::path p = os::path(text);
    // A text such as "tools/clang++" is tested as it stands and not looked up on the PATH. A
    // missing file gives an empty path, which makes the caller go on to its next candidate.
    if (!p.parent_path().empty()) return is_file(p) ? p : fs::path();
    return on_path(text);
}

}  // namespace

ToolchainState &toolchain() {
    // Allocated once and not deleted, so the state is still there while the exit handler and
    // detached threads use it. The handler is registered before the first caller gets the
    // reference, hence before a process can be recorded in it.
    static ToolchainState *state = [] {
        auto *s = new ToolchainState;
        std::atexit(stop_at_exit);
        return s;
    }();
    return *state;
}

fs::path find_compiler() { return find_compiler_in(exe_directory()); }

fs::path find_compiler_in(const fs::path &exe_dir) {
    if (fs::path p = named(os::env("PS2_VU_CXX")); !p.empty()) return p;
    // With an empty folder the relative names below would be resolved against the current
    // directory, so the step is skipped.
    if (!exe_dir.empty()) {
        for (const char *relative : {"compiler/bin/clang++", "compiler/bin/c++", "compiler/clang++",
                                     "../compiler/bin/clang++", "../compiler/bin/c++"}) {
            const fs::path p = exe_dir / relative;
            // Normalising works on the text alone: "/opt/run/../compiler/bin/c++" becomes
            // "/opt/compiler/bin/c++", with no symbolic link resolved.
            if (is_file(p)) return p.lexically_normal();
        }
    }
    // No fixed toolchain location on this system: a Debian compiler is on the PATH.
    if (fs::path p = named(os::env("CXX")); !p.empty()) return p;
    for (const char *name : {"clang++", "g++", "c++"}) {
        if (fs::path p = on_path(name); !p.empty()) return p;
    }
    return {};
}

namespace {

bool processor_has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
#else
    return false;
#endif
}

}  // namespace

std::vector<std::string> compile_flags(const std::string &optimisation) {
    return compile_flags(optimisation, processor_has_avx2());
}

std::vector<std::string> compile_flags(const std::string &optimisation, bool avx2) {
    // Contraction is off so that a multiply followed by an add keeps its two roundings; a fused
    // operation would round once and could change the low bits of a result.
    std::vector<std::string> flags{"-std=c++20", optimisation, "-DNDEBUG", "-ffp-contract=off", "-w"};
    if (avx2) flags.push_back("-mavx2");
    // A shared object needs position-independent code. Every flag is part of the stamps, so a
    // library built for another kind of processor is not taken.
    flags.push_back("-fPIC");
    return flags;
}

bool write_headers(const fs::path &dir, const std::vector<HeaderFile> &headers) {
    std::error_code ec;
    // The error code is not looked at here: if the folder could not be made, opening the file
    // below fails and the function returns false.
    fs::create_directories(dir / "ps2", ec);
    for (const HeaderFile &h : headers) {
        const fs::path file = dir / "ps2" / h.name;
        const size_t length = std::strlen(h.text);
        {
            std::ifstream in(file, std::ios::binary);
            if (in) {
                const std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // Skipping an equal file keeps its modification time. The inner block closes the
                // reader before the same file is truncated for writing.
                if (have.size() == length && std::memcmp(have.data(), h.text, length) == 0) continue;
            }
        }
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(h.text, static_cast<std::streamsize>(length));
        // Closing flushes the buffer, so a write that fails only at that point, as on a full disk,
        // is still seen by the check below.
        out.close();
        if (!out) return false;
    }
    return true;
}

void apply_environment(ToolchainState &t) {
    const std::string priority = os::env("PS2_VU_LIVE_PRIORITY");
    if (priority == "low") t.starve_s = 0;
    if (priority == "normal") t.normal.store(true);
    const std::string starve = os::env("PS2_VU_LIVE_STARVE_S");
    // Read after the priority so that it wins: "low" together with a value of 10 ends with 10
    // seconds, not 0.
    if (!starve.empty()) t.starve_s = std::atof(starve.c_str());
    // Decimal seconds; empty, 0 or no number keep the default.
    const std::string limit = os::env("PS2_LIVE_STEP_LIMIT_S");
    char *end = nullptr;
    const double seconds = std::strtod(limit.c_str(), &end);
    // "abc" leaves `end` at the start and is ignored, while "2.5s" counts as 2.5. Negative values,
    // "nan" and "inf" are turned away too, so the limit stays a positive finite number.
    if (end != limit.c_str() && seconds > 0 && std::isfinite(seconds)) t.step_limit_s = seconds;
}

void use_environment() {
    // Threads arriving together wait until the settings are stored; changes to the environment
    // after that have no effect.
    static std::once_flag once;
    std::call_once(once, [] { apply_environment(toolchain()); });
}

void *open_library(const fs::path &file) { return os::open_library(os::utf8(file), nullptr); }

void *find_symbol(void *library, const char *name) { return os::library_symbol(library, name); }

fs::path exe_directory() {
    const std::string folder = os::executable_folder();
    // "." becomes an empty path, which makes find_compiler_in skip the folders beside the runner.
    return folder == "." ? fs::path() : os::path(folder);
}

bool is_file(const fs::path &p) {
    std::error_code ec;
    // The error-code form returns false for a missing or unreachable path instead of throwing.
    // Links are followed, so a clang++ that links to a regular file counts.
    return fs::is_regular_file(p, ec);
}

std::uint64_t fnv(std::uint64_t hash, const void *bytes, std::size_t length) {
    const auto *b = static_cast<const unsigned char *>(bytes);
    // The product wraps modulo 2^64 by design. Feeding the result back in as `hash` equals hashing
    // the joined bytes, and a length of 0 returns `hash` unchanged.
    for (std::size_t i = 0; i < length; ++i) hash = (hash ^ b[i]) * 0x100000001B3ull;
    return hash;
}

std::string hex(std::uint64_t value, int width) {
    char text[32];
    // The width is a minimum: 10 with width 2 gives "0a", 0x1234 with width 2 gives "1234". The
    // buffer bounds the text to 31 characters.
    std::snprintf(text, sizeof text, "%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() / 1e9;
}

// ---- manifest ----

namespace {

// Held over the whole read, change and rewrite, so two threads cannot lose each other's line.
// read_manifest and write_manifest do not take it; the mutex is not recursive and both are called
// with it held.
std::mutex g_manifest_lock;

}  // namespace

std::vector<ManifestLine> read_manifest(const fs::path &folder, bool *exists) {
    std::vector<ManifestLine> lines;
    std::ifstream in(folder / kManifestName, std::ios::binary);
    // Taken before the loop, because reading to the end leaves the stream in a failed state.
    if (exists != nullptr) *exists = static_cast<bool>(in);
    std::string text;
    while (std::getline(in, text)) {
        if (!text.empty() && text.back() == '\r') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        // "<kind> <digest or -> <name>"
        const size_t a = text.find(' ');
        // Only the first two blanks separate fields, so a name may hold blanks: "library ab12 my
        // file.so" gives the digest "ab12" and the name "my file.so".
        const size_t b = a == std::string::npos ? a : text.find(' ', a + 1);
        if (b == std::string::npos || b + 1 >= text.size()) continue;
        ManifestLine line{text.substr(0, a), text.substr(b + 1), text.substr(a + 1, b - a - 1)};
        // A library line with "-" is kept with an empty digest, which load_listed answers with
        // `changed`.
        if (line.digest == "-") line.digest.clear();
        if (line.kind != "library" && line.kind != "work") continue;
        // Names are joined to the folder, so one that could lead out of it or mean the folder
        // itself is dropped.
        if (line.name.find('/') != std::string::npos || line.name == "." || line.name == "..") continue;
        lines.push_back(std::move(line));
    }
    return lines;
}

bool write_manifest(const fs::path &folder, const std::vector<ManifestLine> &lines, std::string *error) {
    std::string text = "# What this runner made in this folder; nothing else here is loaded or removed.\n";
    // The "-" keeps the second blank that read_manifest looks for. Comments and lines the reader
    // skipped are not carried over by a rewrite.
    for (const ManifestLine &l : lines) text += l.kind + " " + (l.digest.empty() ? "-" : l.digest) + " " + l.name + "\n";
    return os::replace_file(os::utf8(folder / kManifestName), text.data(), text.size(), error);
}

bool manifest_add(const fs::path &folder, const ManifestLine &line, std::string *error) {
    std::lock_guard<std::mutex> hold(g_manifest_lock);
    std::vector<ManifestLine> lines = read_manifest(folder);
    // Dropping every line of that name first leaves one entry per name, moved to the end. A
    // missing manifest reads as empty and is created by the write.
    std::erase_if(lines, [&](const ManifestLine &l) { return l.name == line.name; });
    lines.push_back(line);
    return write_manifest(folder, lines, error);
}

bool manifest_remove(const fs::path &folder, const std::string &name, std::string *error) {
    std::lock_guard<std::mutex> hold(g_manifest_lock);
    std::vector<ManifestLine> lines = read_manifest(folder);
    const size_t before = lines.size();
    std::erase_if(lines, [&](const ManifestLine &l) { return l.name == name; });
    // An unlisted name is a success and leaves the file untouched.
    return lines.size() == before || write_manifest(folder, lines, error);
}

std::string file_digest(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    // The library keeps state per thread; the live builds' threads are detached and never end, so
    // it is given back after each digest.
    struct ThreadStop {
        ~ThreadStop() { OPENSSL_thread_stop(); }
    } thread_stop;
    // Declared after `thread_stop`, so it is destroyed first: the context is freed before the
    // thread's state is given back.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually fails for being short yet still delivers bytes, so the count
        // decides: 70,000 bytes arrive as 65,536 and then 4,464.
        if (in.gcount() > 0 && EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) return {};
    }
    // Separates a read error from the normal end of the file, so that a partial digest is not
    // returned.
    if (in.bad()) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
    std::string text;
    for (unsigned int i = 0; i < length; ++i) text += hex(digest[i], 2);
    return text;
}

}  // namespace ps2::live
