// The launcher's icon: covers/icon.png (as downloaded) turned into covers/icon.ico, which the
// runner's window is given too, and the launcher's own window icon taken from it.
#pragma once

#include <string>
#include <string_view>

#include "cover.hpp"

namespace launcher {

// The sizes of icon.ico's images, in file order.
constexpr int k_icon_sizes[] = {256, 48, 32, 16};

// Turns {covers}/icon.png into {covers}/icon.ico: the four sizes made with the covers' bicubic
// filter, transparency kept, each a PNG file inside the icon file. The file is written as
// icon.ico.part and renamed over icon.ico once on the disk. False when icon.png cannot be decoded
// or the file cannot be written; nothing is then left.
bool make_icon(const std::string &covers);
// The image of the given size in the bytes of an icon file, or false when the file is no icon
// file (header, directory and every image within the file) or has no usable image of that size.
bool icon_image(std::string_view ico, int size, Picture &picture);
// Sets the launcher window's icon from the 48-pixel image of covers/icon.ico. A missing or
// unusable file changes nothing (false).
bool set_window_icon();

}  // namespace launcher
