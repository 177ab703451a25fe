// libFuzzer target over the runner's command line: the input is its arguments, one per line, read
// by the pre-pass and the full pass as the entry reads them, and each one also as a "--press" and
// an "--axis" value. A patch file named on it is replaced by a path that does not exist, so the
// target never reads the machine's files.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "options.hpp"
#include "presses.hpp"
#include "shell_options.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> args{"kestrel"};
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    args.push_back(current);
    for (std::size_t i = 1; i + 1 < args.size(); ++i)
        if (args[i] == "--patches") args[i + 1] = "/nonexistent/kestrel-fuzz/patches.txt";

    ps2::g_options = ps2::Options{};
    ps2::shell::pre_pass(args, ps2::shell::first_option(args));
    ps2::shell::StartUp values;
    ps2::shell::parse_options(args, ps2::shell::first_option(args), values);
    for (const std::string &a : args) {
        ps2::Press press;
        ps2::AxisPress axis;
        ps2::parse_press(a, press);
        ps2::parse_axis(a, axis);
    }
    return 0;
}
