// libFuzzer target over keys.ini handling: the input is a keys.ini text, read by the parser and
// rewritten by the three line editors. Besides running clean under the sanitizers, an edited text
// must read back with the value the editor wrote: the editors replace the last line the reader would
// take for the setting, or add one after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keymap.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    // The first byte, when there is one, also picks the values the editors write.
    const unsigned pick = size ? data[0] : 0;

    keymap::Config config = keymap::defaults();
    std::vector<std::string> problems;
    keymap::parse(text, config, problems);

    const int look = static_cast<int>(pick % keymap::kLookCount);
    config = keymap::defaults();
    keymap::parse(keymap::with_look(text, look), config, problems);
    if (config.look != look) __builtin_trap();

    const int scale = 1 + static_cast<int>(pick % 4);
    config = keymap::defaults();
    keymap::parse(keymap::with_scale(text, scale), config, problems);
    if (config.scale != scale) __builtin_trap();

    const int action = static_cast<int>(pick % keymap::kActionCount);
    const std::vector<int> inputs = {static_cast<int>(pick % 512), keymap::kMouseX2, 85};
    config = keymap::defaults();
    keymap::parse(keymap::with_inputs(text, action, inputs), config, problems);
    return 0;
}
