// Small text helpers of the launcher. Texts are UTF-8; the limits a user sees (a name of at most
// 95 characters, a message of at most 2047) count characters, and a cut never splits one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

inline bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The number of characters (not bytes) in the text.
inline std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += utf8_continuation(c) ? 0 : 1;
    return n;
}

// The text's first `max` characters.
inline std::string cut_chars(std::string_view s, std::size_t max) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (utf8_continuation(s[i])) continue;
        if (chars == max) return std::string(s.substr(0, i));
        ++chars;
    }
    return std::string(s);
}

// Equal without regard to the case of the letters A to Z.
inline bool same_text_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace launcher
