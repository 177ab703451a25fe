// The launcher's host layer: everything Corvid asks of the system goes through here. Texts, file
// and folder names are UTF-8 std::strings; one implementation file per system (os_linux.cpp here),
// and profile.cpp, the settings-file reader and writer, which a system without profile functions of
// its own uses. The launcher links nothing of the runner, so this is its own small twin of the
// runner's host layer, not a copy of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher::os {

// The folder that holds the launcher's own executable, without a trailing "/". Empty when the
// system cannot tell.
std::string exe_dir();

// Milliseconds of a steady clock, wrapping at 32 bits as the window's tick count does.
std::uint32_t tick_ms();

// Whether something exists at the path (a file, a folder, anything); a regular file; a folder.
bool exists(const std::string &path);
bool is_file(const std::string &path);
bool is_dir(const std::string &path);
// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> read_file(const std::string &path);
// Creates or truncates the file and writes these bytes. False when any step fails.
bool write_file(const std::string &path, std::string_view data);
// Replaces the file with exactly these bytes so that a crash never leaves half of it: the bytes go
// to path + `temp_suffix`, reach the disk, and only then does the temporary take the file's name.
// On failure the old file is untouched, no temporary is left and `error` holds one sentence.
bool replace_file(const std::string &path, std::string_view data, std::string &error,
                  const char *temp_suffix = ".tmp");
// Gives the file at `from` the name `to` (replacing what is there) once its bytes are on the disk,
// and makes the rename itself last. False when any step fails; `from` is then removed.
bool settle_file(const std::string &from, const std::string &to);
// Creates the folder; one that exists already is fine.
bool make_folder(const std::string &path);
// Tests only: called between the temporary's write and its rename, to cut a replace there.
extern void (*g_replace_cut)();

// An environment block: "NAME=VALUE" entries, as a started process receives them.
using Environment = std::vector<std::string>;
// A copy of this process's environment as it is now.
Environment environment();
// The entry's value, or nothing when the name is not in the block.
std::optional<std::string> env_get(const Environment &env, std::string_view name);
// Sets the name to the value, in place of its entry when it has one, else at the end.
void env_set(Environment &env, std::string_view name, std::string_view value);
// Removes every entry of the name.
void env_remove(Environment &env, std::string_view name);

// From now on a request to stop the program (SIGTERM, SIGINT; closing the console on other
// systems) no longer ends it at once but is noted for stop_requested, so that the window can end
// in order, with exit code 0, even when the request comes before the window is up.
void watch_stop_requests();
bool stop_requested();

// A started process; id 0 is none.
struct Process {
    long id = 0;
};
// Starts `exe` (a full path) with this argument vector (argument 0 included), in `folder`, with
// exactly this environment, directly and never through a shell; the new process inherits no
// descriptor but standard input, output and error. False with one sentence in `error` when the
// program could not be started.
bool start_process(const std::string &exe, const std::vector<std::string> &args, const std::string &folder,
                   const Environment &env, Process &process, std::string &error);
// Looks at the process without waiting. True once it has ended: `code` is then its exit status,
// or 128 plus the signal's number when a signal ended it, and the process is forgotten (its id
// becomes 0). A process that cannot be looked at any more counts as ended with code 0.
bool process_ended(Process &process, std::uint32_t &code);

// Settings files ("INI"): "[section]" lines, "key=value" lines under them, ";" comment lines.
// Sections and keys match without regard to case, blanks around names and values do not count, and
// the first of several equal sections or keys is the one that counts. These work on the file's
// text; a file that does not exist reads as an empty text.
//
// The key's value (surrounding quotes removed), or nothing when the section or key is missing.
std::optional<std::string> ini_string(std::string_view text, std::string_view section, std::string_view key);
// The key's value read as a decimal integer: leading blanks, an optional sign, then digits up to
// the first other character; a present value without digits reads 0, a missing key `fallback`.
int ini_int(std::string_view text, std::string_view section, std::string_view key, int fallback);
// The text with the key set: the key's line replaced, or a line appended at the end of its
// section, or the section made at the end of the text. Every other byte stays as it was. Values
// and names must not hold line breaks (the caller's to check).
std::string ini_set(std::string_view text, std::string_view section, std::string_view key, std::string_view value);
// Sets several keys of one section in the file at `path` with one crash-safe replace. False with
// one sentence in `error` when the file could not be written, or when a name or value holds a line
// break (which would make lines of its own).
bool ini_write(const std::string &path, std::string_view section,
               const std::vector<std::pair<std::string, std::string>> &keys, std::string &error);

}  // namespace launcher::os
