// The quick menu's pages as the golden pictures show them (default values and keys), and RGBA PNG
// files for them; shared by the drawing tests and the quickmenu_snapshot tool.
#pragma once

#include <string>

#include "quickmenu.hpp"

namespace quickmenu_pages {

// The values the runner shows with the default keys and settings.
quickmenu::Values default_values();
// Draws "main", "keys-capture" or "note" for a window of w x h; false for another page name.
bool draw_page(const std::string &page, int w, int h, quickmenu::Picture &picture);

// 8-bit RGBA files; false with a reason in `error` when the file cannot be written or read.
bool write_png(const std::string &path, const quickmenu::Picture &picture, std::string &error);
bool read_png(const std::string &path, quickmenu::Picture &picture, std::string &error);

}  // namespace quickmenu_pages
