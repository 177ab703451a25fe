// The disc-image chooser: a page of the window on which the user walks the folders and picks the
// game's disc image. Its model is plain state over a folder listing that can be swapped (the tests
// give their own), so it works the same without a display; it is drawn through the canvas.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "canvas.hpp"
#include "games.hpp"

namespace launcher {

struct ChooserEntry {
    std::string name;
    bool folder = false;
};
// Lists a folder's entries (without "." and ".."); false when it cannot be read.
using FolderLister = std::function<bool(const std::string &folder, std::vector<ChooserEntry> &entries)>;
bool list_folder(const std::string &folder, std::vector<ChooserEntry> &entries);
extern FolderLister g_list_folder;  // list_folder unless a test swaps it

struct Chooser {
    std::string title;                  // "Choose your {name} disc image"
    std::string folder;                 // the folder shown, a full path
    bool all_files = false;             // the filter: false "*.iso", true every file
    std::vector<ChooserEntry> listed;   // the folder as listed, before the filter
    std::vector<ChooserEntry> entries;  // ".." first, the subfolders, then the files, each by name
    int sel = 0;                        // the selected entry; -1: the filter row
    int top = 0;                        // the first entry shown
};
extern Chooser g_chooser;

// What a step of the chooser asks of the window.
enum class ChooserStep { kNothing, kRepaint, kChosen, kCancelled, kRefused };

// Opens the chooser for the game: in the folder of its disc image with that file selected (every
// file shown when the image is no "*.iso"), else in `home`.
void chooser_start(Chooser &chooser, const Game &game, const std::string &home);
// Shows another folder, selecting the entry named `select` when it is there. False (nothing
// changed) when the folder cannot be read.
bool chooser_open(Chooser &chooser, const std::string &folder, const std::string &select = "");
// Switches the filter, keeping the selected entry when it is still shown.
void chooser_filter(Chooser &chooser, bool all_files);

// A key; on kChosen the file's full path is in `chosen`.
ChooserStep chooser_key(Chooser &chooser, int keycode, std::string &chosen);
ChooserStep chooser_hover(Chooser &chooser, int x, int y);
ChooserStep chooser_click(Chooser &chooser, int x, int y, std::string &chosen);
ChooserStep chooser_wheel(Chooser &chooser, int notches);

// Paints the page over what the canvas holds.
void paint_chooser(Canvas &canvas, const Chooser &chooser);

// Layout, for the drawing and the pointer: entry i lies in the band from kChooserListTop + (i - top) x
// kChooserRowPitch.
constexpr int kChooserListTop = 186;
constexpr int kChooserRowPitch = 40;
constexpr int kChooserRows = 13;
constexpr Rect kChooserFilterRow{28, 136, 512, 178};
constexpr Rect kChooserIsoSegment{46, 143, 298, 171};
constexpr Rect kChooserAllSegment{302, 143, 500, 171};

}  // namespace launcher
