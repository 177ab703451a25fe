#include "quick_files.hpp"

#include <filesystem>
#include <system_error>

#include "options.hpp"
#include "os/os.hpp"

namespace ps2 {

namespace {

std::filesystem::path base_dir() {
    std::filesystem::path chosen;
    if (!g_options.quick_dir.empty()) {
        chosen = os::path(g_options.quick_dir);
    } else if (!g_options.memcard.empty()) {
        chosen = os::path(g_options.memcard).parent_path();
    } else if (!g_options.game_dir.empty()) {
        chosen = os::path(g_options.game_dir);
    } else if (!g_options.elf_path.empty()) {
        chosen = os::path(g_options.elf_path).parent_path();
    }
    if (chosen.empty()) chosen = ".";
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(chosen, ec);
    return ec ? chosen : absolute.lexically_normal();
}

}  // namespace

std::string quick_folder(const char *name) { return os::utf8(base_dir() / name); }

// Until quick saves are built no run can have written one.
std::string quick_newest_state() { return {}; }

}  // namespace ps2
