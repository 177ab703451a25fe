// The launcher's window (the game list, the settings page and the disc-image chooser) and the
// render mode that paints a settings page into a BMP file.
#pragma once

#include <SDL.h>

#include <string>
#include <vector>

#include "canvas.hpp"

namespace launcher {

// Runs the window, or with "--render" and its four arguments the render mode; answers the exit
// code. The fonts are opened first (one that cannot be opened ends it with 1), then the covers are
// loaded (in render mode once its arguments are known to be good).
int window_mode(const std::vector<std::string> &args);
// "--render tab device row file": paints the first game's settings page as the window would show
// it (tab 0 GRAPHICS, 1 P1 CONTROLS, 2 P2 CONTROLS; device 0 the controller's bindings, 1 the
// keyboard's; the row selected and scrolled into view) and writes it as a BMP file. 0 when the
// file was written, 1 when there is no game, an argument is out of range or the file cannot be
// written.
int render_mode(const std::vector<std::string> &args);
// Writes the canvas's picture as a 32-bit BMP file: 54 bytes of headers, then the rows from the
// bottom up, each pixel blue, green, red and a zero byte. False when the file cannot be written.
bool write_bmp(const std::string &path, Canvas &canvas);

// One event of the window's loop: quit, window changes, keys, the pointer, the wheel, controllers
// coming and going.
void handle_event(const SDL_Event &event);

}  // namespace launcher
