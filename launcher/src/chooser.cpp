// The disc-image chooser: folders, the filter, the selection and its drawing.
#include "chooser.hpp"

#include <SDL.h>

#include <algorithm>
#include <filesystem>

#include "os/os.hpp"
#include "text.hpp"
#include "ui.hpp"

namespace launcher {

Chooser g_chooser;
// chooser_open reads folders only through this, so swapping it replaces the disk for all
// navigation.
FolderLister g_list_folder = list_folder;

namespace {

constexpr std::size_t kMaxTitle = 159;
constexpr int kWheelRows = 3;

// Changes A to Z only; the bytes of accented UTF-8 letters pass through unchanged, so those
// letters sort by their exact bytes.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iso_name(std::string_view name) {
    // The length test must come first: for a shorter name size() - 4 would wrap around and substr
    // would throw.
    return name.size() >= 4 && same_text_ignoring_case(name.substr(name.size() - 4), ".iso");
}

bool hidden(const std::string &name) { return !name.empty() && name.front() == '.'; }

// By name, letter case ignored first, so "b.iso" stands between "A.iso" and "C.iso".
bool by_name(const ChooserEntry &a, const ChooserEntry &b) {
    const auto less = [](char x, char y) { return lower(x) < lower(y); };
    if (std::lexicographical_compare(a.name.begin(), a.name.end(), b.name.begin(), b.name.end(), less)) return true;
    if (std::lexicographical_compare(b.name.begin(), b.name.end(), a.name.begin(), a.name.end(), less)) return false;
    // Names that differ only in letter case, such as "A.iso" and "a.iso", are ordered by their
    // exact text, which gives them a fixed order.
    return a.name < b.name;
}

// The top folder already ends in a slash, so adding another would give "//name".
std::string joined(const std::string &folder, const std::string &name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// "/games/ps2" gives "/games", and "/games" gives "/", as does a path without any slash.
std::string parent_of(const std::string &folder) {
    const std::size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return folder.substr(0, slash);
}

std::string last_part(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int count(const Chooser &c) { return static_cast<int>(c.entries.size()); }

// The shown entries from the listing: ".." (except at the top), the folders, then the files the
// filter lets through; hidden entries are left out.
void build_view(Chooser &c) {
    // Works from c.listed, which it leaves as it is, so switching the filter needs no new read of
    // the folder. It does not touch sel and top; callers must set them right afterwards, since the
    // indices may now mean other entries.
    std::vector<ChooserEntry> folders, files;
    for (const ChooserEntry &e : c.listed) {
        if (hidden(e.name)) continue;
        if (e.folder)
            folders.push_back(e);
        else if (c.all_files || iso_name(e.name))
            files.push_back(e);
    }
    std::sort(folders.begin(), folders.end(), by_name);
    std::sort(files.begin(), files.end(), by_name);
    c.entries.clear();
    // Added after the filtering, because its leading dot would make hidden() drop it.
    if (c.folder != "/") c.entries.push_back(ChooserEntry{"..", true});
    c.entries.insert(c.entries.end(), folders.begin(), folders.end());
    c.entries.insert(c.entries.end(), files.begin(), files.end());
}

// Compares exactly, letter case included. The -1 for "not found" equals the filter row's number,
// so callers must not put it into sel unchecked.
int find_entry(const Chooser &c, const std::string &name) {
    for (int i = 0; i < count(c); ++i)
        if (c.entries[i].name == name) return i;
    return -1;
}

// Scrolls just far enough to show the selection: with sel 20 and top 0 the last shown row would be
// 12, so top becomes 8 and rows 8 to 20 show. On the filter row only the clamp applies, which
// pulls top back after the list got shorter.
void keep_in_view(Chooser &c) {
    if (c.sel >= 0) {
        if (c.sel < c.top) c.top = c.sel;
        if (c.sel >= c.top + kChooserRows) c.top = c.sel - kChooserRows + 1;
    }
    c.top = std::clamp(c.top, 0, std::max(0, count(c) - kChooserRows));
}

ChooserStep go_up(Chooser &c) {
    if (c.folder == "/") return ChooserStep::kNothing;
    // Selects the folder just left, so Enter leads straight back into it. If the parent cannot be
    // read, the page stays as it was.
    return chooser_open(c, parent_of(c.folder), last_part(c.folder)) ? ChooserStep::kRepaint : ChooserStep::kRefused;
}

// Enter on the selection: the filter row switches the filter, a folder opens, a file is chosen.
ChooserStep enter(Chooser &c, std::string &chosen) {
    if (c.sel < 0) {
        chooser_filter(c, !c.all_files);
        return ChooserStep::kRepaint;
    }
    if (c.sel >= count(c)) return ChooserStep::kNothing;
    // A reference into c.entries, which chooser_open replaces. The path is therefore joined before
    // that call, and `e` must not be used after it.
    const ChooserEntry &e = c.entries[c.sel];
    // Tested before the folder case, since ".." is marked as a folder too and would be joined into
    // "/games/..".
    if (e.name == "..") return go_up(c);
    if (e.folder) return chooser_open(c, joined(c.folder, e.name)) ? ChooserStep::kRepaint : ChooserStep::kRefused;
    chosen = joined(c.folder, e.name);
    return ChooserStep::kChosen;
}

// The entry whose row holds the point, or -1.
int entry_at(const Chooser &c, int x, int y) {
    // The test against the list's top must precede the division, which rounds toward zero: y 180
    // would give slot 0 and hit the first entry from above the list.
    if (x < 28 || x >= 512 || y < kChooserListTop) return -1;
    // Each 40-pixel band is a 36-pixel panel and a 4-pixel gap that belongs to no entry. At y 230
    // the offset 44 is slot 1, pixel 4, a hit; at y 224 the offset 38 lies in the gap after slot
    // 0.
    const int slot = (y - kChooserListTop) / kChooserRowPitch;
    if (slot >= kChooserRows || (y - kChooserListTop) % kChooserRowPitch >= kChooserRowPitch - 4) return -1;
    const int i = c.top + slot;
    return i < count(c) ? i : -1;
}

// A folder's path as it fits in `width` pixels: whole, or "..." and as much of its end as fits, since
// the end says where one is.
std::string folder_shown(const std::string &folder, int width) {
    // Drops one whole character at a time from the front, so no UTF-8 character is split. When
    // even "..." is too wide, the result is empty.
    std::string_view rest = folder;
    while (!rest.empty() && text_width(g_font_small, rest) > width) {
        rest.remove_prefix(1);
        while (!rest.empty() && utf8_continuation(rest.front())) rest.remove_prefix(1);
        if (text_width(g_font_small, "..." + std::string(rest)) <= width) return "..." + std::string(rest);
    }
    return std::string(rest);
}

void draw_segment(Canvas &canvas, const Rect &box, const char *caption, bool chosen) {
    if (chosen) {
        fill(canvas, box, kAccent);
        frame(canvas, box, kText);
    } else {
        fill(canvas, box, kBlack, 110);
        frame(canvas, box, kAccent);
    }
    draw_text(canvas, g_font_small, caption, box, kText, Align::kCenter);
}

}  // namespace

bool list_folder(const std::string &folder, std::vector<ChooserEntry> &entries) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    entries.clear();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        // Has its own error code, so an entry whose type cannot be found out, such as a link with
        // a missing target, is listed as a file and does not fail the whole folder.
        std::error_code type_ec;
        const bool folder_entry = it->is_directory(type_ec);  // a link to a folder counts as one
        entries.push_back(ChooserEntry{it->path().filename().string(), folder_entry});
    }
    return true;
}

void chooser_start(Chooser &c, const Game &game, const std::string &home) {
    c = Chooser{};
    c.title = cut_chars("Choose your " + game.name + " disc image", kMaxTitle);
    if (!game.disc.empty()) {
        std::error_code ec;
        // A relative path is taken from the current folder, and "." and ".." are resolved in the
        // text alone: "/games/x/../a.iso" gives the folder "/games" and the name "a.iso".
        const std::string disc = std::filesystem::absolute(game.disc, ec).lexically_normal().string();
        const std::string name = last_part(disc);
        // An image that is no "*.iso" is shown with every file, so that it can stay selected.
        c.all_files = os::is_file(disc) && !iso_name(name);
        // Only the folder must be readable. If the image itself is gone, its folder opens all the
        // same with the first entry selected.
        if (!ec && chooser_open(c, parent_of(disc), name)) return;
    }
    // The attempt above may have switched to all files, which should not carry over to another
    // folder.
    c.all_files = false;
    if (chooser_open(c, home.empty() ? "/" : home)) return;
    if (chooser_open(c, "/")) return;
    // Not even "/" could be read: the page still opens, with an empty list and the filter row
    // selected.
    c.folder = "/";
    c.sel = -1;
}

bool chooser_open(Chooser &c, const std::string &folder, const std::string &select) {
    // Listed into a local first, so a failed read leaves the shown folder, its entries and the
    // selection untouched.
    std::vector<ChooserEntry> listed;
    if (!g_list_folder(folder, listed)) return false;
    c.folder = folder;
    c.listed = std::move(listed);
    build_view(c);
    const int found = select.empty() ? -1 : find_entry(c, select);
    // Falls back to the first entry, which is ".." below the top folder, and to the filter row
    // when the list is empty.
    c.sel = found >= 0 ? found : count(c) > 0 ? 0 : -1;
    c.top = 0;
    keep_in_view(c);
    return true;
}

void chooser_filter(Chooser &c, bool all_files) {
    if (c.all_files == all_files) return;
    // Remembered by name, because indices shift with the filter. With "..", "a.bin" and "b.iso"
    // shown and "b.iso" selected at 2, the "*.iso" filter leaves it at 1.
    const std::string selected = c.sel >= 0 && c.sel < count(c) ? c.entries[c.sel].name : std::string();
    c.all_files = all_files;
    build_view(c);
    // The filter row stays selected when the switch was made from there.
    if (c.sel >= 0) {
        const int found = find_entry(c, selected);
        c.sel = found >= 0 ? found : count(c) > 0 ? 0 : -1;
    }
    keep_in_view(c);
}

ChooserStep chooser_key(Chooser &c, int keycode, std::string &chosen) {
    const int n = count(c);
    // The lowest entry the keys may select, or the filter row when there are no entries.
    const int first = n > 0 ? 0 : -1;
    switch (keycode) {
        // Up from the first entry reaches the filter row, whereas Page Up and Home stop at the
        // first entry.
        case SDLK_UP: c.sel = std::max(-1, c.sel - 1); break;
        case SDLK_DOWN: c.sel = std::min(n - 1, c.sel + 1); break;
        case SDLK_PAGEUP: c.sel = std::max(first, c.sel - kChooserRows); break;
        // From the filter row it counts from entry 0, so it lands on 13 and not 12. In an empty
        // list n - 1 is -1, which keeps the selection on the filter row.
        case SDLK_PAGEDOWN: c.sel = std::min(n - 1, std::max(c.sel, 0) + kChooserRows); break;
        case SDLK_HOME: c.sel = first; break;
        case SDLK_END: c.sel = n - 1; break;
        case SDLK_LEFT:
        case SDLK_RIGHT:
            // Left and Right switch the filter only while its row is selected; Left means "*.iso",
            // Right every file.
            if (c.sel != -1) return ChooserStep::kNothing;
            chooser_filter(c, keycode == SDLK_RIGHT);
            break;
        case SDLK_RETURN:
        case SDLK_KP_ENTER: return enter(c, chosen);
        case SDLK_BACKSPACE: return go_up(c);
        case SDLK_ESCAPE: return ChooserStep::kCancelled;
        default: return ChooserStep::kNothing;
    }
    keep_in_view(c);
    return ChooserStep::kRepaint;
}

ChooserStep chooser_hover(Chooser &c, int x, int y) {
    int sel = entry_at(c, x, y);
    // A -1 from entry_at stands for any point off the entries. Only over the filter row is it
    // taken as that row's number; elsewhere the selection stays.
    if (sel < 0 && !kChooserFilterRow.contains(x, y)) return ChooserStep::kNothing;
    if (sel == c.sel) return ChooserStep::kNothing;
    c.sel = sel;
    return ChooserStep::kRepaint;
}

ChooserStep chooser_click(Chooser &c, int x, int y, std::string &chosen) {
    // Tested before the whole row, since both segments lie inside it.
    if (kChooserIsoSegment.contains(x, y) || kChooserAllSegment.contains(x, y)) {
        c.sel = -1;
        chooser_filter(c, kChooserAllSegment.contains(x, y));
        return ChooserStep::kRepaint;
    }
    if (kChooserFilterRow.contains(x, y)) {
        c.sel = -1;
        return ChooserStep::kRepaint;
    }
    const int i = entry_at(c, x, y);
    if (i < 0) return ChooserStep::kNothing;
    c.sel = i;
    // A single click both selects and acts, so it opens a folder or chooses a file at once.
    return enter(c, chosen);
}

ChooserStep chooser_wheel(Chooser &c, int notches) {
    // Positive notches scroll toward the start: from top 5 one notch gives 2. The selection does
    // not move and may leave the view; the next moving key brings it back through keep_in_view.
    const int top = std::clamp(c.top - notches * kWheelRows, 0, std::max(0, count(c) - kChooserRows));
    if (top == c.top) return ChooserStep::kNothing;
    c.top = top;
    return ChooserStep::kRepaint;
}

void paint_chooser(Canvas &canvas, const Chooser &c) {
    fill(canvas, Rect{0, 0, kDesignWidth, kDesignHeight}, kBlack, 185);
    draw_text(canvas, g_font_item, c.title, Rect{28, 28, 512, 80}, kText);
    fill(canvas, Rect{0, 96, kDesignWidth, 99}, kAccent);
    draw_text(canvas, g_font_small, folder_shown(c.folder, 484), Rect{28, 104, 512, 130}, kSecondary);

    const Rect row = kChooserFilterRow;
    if (c.sel == -1) {
        fill(canvas, row, kDarkAccent, 110);
        fill(canvas, Rect{row.left, row.top, row.left + 5, row.bottom}, kAccent);
    } else {
        fill(canvas, row, kBlack, 80);
    }
    draw_segment(canvas, kChooserIsoSegment, "PS2 disc image (*.iso)", !c.all_files);
    draw_segment(canvas, kChooserAllSegment, "All files", c.all_files);

    const int n = count(c);
    clip_to(canvas, Rect{0, kChooserListTop - 2, kDesignWidth, 710});
    for (int i = c.top; i < n && i < c.top + kChooserRows; ++i) {
        const int y = kChooserListTop + (i - c.top) * kChooserRowPitch;
        // Must match entry_at, which takes the same columns and the same 4-pixel gap for the
        // pointer.
        const Rect panel{28, y, 512, y + kChooserRowPitch - 4};
        if (i == c.sel) {
            fill(canvas, panel, kDarkAccent, 110);
            fill(canvas, Rect{28, y, 33, panel.bottom}, kAccent);
        } else {
            fill(canvas, panel, kBlack, 80);
        }
        const ChooserEntry &e = c.entries[i];
        draw_text(canvas, g_font_btn, e.folder ? e.name + "/" : e.name, Rect{46, y, 500, panel.bottom},
                  e.folder ? kSecondary : kText);
    }
    // Below the top folder the list holds at least "..", so this appears for an empty view of "/".
    if (n == 0)
        draw_text(canvas, g_font_small, "Nothing to choose here", Rect{28, kChooserListTop, 512, kChooserListTop + 36},
                  kDisabled, Align::kCenter);
    clip_all(canvas);
    if (n > kChooserRows) {
        const int track = kChooserRows * kChooserRowPitch;
        fill(canvas, Rect{524, kChooserListTop, 528, kChooserListTop + track}, kBlack, 120);
        // The thumb's share of the track is the share of entries shown, but at least 16 pixels,
        // which takes effect from 423 entries on. With 26 entries it is 260 of 520 pixels, and at
        // the last top, 13, it starts at 446 and ends at 706, the track's end. The division needs
        // more entries than rows, as tested above.
        const int thumb = std::max(16, track * kChooserRows / n);
        const int thumb_top = kChooserListTop + (track - thumb) * c.top / (n - kChooserRows);
        fill(canvas, Rect{524, thumb_top, 528, thumb_top + thumb}, kAccent);
    }
    fill(canvas, Rect{0, 716, kDesignWidth, kDesignHeight}, kBlack, 140);
    draw_text(canvas, g_font_small, "Enter open or choose   Backspace up   Esc or B cancel", Rect{28, 722, 512, 752},
              kSecondary);
}

}  // namespace launcher
