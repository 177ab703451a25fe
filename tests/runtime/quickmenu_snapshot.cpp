// quickmenu_snapshot: draws one page of the quick menu with the default values and keys into a PNG
// file (how the golden pictures are made), or prints the default key card.
//   quickmenu_snapshot --page main|keys-capture|note --size WxH --out FILE.png
//   quickmenu_snapshot --card
#include <cstdio>
#include <string>

#include "keymap.hpp"
#include "runtime/quickmenu_pages.hpp"

int main(int argc, char **argv) {
    std::string page, size, out;
    bool card = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--card") {
            card = true;
        } else if ((arg == "--page" || arg == "--size" || arg == "--out") && i + 1 < argc) {
            (arg == "--page" ? page : arg == "--size" ? size : out) = argv[++i];
        } else {
            std::fprintf(stderr, "quickmenu_snapshot: unknown argument %s\n", arg.c_str());
            return 2;
        }
    }
    if (card) {
        std::fputs(keymap::card_text(keymap::defaults()).c_str(), stdout);
        return 0;
    }
    int w = 0, h = 0;
    char end = 0;
    if (std::sscanf(size.c_str(), "%dx%d%c", &w, &h, &end) != 2 || w < 1 || h < 1 || w > 16384 || h > 16384 ||
        out.empty()) {
        std::fprintf(stderr, "usage: quickmenu_snapshot --page main|keys-capture|note --size WxH --out FILE.png\n"
                             "       quickmenu_snapshot --card\n");
        return 2;
    }
    quickmenu::Picture picture;
    if (!quickmenu_pages::draw_page(page, w, h, picture)) {
        std::fprintf(stderr, "quickmenu_snapshot: no page %s (main, keys-capture or note)\n", page.c_str());
        return 2;
    }
    std::string error;
    if (!quickmenu_pages::write_png(out, picture, error)) {
        std::fprintf(stderr, "quickmenu_snapshot: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d x %d at (%d, %d)\n", picture.width, picture.height, picture.x, picture.y);
    return 0;
}
