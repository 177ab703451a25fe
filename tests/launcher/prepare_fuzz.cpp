// libFuzzer target over the option-file and menus43.txt readers: boot.txt never passes its limit and
// holds only patch lines, and menus43.txt changes no variable but the six it may.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "prepare.hpp"

// A broken rule ends in __builtin_trap, a crash that libFuzzer reports together with the input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace os = launcher::os;
    const std::string_view text(reinterpret_cast<const char *>(data), size);

    for (const bool skip_intro : {false, true}) {
        // The 16-byte HUD line stands first, as in a real boot.txt, so the limit is tested with it
        // counted.
        std::string boot = "2 000FFF04 2 0\r\n";
        launcher::append_patch_lines(boot, text, skip_intro);
        if (boot.size() > launcher::kMaxBootBytes) __builtin_trap();
        // Each line must end in CR LF and begin with a digit; an empty line traps as well, since
        // its first byte is CR.
        for (std::size_t at = 0; at < boot.size();) {
            const std::size_t end = boot.find("\r\n", at);
            if (end == std::string::npos || boot[at] < '0' || boot[at] > '9') __builtin_trap();
            at = end + 2;
        }
    }

    const os::Environment start = {"PATH=/usr/bin", "LD_PRELOAD=", "PS2_EE_LIVE=/live", "PS2_WIDE_WORD=1"};
    os::Environment env = start;
    std::vector<std::string> warnings;
    launcher::apply_menus43(text, env, warnings);
    // Compared with the starting values, so removing one of the three traps just like changing it.
    for (const char *kept : {"PATH", "LD_PRELOAD", "PS2_EE_LIVE"})
        if (os::env_get(env, kept) != os::env_get(start, kept)) __builtin_trap();
    for (const std::string &entry : env) {
        const std::string name = entry.substr(0, entry.find('='));
        const bool allowed = std::find(launcher::k_menus43_names.begin(), launcher::k_menus43_names.end(), name) !=
                             launcher::k_menus43_names.end();
        // Catches added names; PS2_WIDE_WORD from the start passes only through the allowed list.
        if (!allowed && name != "PATH" && name != "LD_PRELOAD" && name != "PS2_EE_LIVE") __builtin_trap();
    }
    return 0;
}
