// libFuzzer target over the settings-file reader and writer: reading any text is safe, and a write
// makes the key read back as written while every other key reads as before.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "os/os.hpp"
#include "text.hpp"

namespace {

struct Key {
    const char *section, *key;
};
constexpr Key kKeys[] = {{"gameb", "scale"}, {"gameb", "disc"}, {"GAMEB", "Look"}, {"gamea", "scale"},
                         {"gamec", "disc"},  {"", "scale"},     {"gameb", ""}};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace os = launcher::os;
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::optional<std::string> before[std::size(kKeys)];
    for (std::size_t i = 0; i < std::size(kKeys); ++i) {
        before[i] = os::ini_string(text, kKeys[i].section, kKeys[i].key);
        os::ini_int(text, kKeys[i].section, kKeys[i].key, 1);
    }
    for (const Key &written : {Key{"gameb", "scale"}, Key{"gamec", "disc"}}) {
        const std::string after = os::ini_set(text, written.section, written.key, "/x y/7");
        if (os::ini_string(after, written.section, written.key) != "/x y/7") __builtin_trap();
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            const bool same = launcher::same_text_ignoring_case(kKeys[i].section, written.section) &&
                              launcher::same_text_ignoring_case(kKeys[i].key, written.key);
            if (!same && os::ini_string(after, kKeys[i].section, kKeys[i].key) != before[i]) __builtin_trap();
        }
    }
    return 0;
}
