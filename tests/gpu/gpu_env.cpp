#include "gpu_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Before any test: the lavapipe manifest unless the environment names a driver, and a runtime folder
// of this process's own.
struct Environment {
    Environment() {
        if (std::getenv("VK_ICD_FILENAMES") == nullptr && *KESTREL_LAVAPIPE_ICD != 0)
            setenv("VK_ICD_FILENAMES", KESTREL_LAVAPIPE_ICD, 0);
        std::error_code ec;
        std::filesystem::create_directories(runtime, ec);
        std::filesystem::permissions(runtime, std::filesystem::perms::owner_all, ec);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    ~Environment() {
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    const std::filesystem::path runtime =
        std::filesystem::temp_directory_path() / ("kestrel-gpu-test-" + std::to_string(getpid()));
} g_environment;

}  // namespace

// Leaks inside the WebGPU library, the Vulkan driver and D-Bus (which SDL's video opens) are theirs;
// ours are still reported.
extern "C" const char *__lsan_default_suppressions() {
    return "leak:libwebgpu_wrapper.so\nleak:libvulkan_lvp.so\nleak:libvulkan.so\nleak:libLLVM\nleak:libdbus-1.so\n";
}

namespace gpu_test {

bool in_ci() {
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

bool start(std::string &log, const std::vector<std::pair<const char *, const char *>> &settings) {
    for (const auto &[name, value] : settings) setenv(name, value, 1);
    testing::internal::CaptureStderr();
    const bool ok = ps2::gs::gpu::init(ps2::gs::gpu::kGpuOnly);
    log = testing::internal::GetCapturedStderr();
    return ok;
}

}  // namespace gpu_test
