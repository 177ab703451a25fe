// The "--check" report: prepares a start of a game exactly as PLAY would, writing its boot.txt, and
// prints what the runner would get on standard output; nothing is started.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace launcher {

// The runner settings the report lists, in its order.
extern const std::array<const char *, 18> k_check_variables;

// Prints one formatted text on standard output.
template <typename... Args>
void out(fmt::format_string<Args...> format, Args &&...args) {
    const std::string text = fmt::format(format, std::forward<Args>(args)...);
    std::fwrite(text.data(), 1, text.size(), stdout);
}

// Check mode: args[0] is the program, args[1] "--check", args[2] an optional game id (letter case
// ignored; none or an empty one means the first game). Answers the exit code: 0 when the start
// was prepared, 1 when there is no such game or the preparation failed.
int check_mode(const std::vector<std::string> &args);

}  // namespace launcher
