/*
 * Takes the process from its arguments to a running machine and yields the exit code. run_entry is
 * the sequence that ties the rest together: a light first pass finds what the log folder needs,
 * the full parse fills g_options and the StartUp values, the boot program and game folder are
 * settled, and the live builds and built-in tables are set up before the emulation body runs in
 * the chosen layout. Later steps read what earlier ones left in g_options, StartUp and the
 * environment, so their order matters. A step that fails returns its exit code at once, and the
 * registered exit handlers still write the card and stop the log.
 */
#include "shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "crash.hpp"
#include "disc.hpp"
#include "ee_live/setup.hpp"
#include "emulation.hpp"
#include "gpu.hpp"
#include "log_tee.hpp"
#include "memory_card.hpp"
#include "options.hpp"
#include "quick_files.hpp"
#include "shell_options.hpp"
#include "vu_live/vu_live.hpp"
#include "window.hpp"

namespace ps2::shell {

namespace fs = std::filesystem;

namespace {

// A stop request from outside (Ctrl+C, a polite kill) runs this on a thread of its own: the card
// is written, without waiting long for it, and the request then ends the process.
void on_console_event() { flush_memory_card(true); }

void at_exit_write_card() { flush_memory_card(false); }

void at_exit_stop_log() { log_tee::stop(); }

// The one-thread layouts return from main and leave the rest to the exit handlers and the static
// destructors. The GPU renderer is closed before that, while the window still stands, so that no
// thread of the WebGPU library or the graphics driver runs on while the process comes down.
int end_one_thread(int result) {
    gs::gpu::close();
    return result;
}

// Gives an empty path on failure, with the reason in `ec`. The normalising works on the text
// alone, so "/a/../b" becomes "/b" without following links.
fs::path absolute_normal(const fs::path &p, std::error_code &ec) {
    const fs::path a = fs::absolute(p, ec);
    return ec ? fs::path() : a.lexically_normal();
}

// With the error-code overloads, a folder that is missing or unreadable counts as holding no game
// instead of throwing.
bool holds_game(const fs::path &folder) {
    std::error_code ec;
    return fs::is_directory(folder / "vu1", ec) || fs::is_regular_file(folder / "entries.txt", ec);
}

// Step 15 of the start-up: the boot program from the disc. 0 when it was read.
int boot_from_disc(StartUp &values) {
    const std::string &disc = g_options.disc;
    if (disc.empty()) {
        print_usage();
        return kExitUsage;
    }
    // The image reader takes whatever it can open and size; a folder is not a disc image.
    std::error_code ec;
    if (!fs::is_regular_file(os::path(disc), ec) || !disc::open(disc)) {
        std::fprintf(stderr, "[elf] cannot open disc image %s\n", disc.c_str());
        return kExitOpen;
    }
    std::string name, error;
    if (!disc::read_boot_elf(name, values.boot_bytes, error)) {
        std::fprintf(stderr, "[elf] %s\n", error.c_str());
        return kExitOpen;
    }
    const std::string file = boot_file_name(name);
    if (file.empty()) {
        std::fprintf(stderr,
                     "[elf] SYSTEM.CNF names %s as the boot program, which gives no file name beside the disc image\n",
                     name.c_str());
        return kExitOpen;
    }
    values.boot_name = name;
    // run_entry has already put args[1] in this slot, which in a disc run is an option text such
    // as "--disc". Only the slot is replaced, so the texts added by "--arg" stay behind it.
    values.guest_args[0] = name;
    // The path is built, not looked up: disc "/games/a.iso" with boot file "ABCD_123.45" gives
    // "/games/ABCD_123.45". The program itself is in boot_bytes; the path serves the later search
    // for the game folder.
    g_options.elf_path = os::utf8(os::path(disc).parent_path() / os::path(file));
    std::fprintf(stderr, "[elf] read %s from disc (%zu bytes)\n", name.c_str(), values.boot_bytes.size());
    return 0;
}

}  // namespace

fs::path find_game_dir(const std::string &elf, const std::string &disc, const std::string &game_dir) {
    std::error_code ec;
    if (!game_dir.empty()) {
        const fs::path given = os::path(game_dir);
        const fs::path a = fs::absolute(given, ec);
        return ec ? given : a;
    }
    std::vector<fs::path> candidates;
    const fs::path elf_dir = elf.empty() ? fs::current_path(ec) : absolute_normal(os::path(elf), ec).parent_path();
    // If the ELF path cannot be made absolute, both of its candidates are left out and the disc
    // image's folder can still be found. "/g/build/x.elf" gives "/g/build" first and "/g" second,
    // and the first folder that holds a game wins.
    if (!ec && !elf_dir.empty()) {
        candidates.push_back(elf_dir);
        candidates.push_back(elf_dir.parent_path());
    }
    if (!disc.empty()) {
        const fs::path image = absolute_normal(os::path(disc), ec);
        if (!ec) candidates.push_back(image.parent_path());
    }
    for (const fs::path &c : candidates) {
        if (holds_game(c)) return c;
    }
    return {};
}

std::string command_line(const std::vector<std::string> &args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i != 0) text += ' ';
        const bool quote = args[i].find_first_of(" \t") != std::string::npos;
        if (quote) text += '"';
        text += args[i];
        if (quote) text += '"';
    }
    return text;
}

bool log_copy_wanted(bool window) {
    if (!os::env("PS2_NO_LOG_COPY").empty()) return false;
    return window || os::env("PS2_LOG_COPY") == "1";
}

std::string boot_file_name(const std::string &boot_name) {
    std::string name = boot_name;
    for (char &c : name) {
        if (c == '\\') c = '/';
    }
    // For "cdrom0:\ABCD_123.45;1" the last separator is at index 7, so eight characters go and
    // "ABCD_123.45;1" is left. Without a ";" the find below gives npos and the whole name stays.
    const auto cut = name.find_last_of("/:");
    if (cut != std::string::npos) name.erase(0, cut + 1);
    name = name.substr(0, name.find(';'));
    return name == "." || name == ".." ? std::string() : name;
}

void default_record_folders(const fs::path &base) {
    const struct {
        const char *variable;
        const char *folder;
        int unit;
    } kinds[] = {{"PS2_VU_RECORD", "vu1", 1}, {"PS2_VU0_RECORD", "vu0", 0}};
    for (const auto &k : kinds) {
        if (!os::env(k.variable).empty()) continue;
        const fs::path folder = (base / k.folder).lexically_normal();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) continue;
        if (os::set_env(k.variable, os::utf8(folder))) {
            std::fprintf(stderr, "[vu%d] recording vector programs that are not compiled yet into %s\n", k.unit,
                         os::env(k.variable).c_str());
        }
    }
}

// An unset variable means on for a window run and off otherwise, while "1" or "on" turns the build
// on in both. Text other than these switches is itself the folder: with base "/g", "1" gives
// "/g/vu1-live" and "/tmp/x" stays "/tmp/x".
std::string vu_live_folder(const std::string &value, bool window, const fs::path &base) {
    if (value == "0" || value == "off") return {};
    if (value.empty() && !window) return {};
    if (value.empty() || value == "1" || value == "on") return os::utf8(base / "vu1-live");
    return value;
}

std::string ee_live_folder(const std::string &value, bool window, const fs::path &base) {
    if (value == "0" || value == "off") return {};
    if (value.empty() && !window) return {};
    if (value.empty() || value == "1" || value == "on") return os::utf8(base / "ee-live");
    return value;
}

Layout choose_layout(bool window) {
    if (window) return Layout::window;
    return os::env("PS2_THREADS") == "1" ? Layout::headless_threads : Layout::headless;
}

std::string machine_text(const os::MachineInfo &info) {
    char text[160];
    int n = 0;
    if (info.cores <= 0) {
        n = std::snprintf(text, sizeof text, "%u logical processors", info.logical);
    } else if (info.fast_cores < info.cores) {
        n = std::snprintf(text, sizeof text, "%d cores (%d fast, %d small), %u logical processors", info.cores,
                          info.fast_cores, info.cores - info.fast_cores, info.logical);
    } else {
        n = std::snprintf(text, sizeof text, "%d cores, %u logical processors", info.cores, info.logical);
    }
    // snprintf returns the length it wanted, not the length it wrote, so the memory is appended
    // only when the first part fitted; otherwise `sizeof text - n` would wrap round. 17000000000
    // bytes are 15.83 units of 2^30 and print as "16 GB RAM".
    if (info.memory_bytes != 0 && n >= 0 && static_cast<std::size_t>(n) < sizeof text) {
        std::snprintf(text + n, sizeof text - n, ", %.0f GB RAM",
                      static_cast<double>(info.memory_bytes) / static_cast<double>(1ull << 30));
    }
    return text;
}

void log_machine() {
    const os::MachineInfo info = os::machine_info();
    const bool named = info.processor.find_first_not_of(' ') != std::string::npos;
    std::fprintf(stderr, "[cpu] %s: %s\n", named ? info.processor.c_str() : "unknown processor",
                 machine_text(info).c_str());
}

int run_entry(const std::vector<std::string> &args, const Built &built) {
    crash::install();
    os::ensure_standard_streams();
    if (args.size() <= 1) {
        print_usage();
        return kExitUsage;
    }

    StartUp values;
    values.no_elf = !args[1].empty() && args[1][0] == '-';
    if (!values.no_elf) values.boot_name = args[1];
    const std::size_t start = first_option(args);

    // The log folder depends on the card, quick and game folders, so those are looked at first.
    const PrePass pre = pre_pass(args, start);
    g_options.memcard = pre.memcard;
    g_options.quick_dir = pre.quick_dir;
    if (!values.no_elf) g_options.elf_path = values.boot_name;
    // A provisional answer that lets the log start early. In a disc run the boot name is still
    // empty, so the current folder is searched here; the final search below starts from the path
    // beside the image.
    g_options.game_dir = os::utf8(find_game_dir(values.boot_name, pre.disc, pre.game_dir).lexically_normal());

    if (log_copy_wanted(pre.window)) log_tee::start(quick_folder("logs"));
    if (log_tee::running()) {
        g_options.log_tail = log_tee::tail;
        g_options.log_head = log_tee::head;
        g_options.log_stop = log_tee::stop;
        std::atexit(at_exit_stop_log);
    }

    crash::test_point("main");
    os::on_stop_request(on_console_event);
    // Exit handlers run in reverse order of registration. Registering this after the log's handler
    // means the card is written while the log copy still runs.
    std::atexit(at_exit_write_card);

    // This must come before parse_options, because "--arg" appends to the list and slot 0 belongs
    // to the program's own name.
    values.guest_args = {args[1]};
    g_options.elf_from_disc = values.no_elf;
    g_options.command_line = command_line(args);

    if (!parse_options(args, start, values)) {
        print_usage();
        return kExitUsage;
    }
    normalise_frame_at(g_options);

    if (values.no_elf) {
        if (const int refused = boot_from_disc(values); refused != 0) return refused;
    }

    // The game folder, second and final time: now "--game-dir" must name an existing folder.
    fs::path game_dir;
    if (values.game_dir_given) {
        std::error_code ec;
        game_dir = values.game_dir_text.empty() ? fs::path() : fs::absolute(os::path(values.game_dir_text), ec);
        // An empty "--game-dir" value leaves the path empty and is refused here, unlike a missing
        // option, which leads to the search below.
        if (ec || game_dir.empty() || !fs::is_directory(game_dir, ec)) {
            std::fprintf(stderr, "[game] not a directory: %s\n", values.game_dir_text.c_str());
            return kExitOpen;
        }
    } else {
        game_dir = find_game_dir(g_options.elf_path, g_options.disc, "");
    }
    game_dir = game_dir.lexically_normal();
    g_options.game_dir = os::utf8(game_dir);

    // The recording and live build folders need a parent even when no game folder was found; the
    // ELF's own folder then takes that place, while g_options.game_dir stays empty.
    fs::path base = game_dir;
    if (base.empty()) {
        std::error_code ec;
        base = absolute_normal(os::path(g_options.elf_path), ec).parent_path();
    }

    if (values.window) {
        default_record_folders(base);
        if (!open_window(values.fullscreen)) return kExitOpen;
        os::set_thread_name("ps2 window");
    }

    const std::string vu_folder = vu_live_folder(os::env("PS2_VU_LIVE"), values.window, base);
    if (!vu_folder.empty()) vu::live::start(vu_folder);

    if (built.register_code != nullptr) built.register_code();
    if (built.register_vu != nullptr) built.register_vu();

    const std::string ee_folder = ee_live_folder(os::env("PS2_EE_LIVE"), values.window, base);
    if (!ee_folder.empty()) {
        // A disc run hands over the bytes already read, since its elf_path may name a file that
        // does not exist.
        if (values.no_elf) {
            ee::live::start(values.boot_bytes, ee_folder, g_options.game_dir);
        } else {
            ee::live::start(g_options.elf_path, ee_folder, g_options.game_dir);
        }
    }

    // The body holds `values` by reference, so run_entry must not return while the body can still
    // run.
    const auto body = [&values] { return emulation_body(values); };
    switch (choose_layout(values.window)) {
        case Layout::window: log_machine(); return end_one_thread(run_window(body));
        // This layout ends the process itself, so control does not go on into the next case.
        case Layout::headless_threads: log_machine(); run_threads_headless(body);
        case Layout::headless: break;
    }
    return end_one_thread(body());
}

}  // namespace ps2::shell
