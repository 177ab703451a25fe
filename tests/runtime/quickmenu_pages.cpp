/*
 * Turns the keymap's default configuration into menu values, draws a menu page from them, and
 * moves pictures between memory and PNG files through libpng's simplified API. draw_page steers a
 * fresh Menu to the wanted state and fills the caller's picture. write_png and read_png use the
 * same RGBA layout, so a drawn picture and a loaded one can be compared pixel by pixel.
 */
#include "runtime/quickmenu_pages.hpp"

#include <png.h>

#include "keymap.hpp"

namespace quickmenu_pages {

quickmenu::Values default_values() {
    const keymap::Config config = keymap::defaults();
    quickmenu::Values values;
    values.look = keymap::look_name(keymap::kDefaultFileLook);
    values.scale = 1;
    values.next_scale = 1;
    for (int action = 0; action < keymap::kLabelCount; ++action)
        values.rows.push_back({keymap::action_label(action), keymap::keys_text(config, action)});
    return values;
}

bool draw_page(const std::string &page, int w, int h, quickmenu::Picture &picture) {
    quickmenu::Menu menu;
    menu.open();
    if (page == "main") {
        menu.draw(w, h, default_values(), picture);
    } else if (page == "keys-capture") {
        menu.row = 7;
        menu.choose();  // the keys page
        menu.choose();  // a capture on its first row
        menu.draw(w, h, default_values(), picture);
    } else if (page == "note") {
        menu.draw_note(w, h, "Saved (F5)", picture);
    } else {
        return false;
    }
    return true;
}

bool write_png(const std::string &path, const quickmenu::Picture &picture, std::string &error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGBA;  // the pixels' bytes are red, green, blue, alpha
    // The second 0 is the row stride, which tells libpng that the rows follow each other without
    // padding.
    if (!png_image_write_to_file(&image, path.c_str(), 0, picture.pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        return false;
    }
    return true;
}

bool read_png(const std::string &path, quickmenu::Picture &picture, std::string &error) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        error = path + ": " + image.message;
        return false;
    }
    // The format is set after the header is read, because png_image_begin_read_from_file fills in
    // the file's own format; finish_read then converts to this one.
    image.format = PNG_FORMAT_RGBA;
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    // The width is widened first so that the product is computed in size_t.
    picture.pixels.assign(static_cast<std::size_t>(picture.width) * picture.height, 0);
    if (!png_image_finish_read(&image, nullptr, picture.pixels.data(), 0, nullptr)) {
        error = path + ": " + image.message;
        png_image_free(&image);
        return false;
    }
    return true;
}

}  // namespace quickmenu_pages
