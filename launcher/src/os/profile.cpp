// Settings files ("INI"), read and written by rules a user of Windows profile files knows: names
// match without regard to case, blanks around names and values do not count, an integer reads
// from the start of its value, and a write changes only the one line it is about. Systems with
// profile functions of their own could use those instead; this one has none.
#include <cstdint>

#include "os/os.hpp"
#include "text.hpp"

namespace launcher::os {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// One line of the file: its bytes from `begin` to `end` (the line break included) and what it is.
struct Line {
    enum Kind { kOther, kSection, kKey } kind = kOther;
    std::size_t begin = 0, content_end = 0, end = 0;
    std::string_view name;   // section or key name, trimmed
    std::string_view value;  // key value, trimmed
};

Line line_at(std::string_view text, std::size_t begin) {
    Line line;
    line.begin = begin;
    const std::size_t lf = text.find('\n', begin);
    line.end = lf == std::string_view::npos ? text.size() : lf + 1;
    line.content_end = lf == std::string_view::npos ? text.size() : lf;
    if (line.content_end > begin && text[line.content_end - 1] == '\r') --line.content_end;
    const std::string_view content = trim(text.substr(begin, line.content_end - begin));
    if (content.empty() || content.front() == ';') return line;
    if (content.front() == '[') {
        line.kind = Line::kSection;
        line.name = trim(content.substr(1, content.find(']') - 1));
        return line;
    }
    const std::size_t eq = content.find('=');
    if (eq == std::string_view::npos) return line;
    line.kind = Line::kKey;
    line.name = trim(content.substr(0, eq));
    line.value = trim(content.substr(eq + 1));
    return line;
}

// Where a section and a key of it stand in the text.
struct Place {
    bool section_found = false;
    std::size_t section_end = 0;  // end of the section's last line that is not blank
    bool key_found = false;
    Line key;
};

Place find(std::string_view text, std::string_view section, std::string_view key) {
    Place place;
    bool inside = false;
    for (std::size_t at = 0; at < text.size();) {
        const Line line = line_at(text, at);
        at = line.end;
        if (line.kind == Line::kSection) {
            if (inside) break;  // the first section of the name is the one that counts
            if (same_text_ignoring_case(line.name, section)) {
                inside = true;
                place.section_found = true;
                place.section_end = line.end;
            }
            continue;
        }
        if (!inside) continue;
        if (!trim(text.substr(line.begin, line.content_end - line.begin)).empty()) place.section_end = line.end;
        if (line.kind == Line::kKey && same_text_ignoring_case(line.name, key)) {
            place.key_found = true;
            place.key = line;
            break;
        }
    }
    return place;
}

// Ends the text's last line, when it is not ended, before a line is added after it. A last line
// that ends in a lone CR gets its LF, so that the CR stays out of the line's value.
void end_line(std::string &text, std::string_view eol) {
    if (text.empty() || text.back() == '\n') return;
    text.append(text.back() == '\r' ? std::string_view("\n") : eol);
}

}  // namespace

std::optional<std::string> ini_string(std::string_view text, std::string_view section, std::string_view key) {
    const Place place = find(text, section, key);
    if (!place.key_found) return std::nullopt;
    std::string_view value = place.key.value;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

int ini_int(std::string_view text, std::string_view section, std::string_view key, int fallback) {
    const std::optional<std::string> value = ini_string(text, section, key);
    if (!value) return fallback;
    std::size_t i = 0;
    while (i < value->size() && blank((*value)[i])) ++i;
    bool negative = false;
    if (i < value->size() && ((*value)[i] == '-' || (*value)[i] == '+')) negative = (*value)[i++] == '-';
    // Digits beyond 32 bits wrap around, as a 32-bit reader's would.
    std::uint32_t n = 0;
    for (; i < value->size() && (*value)[i] >= '0' && (*value)[i] <= '9'; ++i)
        n = n * 10u + static_cast<std::uint32_t>((*value)[i] - '0');
    if (negative) n = 0u - n;
    return static_cast<int>(n);
}

std::string ini_set(std::string_view text, std::string_view section, std::string_view key, std::string_view value) {
    // New lines end like the file's first line does.
    const std::size_t first_lf = text.find('\n');
    const std::string_view eol = first_lf != std::string_view::npos && first_lf > 0 && text[first_lf - 1] == '\r'
                                     ? std::string_view("\r\n")
                                     : std::string_view("\n");
    std::string entry;
    entry.append(key).append("=").append(value);

    const Place place = find(text, section, key);
    std::string out;
    out.reserve(text.size() + entry.size() + section.size() + 8);
    if (place.key_found) {
        out.append(text.substr(0, place.key.begin)).append(entry).append(text.substr(place.key.content_end));
        return out;
    }
    if (place.section_found) {
        const std::size_t at = place.section_end;
        out.append(text.substr(0, at));
        end_line(out, eol);
        out.append(entry).append(eol).append(text.substr(at));
        return out;
    }
    out.append(text);
    end_line(out, eol);
    out.append("[").append(section).append("]").append(eol).append(entry).append(eol);
    return out;
}

bool ini_write(const std::string &path, std::string_view section,
               const std::vector<std::pair<std::string, std::string>> &keys, std::string &error) {
    const auto breaks = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (breaks(section)) {
        error = "A settings section name holds a line break: nothing was written.";
        return false;
    }
    for (const auto &[key, value] : keys) {
        if (breaks(key) || breaks(value)) {
            error = "The setting " + std::string(section) + "." + key + " holds a line break: nothing was written.";
            return false;
        }
    }
    std::string text;
    if (exists(path)) {
        std::optional<std::string> old = read_file(path);
        if (!old) {
            error = "Could not read " + path + ", so nothing was written to it.";
            return false;
        }
        text = std::move(*old);
    }
    std::string changed = text;
    for (const auto &[key, value] : keys) changed = ini_set(changed, section, key, value);
    if (changed == text && exists(path)) return true;
    return replace_file(path, changed, error);
}

}  // namespace launcher::os
