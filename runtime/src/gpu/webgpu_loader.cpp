// Loads the WebGPU library at run time into one table of functions.
#include <cstdio>

#include "os/os.hpp"
#include "webgpu.hpp"
#include "webgpu_layout.hpp"

namespace ps2::gs::gpu {

// Filled in one assignment by load_webgpu and usable only after that has returned true; a failed
// load leaves it as it was.
WebGpu wgpu;

std::string webgpu_library_path() {
    static const std::string path = [] {
        if (os::has_env("PS2_WEBGPU_LIBRARY")) return os::env("PS2_WEBGPU_LIBRARY");
        return os::executable_folder() + "/libwebgpu_wrapper.so";
    }();
    return path;
}

// Resolves the listed symbols into a local table and copies that to the caller's only when none is
// missing, so a failure sets the error text and leaves the table untouched.
bool load_webgpu_from(const std::string &path, WebGpu &table, std::string &error) {
    std::string reason;
    void *library = os::open_library(path, &reason);
    if (library == nullptr) {
        error = "cannot load the WebGPU library " + path + ": " + reason;
        return false;
    }
    WebGpu loaded;
    const char *missing = nullptr;
// Looks each function up as "wgpu" plus its listed name and keeps only the first missing one for
// the message.
#define KESTREL_WEBGPU_LOAD(name, ret, ...)                                                        \
    loaded.name = reinterpret_cast<ret (*)(__VA_ARGS__)>(os::library_symbol(library, "wgpu" #name)); \
    if (loaded.name == nullptr && missing == nullptr) missing = "wgpu" #name;
    KESTREL_WEBGPU_FUNCTIONS(KESTREL_WEBGPU_LOAD)
#undef KESTREL_WEBGPU_LOAD
    if (missing != nullptr) {
        // Libraries are never unloaded; this one is simply not used.
        error = "the WebGPU library " + path + " has no function " + missing;
        return false;
    }
    table = loaded;
    return true;
}

bool load_webgpu() {
    // The static runs the load once; a failure is remembered too and not tried again.
    static const bool loaded = [] {
        std::string error;
        if (load_webgpu_from(webgpu_library_path(), wgpu, error)) return true;
        std::fprintf(stderr, "[gpu] %s\n", error.c_str());
        return false;
    }();
    return loaded;
}

}  // namespace ps2::gs::gpu
