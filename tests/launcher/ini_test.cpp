// settings.ini: how values read, how a write changes the file and nothing else, and that a write
// cut short leaves the old file whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "games.hpp"
#include "launcher/util.hpp"
#include "os/os.hpp"

namespace {

namespace os = launcher::os;
using launcher::Game;
using launcher_test::get;
using launcher_test::put;
using launcher_test::Scratch;

// The fallback passed to ini_int is -1, so the table can tell a key that was not found from one
// found without digits: "k=abc" and "k=" give 0, while a commented-out key or one in another
// section gives -1.
TEST(LauncherIni, ReadRules) {
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"[s]\nk=7\n", 7},
        {"[s]\nk= 3\n", 3},  // blanks before the number
        {"[s]\nk=  +12\n", 12},
        {"[s]\nk=-12x\n", -12},  // digits up to the first other character
        {"[s]\nk=abc\n", 0},     // present, no digits
        {"[s]\nk=\n", 0},
        {"[s]\nk=\"5\"\n", 5},  // quotes removed first
        {"[S]\nK=4\n", 4},      // section and key without regard to case
        {" [ s ] \r\n  k  =  6  \r\n", 6},
        {"[s]\n;k=1\n", -1},  // a comment
        {"[s]\nkk=1\nk2=1\n", -1},
        {"k=1\n[s]\n", -1},         // before any section
        {"[t]\nk=1\n[s]\n", -1},    // another section
        {"[s]\nk=1\nk=2\n", 1},     // the first key counts
        {"[s]\nx=1\n[s]\nk=2\n", -1},  // and the first section
        {"", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(os::ini_int(c.text, "s", "k", -1), c.expected) << c.text;

    // Blanks go only from the ends of a value; the one inside a path stays.
    EXPECT_EQ(os::ini_string("[s]\nk =  /games/a b.iso  \n", "s", "k"), "/games/a b.iso");
    EXPECT_EQ(os::ini_string("[s]\nk='x'\n", "s", "k"), "x");
    // A missing key reads as nullopt, which callers can tell apart from a key with an empty value.
    EXPECT_EQ(os::ini_string("[s]\n", "s", "k"), std::nullopt);
}

// Out-of-range numbers are handled in two ways. scale is clamped to 1..4, so 9 becomes 4 and 0
// becomes 1; "abc" reads as 0 and so ends at 1 as well. look (0..6) and texfilter (0..2) drop to 0
// instead: look=7 gives 0, not 6.
TEST(LauncherIni, GameOptionsKeepTheirRanges) {
    struct Case {
        const char *line;
        int Game::*field;
        int expected;
    };
    const Case cases[] = {
        {"", &Game::dither, 1},  // a missing dither key reads as on
        {"", &Game::scale, 1},
        {"dither=0", &Game::dither, 0},
        {"scale=0", &Game::scale, 1},
        {"scale=3", &Game::scale, 3},
        {"scale=9", &Game::scale, 4},
        {"scale=abc", &Game::scale, 1},
        {"look=6", &Game::look, 6},
        {"look=7", &Game::look, 0},
        {"look=-1", &Game::look, 0},
        {"texfilter=2", &Game::texfilter, 2},
        {"texfilter=3", &Game::texfilter, 0},
        {"widescreen=5", &Game::widescreen, 1},  // any non-zero number is on
        {"widescreen=-1", &Game::widescreen, 1},
        {"WideScreen= 0", &Game::widescreen, 0},
        {"60fps=1", &Game::fps60, 1},
        {"skipintro=1", &Game::skipintro, 1},
    };
    for (const Case &c : cases) {
        // A new Game for each row, so no option carries over from the row before.
        Game game;
        game.id = "gameA";
        // The section's case differs from the id's on purpose: the match must ignore it. The row
        // with an empty line leaves a section without keys, which shows the defaults.
        launcher::read_options(game, std::string("[GAMEa]\n") + c.line + "\n");
        EXPECT_EQ(game.*c.field, c.expected) << c.line;
    }
}

TEST(LauncherIni, WritesChangeOneLineAndNothingElse) {
    // The last line has no line end, and the Scale line has odd case and padding, so any tidying
    // beyond the written line would show up.
    const std::string text =
        "; Corvid settings\r\n"
        "[gamea]\r\n"
        "  Scale =  2   \r\n"
        "look=1\r\n"
        "\r\n"
        "[gameb]\r\n"
        "widescreen=1\r\n"
        "\r\n"
        "; trailing comment";
    struct Case {
        const char *what;
        const char *section, *key, *value;
        std::string expected;
    };
    // A replaced line is rewritten whole as key=value in the caller's spelling, while the section
    // header keeps its own. A new key goes after the section's last non-blank line: dither lands
    // before the blank line that precedes [gameb]. The trailing comment counts as part of [gameb],
    // so vsync follows it, once the comment has been given its missing CRLF.
    const Case cases[] = {
        {"a key replaced", "GameA", "scale", "3",
         "; Corvid settings\r\n[gamea]\r\nscale=3\r\nlook=1\r\n\r\n[gameb]\r\nwidescreen=1\r\n\r\n; trailing comment"},
        {"a key appended to its section", "gamea", "dither", "0",
         "; Corvid settings\r\n[gamea]\r\n  Scale =  2   \r\nlook=1\r\ndither=0\r\n\r\n[gameb]\r\nwidescreen=1\r\n\r\n; "
         "trailing comment"},
        {"appended to the last section", "gameb", "vsync", "1",
         "; Corvid settings\r\n[gamea]\r\n  Scale =  2   \r\nlook=1\r\n\r\n[gameb]\r\nwidescreen=1\r\n\r\n; trailing "
         "comment\r\nvsync=1\r\n"},
        {"a new section at the end", "gamec", "disc", "/d/c.iso", text + "\r\n[gamec]\r\ndisc=/d/c.iso\r\n"},
    };
    for (const Case &c : cases) {
        const std::string written = os::ini_set(text, c.section, c.key, c.value);
        EXPECT_EQ(written, c.expected) << c.what;
        EXPECT_EQ(os::ini_string(written, c.section, c.key), c.value) << c.what;
    }
    // A file of LF lines gets LF lines; an empty one a section of its own.
    EXPECT_EQ(os::ini_set("[a]\nx=1\n", "a", "y", "2"), "[a]\nx=1\ny=2\n");
    // With no line end in the file to copy, LF is used, and the header is ended first so that the
    // key does not join it.
    EXPECT_EQ(os::ini_set("[a]", "a", "y", "2"), "[a]\ny=2\n");
    EXPECT_EQ(os::ini_set("", "a", "y", "2"), "[a]\ny=2\n");
}

TEST(LauncherIni, SaveOptionsWritesTheFourteenKeysAndKeepsTheDisc) {
    Scratch dir;
    // save_options takes no path and writes to g_ini, so this must point into the scratch folder
    // before the first save.
    launcher::g_ini = dir / "settings.ini";
    put(launcher::g_ini, "[gameb]\ndisc=/discs/b.iso\nlook=3\n");
    Game game;
    game.id = "gameb";
    game.widescreen = 1;
    game.fps60 = 1;
    game.scale = 3;
    game.look = 5;
    game.texfilter = 2;
    game.dither = 0;
    game.skipintro = 1;
    launcher::save_options(game);
    // look is replaced where it stood and the other thirteen keys are appended after it in a fixed
    // order. game.disc was never set here, yet the file's disc line survives: save_options does
    // not write that key.
    EXPECT_EQ(get(launcher::g_ini),
              "[gameb]\ndisc=/discs/b.iso\nlook=5\nwidescreen=1\nhud43=0\nmenus43=0\n60fps=1\nscale=3\ntexfilter=2\n"
              "smoothtextures=0\ntruecolor=0\ndither=0\nframepacing=0\nvsync=0\nfullscreen=0\nskipintro=1\n");
    Game back;
    back.id = "gameb";
    launcher::read_options(back, get(launcher::g_ini));
    EXPECT_EQ(back.disc, "/discs/b.iso");
    for (int Game::*field : {&Game::widescreen, &Game::fps60, &Game::scale, &Game::look, &Game::texfilter,
                             &Game::dither, &Game::skipintro})
        EXPECT_EQ(back.*field, game.*field);

    std::string error;
    game.disc = "/discs/new.iso";
    ASSERT_TRUE(launcher::save_disc(game, error)) << error;
    // Starting again from an empty Game makes the disc below come from the file; the id has to be
    // set again because it picks the section to read.
    back = Game{};
    back.id = "gameb";
    launcher::read_options(back, get(launcher::g_ini));
    EXPECT_EQ(back.disc, "/discs/new.iso");
}

TEST(LauncherIni, RefusedWritesLeaveTheFileAsItWas) {
    Scratch dir;
    const std::string ini = dir / "settings.ini";
    const std::string old = "[gameb]\ndisc=/discs/b.iso\n";
    put(ini, old);
    std::string error;
    // A value with a line break would make a line of its own.
    EXPECT_FALSE(os::ini_write(ini, "gameb", {{"disc", "/x.iso\n[gamec]"}}, error));
    EXPECT_NE(error.find("line break"), std::string::npos) << error;
    EXPECT_EQ(get(ini), old);
    // A settings.ini that cannot be read is not written over.
    const std::string folder = dir / "folder.ini";
    // A folder under the file's name makes the read fail whatever the user's rights, which
    // permission bits would not do for root.
    std::filesystem::create_directory(folder);
    EXPECT_FALSE(os::ini_write(folder, "gameb", {{"scale", "2"}}, error));
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

TEST(LauncherIni, AWriteCutBeforeItsRenameLeavesTheOldFileWhole) {
    Scratch dir;
    const std::string ini = dir / "settings.ini";
    const std::string old = "[gameb]\nscale=2\ndisc=/discs/b.iso\n";
    put(ini, old);
    // EXPECT_EXIT runs the block in a child process, so the hook set there stays unset in this one
    // and the later write can finish. Exit code 3 proves the hook was reached; had ini_write
    // returned, the check would fail. _exit flushes no stdio buffers, so the text found in the
    // .tmp file had already been handed to the system.
    EXPECT_EXIT(
        {
            os::g_replace_cut = [] { ::_exit(3); };
            std::string error;
            os::ini_write(ini, "gameb", {{"scale", "4"}}, error);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_EQ(get(ini), old);
    EXPECT_EQ(get(ini + ".tmp"), "[gameb]\nscale=4\ndisc=/discs/b.iso\n");  // the new text was complete
    // The next write goes through.
    std::string error;
    // The .tmp file left by the cut write is still there and must not stop this one, which
    // replaces it and renames it away.
    ASSERT_TRUE(os::ini_write(ini, "gameb", {{"scale", "4"}}, error)) << error;
    EXPECT_EQ(get(ini), "[gameb]\nscale=4\ndisc=/discs/b.iso\n");
    EXPECT_FALSE(std::filesystem::exists(ini + ".tmp"));
}

}  // namespace
