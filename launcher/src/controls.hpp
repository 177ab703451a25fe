// The controls a game's keys.ini holds, as the P1 CONTROLS and P2 CONTROLS tabs show them: the 24
// bindings with their defaults, the lines the launcher reads, who plays as player 1, and the names
// shown for keys and controller inputs. keys.ini is the runner's key map file; the launcher reads
// it with rules of its own that accept what the key map accepts for these lines.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "games.hpp"

namespace launcher {

constexpr int kBindCount = 24;

// A binding: its keys.ini action name, the label shown, the default keyboard key and the default
// controller input. The defaults are the key map's own and must stay equal to them.
struct Bind {
    const char *action;
    const char *label;
    const char *key;
    const char *pad;
};
extern const std::array<Bind, kBindCount> k_binds;
// The actions the pages do not show, with their default key lists: kept so that a key a binding
// takes can be taken from them.
struct HiddenAction {
    const char *action;
    const char *keys;
};
extern const std::array<HiddenAction, 4> k_hidden;
// The controller lines' prefixes of player 1 and player 2.
extern const std::array<const char *, 2> k_pad_prefix;

// Who plays as player 1, as the runner's key map reads "p1_device".
enum Device { kBoth = 0, kController = 1, kKeyboard = 2 };

extern std::string g_keys_text;                   // the game's keys.ini, whole; empty when missing
extern std::array<std::string, kBindCount> g_kb;  // each binding's key list
extern std::array<std::array<std::string, kBindCount>, 2> g_pad;  // each player's controller inputs
extern std::array<std::string, 4> g_hidden;                       // the hidden actions' key lists
extern int g_p1_device;                                           // a Device

// The value of the last line of g_keys_text whose name matches `name` (names compared by their
// canonical form), cut to `size` - 1 characters. False when no line matches.
bool keys_get(std::string_view name, std::string &value, std::size_t size);
// The path of the game's keys.ini: {root}/games/{id}/keys.ini.
std::string keys_path(const Game &game);
// Reads the game's keys.ini whole and fills the globals above; every line the file lacks gives its
// default. A file that exists but cannot be read reads as no file, and g_keys_unreadable then holds
// its path: until it can be read, the launcher never writes it.
void keys_load(const Game &game);
extern std::string g_keys_unreadable;
// How keys_load reads the file: the whole text, or nothing with `missing` set when there is no such
// file (and not set when there is one that cannot be read). Tests put a failure here.
// The status line while it cannot be read: "Could not read {path}: the controls cannot be changed
// until it can be read".
std::string keys_unreadable_line();
using KeysReader = std::optional<std::string> (*)(const std::string &path, bool &missing);
extern KeysReader g_keys_reader;
std::optional<std::string> read_keys_file(const std::string &path, bool &missing);

// The two comment lines a keys.ini the launcher writes from nothing begins with, each ending in
// CR LF.
extern const char *const k_keys_header;
// Sets the line of `name` in g_keys_text to "name = value": the last line whose name matches is
// replaced (its line ending and every other byte stay), or the line is appended with CR LF. An
// empty text first receives the header.
void keys_set(std::string_view name, std::string_view value);
// Player 1's device for a "p1_device" value (found: whether the file has the line).
int device_of(std::string_view value, bool found);

// A name's canonical form: its ASCII letters lower-cased and its digits, nothing else, at most
// `max` characters.
std::string canonical(std::string_view name, std::size_t max = 63);
// A key name's canonical form with the launcher's own aliases joined ("return" is "enter", "comma"
// is "key54", ...).
std::string key_canon(std::string_view name);
// A controller input's canonical form with the aliases joined ("lb" is "leftshoulder", an empty
// name "none", ...).
std::string pad_canon(std::string_view name);
// Whether the comma-separated key list holds the key (given canonical). When it does, the list is
// rebuilt without it ("none" when nothing is left) and the answer is true; else it stays.
bool list_has(std::string &list, std::string_view key);
// The text shown for a key list: punctuation keys by their glyph, items joined by ", ", "None" for
// an empty list.
std::string kb_display(std::string_view list);
// The label shown for a controller input ("?" for a name the launcher does not know).
std::string pad_display(std::string_view input);

}  // namespace launcher
