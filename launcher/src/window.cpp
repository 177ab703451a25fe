// The window and its event loop, and the render mode.
#include "window.hpp"

#include <cstdio>
#include <cstdlib>

#include "activate.hpp"
#include "bytes.hpp"
#include "controls.hpp"
#include "cover.hpp"
#include "fetch.hpp"
#include "icon.hpp"
#include "games.hpp"
#include "os/os.hpp"
#include "pad.hpp"
#include "rebind.hpp"
#include "settings.hpp"
#include "text.hpp"
#include "ui.hpp"

namespace launcher {

namespace {

// Runs the launcher as a window or paints one settings page into a bitmap file. window_mode()
// opens the fonts and picks the way; both lead to paint() on a canvas, which present() copies to
// the window through a texture and write_bmp() stores. In the window loop handle_event() scales
// pointer positions to the design picture and offers input to a running capture before the page.
// At most one tick follows per turn, and painting waits for g_dirty.
constexpr Uint32 kTickMs = 16;
constexpr std::uint32_t kBmpFileSize = 54 + kDesignWidth * kDesignHeight * 4;  // 1,654,614 bytes

SDL_Renderer *g_renderer = nullptr;  // the window's own renderer
SDL_Texture *g_texture = nullptr;    // the design picture as the window shows it
Canvas g_canvas;
ClientSize g_client{kDesignWidth, kDesignHeight};
bool g_size_asked = false;  // the next size change is the one the sizing rule asked for

// A decimal integer as a command line gives it: leading blanks and a sign allowed, text without
// digits reads 0.
int read_int(const std::string &text) {
    // The limit of a million either way makes long numbers fit an int and leaves room for row
    // arithmetic: 68 x 1,000,000 still fits.
    const long v = std::strtol(text.c_str(), nullptr, 10);
    return v < -1000000 ? -1000000 : v > 1000000 ? 1000000 : static_cast<int>(v);
}

// A size change of the client: the window is set to the size the sizing rule gives. A change of
// the width counts as the right edge, one of the height alone as the bottom edge.
void resized(int width, int height) {
    // Without this exit the window would keep shrinking: a width of 600 is answered with 599 x
    // 851, and sizing that again would give 598 x 849.
    if (g_size_asked) {
        g_size_asked = false;
        g_client = ClientSize{width, height};
        return;
    }
    if (width == g_client.width && height == g_client.height) return;
    const Edge edge = width != g_client.width ? Edge::kRight : Edge::kBottom;
    const ClientSize wanted = sized_client(width, height, edge);
    g_client = ClientSize{width, height};
    // Only a real difference raises the flag. Asking for the present size might bring no event,
    // and the flag would then swallow the user's next change.
    if (wanted.width != width || wanted.height != height) {
        g_size_asked = true;
        SDL_SetWindowSize(g_window, wanted.width, wanted.height);
    }
}

void present() {
    paint(g_canvas);
    SDL_UpdateTexture(g_texture, nullptr, g_canvas.surface->pixels, g_canvas.surface->pitch);
    SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
    SDL_RenderClear(g_renderer);
    SDL_RenderCopy(g_renderer, g_texture, nullptr, nullptr);
    SDL_RenderPresent(g_renderer);
    g_dirty = false;
}

void close_window() {
    pads_close();
    canvas_close(g_canvas);
    // This also runs after a failed open_window(), so a handle may be null. The texture goes
    // before its renderer, and the renderer before its window.
    if (g_texture != nullptr) SDL_DestroyTexture(g_texture);
    if (g_renderer != nullptr) SDL_DestroyRenderer(g_renderer);
    if (g_window != nullptr) SDL_DestroyWindow(g_window);
    g_texture = nullptr;
    g_renderer = nullptr;
    g_window = nullptr;
}

bool open_window() {
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER) != 0) return false;
    g_window = SDL_CreateWindow("Corvid", SDL_WINDOWPOS_CENTERED_DISPLAY(0), SDL_WINDOWPOS_CENTERED_DISPLAY(0),
                                kDesignWidth, kDesignHeight, SDL_WINDOW_RESIZABLE | SDL_WINDOW_HIDDEN);
    if (g_window == nullptr) return false;
    SDL_SetWindowMinimumSize(g_window, 400 * kDesignWidth / kDesignHeight, 400);
    g_renderer = SDL_CreateRenderer(g_window, -1, 0);
    if (g_renderer == nullptr) g_renderer = SDL_CreateRenderer(g_window, -1, SDL_RENDERER_SOFTWARE);
    if (g_renderer == nullptr) return false;
    // The canvas's pixels are copied in without conversion, so the two formats must match: 32 bits
    // a pixel, on a little-endian machine blue, green, red and an unused byte, as write_bmp()
    // reads them.
    g_texture =
        SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_RGB888, SDL_TEXTUREACCESS_STREAMING, kDesignWidth, kDesignHeight);
    if (g_texture == nullptr) return false;
    SDL_SetTextureScaleMode(g_texture, SDL_ScaleModeLinear);
    std::string error;
    if (!canvas_open(g_canvas, error)) return false;
    // The system may not grant the size asked for, and pointer positions are scaled by g_client.
    SDL_GetWindowSize(g_window, &g_client.width, &g_client.height);
    return true;
}

int run_window() {
    if (!open_window()) {
        std::fprintf(stderr, "[corvid] cannot open the window: %s\n", SDL_GetError());
        close_window();
        SDL_Quit();
        return 1;
    }
    ui_reset();
    set_window_icon();
    SDL_ShowWindow(g_window);
    covers_start(fetch_plan());
    Uint32 next_tick = SDL_GetTicks() + kTickMs;
    // The wait below lasts at most about one tick, so a stop request is noticed soon even when no
    // event comes.
    while (!g_quit && !os::stop_requested()) {
        const Uint32 now = SDL_GetTicks();
        // The signed difference stays right when the millisecond counter wraps. A tick already due
        // gives 0 or less, and the wait then only polls.
        const Sint32 wait = static_cast<Sint32>(next_tick - now);
        SDL_Event event;
        if (SDL_WaitEventTimeout(&event, wait > 0 ? wait : 0) != 0) {
            handle_event(event);
            while (!g_quit && SDL_PollEvent(&event) != 0) handle_event(event);
        }
        // The clock is read again because events may have taken time. With next_tick at 1016, a
        // tick at 1018 sets the next to 1032, but one at 1040 sets it to 1056.
        const Uint32 after = SDL_GetTicks();
        if (static_cast<Sint32>(after - next_tick) >= 0) {
            tick();
            next_tick += kTickMs;
            if (static_cast<Sint32>(after - next_tick) >= 0)
                next_tick = after + kTickMs;  // fell behind: no catching up
        }
        // A hidden window keeps g_dirty set, so it is painted once it shows.
        const bool shown = (SDL_GetWindowFlags(g_window) & SDL_WINDOW_SHOWN) != 0;
        if (g_dirty && shown && !g_quit) present();
    }
    covers_finish(true);  // a download under way ends within a moment
    close_window();
    SDL_Quit();
    return 0;
}

}  // namespace

void handle_event(const SDL_Event &e) {
    if (covers_event(e)) return;
    switch (e.type) {
        case SDL_QUIT: g_quit = true; break;
        case SDL_WINDOWEVENT:
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) g_quit = true;
            if (e.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                resized(e.window.data1, e.window.data2);
                g_dirty = true;
            }
            if (e.window.event == SDL_WINDOWEVENT_EXPOSED) g_dirty = true;
            break;
        case SDL_KEYDOWN:
            if (g_capture >= 0 && g_page == kSettingsPage) {
                // A capture drops auto-repeats. A keyboard capture takes every key, Alt combinations
                // included; a controller capture ends on Esc.
                if (e.key.repeat != 0) break;
                if (keyboard_shown()) {
                    // The scan code stands for the key's place on the keyboard, whatever the
                    // layout; key() gets the layout's key code instead.
                    capture_scancode(e.key.keysym.scancode);
                } else if (e.key.keysym.sym == SDLK_ESCAPE) {
                    g_capture = -1;
                    g_dirty = true;
                }
                // During a capture every key stops here, so none reaches the settings page as a
                // command.
                break;
            }
            if ((e.key.keysym.mod & KMOD_ALT) != 0) break;  // Alt combinations are the system's
            key(e.key.keysym.sym);
            break;
        case SDL_MOUSEBUTTONDOWN:
            // A press matters only to a keyboard capture; ordinary clicks act on the release. A
            // button without a name leaves the capture waiting.
            if (g_capture >= 0 && g_page == kSettingsPage && keyboard_shown()) {
                const std::string name = mouse_button_name(e.button.button);
                if (name.empty()) break;
                capture_key(name);
                if (e.button.button == SDL_BUTTON_LEFT) g_ignore_up = true;  // its release is no click
            }
            break;
        case SDL_MOUSEMOTION: {
            int x = e.motion.x, y = e.motion.y;
            to_design(x, y, g_client.width, g_client.height);
            hover(x, y);
            break;
        }
        case SDL_MOUSEBUTTONUP:
            if (e.button.button == SDL_BUTTON_LEFT) {
                int x = e.button.x, y = e.button.y;
                to_design(x, y, g_client.width, g_client.height);
                click(x, y);
            }
            break;
        case SDL_MOUSEWHEEL: {
            // A flipped wheel reports reversed signs, which are turned back here so that positive
            // is away from the user. A purely sideways turn gives 0 and is dropped.
            const int notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
            if (notches == 0) break;
            if (g_capture >= 0 && g_page == kSettingsPage && keyboard_shown())
                capture_key(wheel_name(notches > 0));
            else
                wheel(notches * 120);
            break;
        }
        case SDL_CONTROLLERDEVICEADDED: pad_added(e.cdevice.which); break;
        // SDL gives a device index when a controller is added but an instance id when it is
        // removed, so the two numbers must not be compared.
        case SDL_CONTROLLERDEVICEREMOVED: pad_removed(e.cdevice.which); break;
        default: break;
    }
}

bool write_bmp(const std::string &path, Canvas &canvas) {
    std::FILE *f = std::fopen(path.c_str(), "wbe");
    if (f == nullptr) return false;
    canvas_flush(canvas);
    std::string data;
    data.reserve(kBmpFileSize);
    data += "BM";
    put32(data, kBmpFileSize);
    put32(data, 0);  // two reserved 16-bit words
    put32(data, 54);
    put32(data, 40);
    put32(data, kDesignWidth);
    put32(data, kDesignHeight);
    put16(data, 1);
    put16(data, 32);
    // These six words are 24 bytes and complete the 40-byte picture header; with the 14 bytes
    // before it that makes 54, the pixel offset written above.
    for (int i = 0; i < 6; ++i) put32(data, 0);  // no compression, sizes, resolutions and colours unset
    const SDL_Surface *s = canvas.surface;
    // A positive height means that the bottom row comes first. At 4 bytes a pixel a row takes
    // 2,160 bytes, a multiple of 4, and needs no padding.
    for (int y = kDesignHeight - 1; y >= 0; --y) {
        const auto *row = static_cast<const std::uint8_t *>(s->pixels) + y * s->pitch;
        for (int x = 0; x < kDesignWidth; ++x) {
            data += static_cast<char>(row[x * 4]);      // blue
            data += static_cast<char>(row[x * 4 + 1]);  // green
            data += static_cast<char>(row[x * 4 + 2]);  // red
            data += '\0';
        }
    }
    const bool written = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose() stands first so that the file is closed even after a short write. Its result counts
    // because buffered bytes may fail only then.
    return std::fclose(f) == 0 && written;
}

int render_mode(const std::vector<std::string> &args) {
    // The caller must pass at least six arguments; window_mode() checks that.
    const int tab = read_int(args[2]);
    const int device = read_int(args[3]);
    const int row = read_int(args[4]);
    const std::string &file = args[5];
    if (g_count == 0) {
        std::fprintf(stderr, "[corvid] there is no game to paint: games.txt is missing or empty\n");
        return 1;
    }
    if (tab < 0 || tab > 2 || device < 0 || device > 1) {
        std::fprintf(stderr, "[corvid] --render takes a tab 0, 1 or 2 and a device 0 or 1, then a row and a file\n");
        return 1;
    }
    load_covers();
    // The reset must precede the assignments below, which it would overwrite. It also selects game
    // 0, the one whose keys are loaded here.
    ui_reset();
    g_page = kSettingsPage;
    g_tab = tab;
    g_player = tab == kP2Tab ? 1 : 0;
    if (tab != kGraphicsTab) keys_load(g_games[0]);
    g_dev = device;
    g_srow = row;
    g_sscroll = 0;
    if (row >= 0) scroll_to_row(row);

    Canvas canvas;
    std::string error;
    if (!canvas_open(canvas, error)) {
        std::fprintf(stderr, "[corvid] %s\n", error.c_str());
        return 1;
    }
    paint(canvas);
    const bool written = write_bmp(file, canvas);
    canvas_close(canvas);
    if (!written) std::fprintf(stderr, "[corvid] cannot write the picture to %s\n", file.c_str());
    return written ? 0 : 1;
}

int window_mode(const std::vector<std::string> &args) {
    // With --render but too few arguments this is false, and the window opens as usual.
    const bool render = args.size() >= 6 && same_text_ignoring_case(args[1], "--render");
    if (!render) os::watch_stop_requests();  // before the slow start, so that a stop is never lost
    std::string font;
    if (!open_fonts(font)) {
        std::fprintf(stderr, "[corvid] cannot open the font %s\n", font.c_str());
        return 1;
    }
    int code = 0;
    if (render) {
        code = render_mode(args);
    } else {
        load_covers();
        code = run_window();
    }
    // g_games outlives this function, so its covers are let go here and not at the program's exit.
    for (int i = 0; i < g_count; ++i) g_games[i].cover.reset();
    // SDL_ttf needs its fonts closed before TTF_Quit().
    close_fonts();
    TTF_Quit();
    return code;
}

}  // namespace launcher
