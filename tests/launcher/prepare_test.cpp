// Preparing a run: boot.txt, the command line, the summary and title, and the runner's environment.
#include "prepare.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "games.hpp"
#include "launcher/util.hpp"

namespace {

namespace os = launcher::os;
using launcher::Game;
using launcher::prepare;
using launcher::PreparedRun;
using launcher_test::get;
using launcher_test::Installation;
using launcher_test::put;

// What the fixture's option files should add to boot.txt, with the CR LF endings it is written
// with. The kind-1 line at 00426180 is the one that skipintro moves.
constexpr const char *kWidescreenLines = "1 00426180 4 3F400000\r\n2 00201000 4 3FE38E39\r\n";
// The 4:3 menus give the same two lines and one more, at 00201004.
constexpr const char *kWidescreen43Lines =
    "1 00426180 4 3F400000\r\n2 00201000 4 3FE38E39\r\n2 00201004 4 00000001\r\n";
constexpr const char *k60fpsLines = "0 00300000 4 00000001\r\n";

// Compares whole arguments, so a path that merely contains the text does not count.
bool has(const std::vector<std::string> &args, const std::string &arg) {
    return std::find(args.begin(), args.end(), arg) != args.end();
}

int count(const std::vector<std::string> &args, const std::string &arg) {
    return static_cast<int>(std::count(args.begin(), args.end(), arg));
}

// Tells a variable that is missing from one that is set to nothing, which would read as "".
std::string env(const PreparedRun &run, const char *name) {
    return os::env_get(run.env, name).value_or("(unset)");
}

// The fixture installation, read as the launcher reads it.
struct Prepared : Installation {
    // The base class has made the folder by the time startup reads it. The games land in the
    // global launcher::g_games, so a() and b() refer to shared entries; tests that change options
    // work on a copy.
    Prepared() { launcher::startup(dir()); }
    Game &a() { return launcher::g_games[0]; }
    Game &b() { return launcher::g_games[1]; }
};

TEST(LauncherPrepare, TheFixtureGame) {
    Prepared inst;
    PreparedRun run;
    std::string error;
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    // Each word of the summary brings its own leading space; the title shows the same words in
    // parentheses without the first space.
    EXPECT_EQ(run.summary, " widescreen");
    EXPECT_EQ(run.title, "Game B (widescreen)");
    EXPECT_EQ(run.boot_path, inst / "gameb-options/boot.txt");
    EXPECT_EQ(run.boot_text, std::string("2 000FFF04 2 0\r\n") + kWidescreenLines);
    // The file on disk must hold the same bytes as the text kept in the run.
    EXPECT_EQ(get(run.boot_path), run.boot_text);
    // The order counts as well: the game's own patches.txt comes before the boot.txt made for this
    // run.
    const std::vector<std::string> args = {"build/kestrel",         "--disc",      inst / "discs/gameb.iso",
                                           "--window",              "--game-dir",  "games/gameb",
                                           "--memcard",             "games/gameb/gameb.ps2",
                                           "--patches",             "games/gameb/patches.txt",
                                           "--patches",             run.boot_path, "--widescreen"};
    EXPECT_EQ(run.args, args);
    // The same arguments as one line of text: the program and the paths are in quotes, the
    // switches are not.
    EXPECT_EQ(run.cmd, "\"build/kestrel\" --disc \"" + inst / "discs/gameb.iso" +
                           "\" --window --game-dir \"games/gameb\" --memcard \"games/gameb/gameb.ps2\" --patches "
                           "\"games/gameb/patches.txt\" --patches \"" + run.boot_path + "\" --widescreen");
    EXPECT_TRUE(run.warnings.empty());
}

TEST(LauncherPrepare, OptionsReachBootTxtTheCommandLineAndTheEnvironment) {
    // change edits a copy of game B, whose only option named in the summary is widescreen; check
    // then looks at the run prepared from it.
    struct Case {
        const char *what;
        std::function<void(Game &)> change;
        std::function<void(const PreparedRun &)> check;
    };
    const Case cases[] = {
        {"no options folder",
         [](Game &g) {
             // Without the folder no patch option can take effect, not even the two switched on
             // here or the fixture's widescreen.
             g.has_options = false;
             g.fps60 = g.hud43 = 1;
         },
         [](const PreparedRun &r) {
             EXPECT_EQ(r.boot_path, "");
             EXPECT_EQ(r.boot_text, "");
             // Only patches.txt is left, as there is no boot.txt to pass.
             EXPECT_EQ(count(r.args, "--patches"), 1);
             EXPECT_FALSE(has(r.args, "--widescreen"));
             EXPECT_EQ(r.summary, " original");
         }},
        {"the four patch options off",
         [](Game &g) { g.widescreen = 0; },
         [](const PreparedRun &r) {
             // The HUD line is written even when no option adds a patch, so boot.txt still exists
             // and is the second --patches.
             EXPECT_EQ(r.boot_text, "2 000FFF04 2 0\r\n");
             EXPECT_EQ(count(r.args, "--patches"), 2);
         }},
        {"hud43 without widescreen",
         [](Game &g) {
             g.widescreen = 0;
             g.hud43 = 1;
         },
         [](const PreparedRun &r) {
             // hud43 has no effect by itself: the HUD line still ends in 0 and the summary does
             // not name it.
             EXPECT_EQ(r.boot_text, "2 000FFF04 2 0\r\n");
             EXPECT_EQ(r.summary, " original");
         }},
        {"hud43 with widescreen",
         [](Game &g) { g.hud43 = 1; },
         [](const PreparedRun &r) {
             // The last number of the HUD line is the hud43 switch, here 1.
             EXPECT_EQ(r.boot_text, std::string("2 000FFF04 2 1\r\n") + kWidescreenLines);
             EXPECT_EQ(r.summary, " widescreen hud43");
         }},
        {"4:3 menus with menus43.txt",
         [](Game &g) { g.menus43 = 1; },
         [](const PreparedRun &r) {
             EXPECT_EQ(r.boot_text, std::string("2 000FFF04 2 0\r\n") + kWidescreen43Lines);
             EXPECT_EQ(r.summary, " widescreen menus43");
             // Both values come from menus43.txt; 512 replaces the 640 that a run has without it.
             EXPECT_EQ(env(r, "PS2_WIDE_WORD"), "00302000");
             EXPECT_EQ(env(r, "PS2_HUD_WIDTH"), "512");
         }},
        {"4:3 menus without menus43.txt",
         [](Game &g) {
             g.menus43 = 1;
             g.has_menus43 = false;
         },
         [](const PreparedRun &r) {
             // With the file missing, the option falls back to plain widescreen in the patches,
             // the summary and the environment alike.
             EXPECT_EQ(r.boot_text, std::string("2 000FFF04 2 0\r\n") + kWidescreenLines);
             EXPECT_EQ(r.summary, " widescreen");
             EXPECT_EQ(env(r, "PS2_WIDE_WORD"), "(unset)");
             EXPECT_EQ(env(r, "PS2_HUD_WIDTH"), "640");
         }},
        {"60 fps",
         [](Game &g) {
             g.widescreen = 0;
             g.fps60 = 1;
         },
         [](const PreparedRun &r) {
             // The 60 fps patch follows the HUD line directly, since widescreen is off and adds
             // nothing between them.
             EXPECT_EQ(r.boot_text, std::string("2 000FFF04 2 0\r\n") + k60fpsLines);
             EXPECT_EQ(r.summary, " 60fps");
             EXPECT_FALSE(has(r.args, "--widescreen"));
         }},
        {"truecolor and dither",
         [](Game &g) { g.truecolor = g.dither = 1; },
         [](const PreparedRun &r) {
             EXPECT_EQ(env(r, "PS2_DITHER"), "(unset)");
             EXPECT_EQ(env(r, "PS2_TRUE_COLOR"), "1");
             // Dither being on is not mentioned; the summary names only its absence, as the next
             // case shows with nodither.
             EXPECT_EQ(r.summary, " widescreen truecolor");
         }},
        {"neither truecolor nor dither",
         [](Game &g) { g.truecolor = g.dither = 0; },
         [](const PreparedRun &r) {
             EXPECT_EQ(env(r, "PS2_DITHER"), "(unset)");
             EXPECT_EQ(env(r, "PS2_TRUE_COLOR"), "(unset)");
             EXPECT_EQ(r.summary, " widescreen nodither");
         }},
        {"look fsr",
         [](Game &g) { g.look = 6; },
         [](const PreparedRun &r) {
             // Look 6 is made of two variables: the crisp look with PS2_FSR on top. The summary
             // gives it the single name fsr.
             EXPECT_EQ(env(r, "PS2_LOOK"), "crisp");
             EXPECT_EQ(env(r, "PS2_FSR"), "1");
             EXPECT_EQ(r.summary, " widescreen fsr");
         }},
        {"look sharp_edges",
         [](Game &g) { g.look = 5; },
         [](const PreparedRun &r) {
             EXPECT_EQ(env(r, "PS2_LOOK"), "sharp_edges");
             EXPECT_EQ(env(r, "PS2_FSR"), "(unset)");
         }},
        {"texture filters",
         [](Game &g) { g.texfilter = 2; },
         [](const PreparedRun &r) {
             // Index 2 is bilinear and 1 is nearest, while 0 leaves the variable unset.
             EXPECT_EQ(env(r, "PS2_TEX_FILTER"), "bilinear");
             EXPECT_EQ(r.summary, " widescreen bilinear");
         }},
        {"the ps2 filter sets nothing",
         [](Game &g) { g.texfilter = 0; },
         [](const PreparedRun &r) { EXPECT_EQ(env(r, "PS2_TEX_FILTER"), "(unset)"); }},
        {"scale 1 and no other option",
         [](Game &g) { g.widescreen = 0; },
         [](const PreparedRun &r) {
             // "original" stands in when there is nothing to name. Scale 1 is not named either,
             // yet PS2_SCALE is still passed on.
             EXPECT_EQ(r.summary, " original");
             EXPECT_EQ(r.title, "Game B (original)");
             EXPECT_EQ(env(r, "PS2_SCALE"), "1");
         }},
        {"every other option",
         [](Game &g) {
             g.scale = 3;
             g.look = 1;
             g.texfilter = 1;
             g.smoothtextures = g.framepacing = g.vsync = g.fullscreen = g.skipintro = 1;
         },
         [](const PreparedRun &r) {
             // The words come in a fixed order, whatever order the options were set in. Fullscreen
             // is on too but is not named; it shows only in the arguments.
             EXPECT_EQ(r.summary, " widescreen 3x crisp_edges nearest smoothtextures framepacing vsync skipintro");
             EXPECT_EQ(r.title,
                       "Game B (widescreen 3x crisp_edges nearest smoothtextures framepacing vsync skipintro)");
             EXPECT_EQ(env(r, "PS2_SCALE"), "3");
             EXPECT_EQ(env(r, "PS2_TEX_SS"), "1");
             EXPECT_EQ(env(r, "PS2_PACE"), "clock");
             EXPECT_EQ(env(r, "PS2_PRESENT_MODE"), "fifo");
             EXPECT_EQ(env(r, "PS2_WINDOW_TITLE"), r.title);
             EXPECT_TRUE(has(r.args, "--fullscreen"));
             EXPECT_FALSE(has(r.args, "--window"));
             // Guards the index below, which would wrap around with fewer than two arguments.
             ASSERT_GE(r.args.size(), 2u);
             // The game's own argument is a pair, --arg and its value, and comes last on the
             // command line.
             EXPECT_EQ(r.args[r.args.size() - 2], "--arg");
             EXPECT_EQ(r.args.back(), "-novideo=1");
             EXPECT_TRUE(r.cmd.ends_with(" --widescreen --arg -novideo=1")) << r.cmd;
             // The intro's frame patch moves on.
             EXPECT_EQ(r.boot_text, "2 000FFF04 2 0\r\n1 004261C0 4 3F400000\r\n2 00201000 4 3FE38E39\r\n");
         }},
    };
    // Every case gets a new installation, so a boot.txt written for one case cannot be taken for
    // the result of another.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Prepared inst;
        Game game = inst.b();
        c.change(game);
        PreparedRun run;
        std::string error;
        ASSERT_TRUE(prepare(game, run, error)) << error;
        c.check(run);
        // An empty path has to mean that no file was made, not just that its name was left out.
        if (run.boot_path.empty()) EXPECT_EQ(get(inst / "gameb-options/boot.txt"), "(missing)");
        else EXPECT_EQ(get(run.boot_path), run.boot_text);
    }
}

TEST(LauncherPrepare, SkipIntroRewrite) {
    struct Case {
        const char *line, *expected;
    };
    // Only a kind-1 line whose address is 426180 or 4261C0 changes. The address goes up by 40
    // hexadecimal, one step per call: 426180 + 40 = 4261C0, and 4261C0 + 40 = 426200, which itself
    // stays. A changed address is written as eight uppercase digits and the rest of the line is
    // kept. The number with over 16 digits does not fit 64 bits and must not match by its low
    // digits.
    const Case cases[] = {
        {"1 00426180 4 3F400000", "1 004261C0 4 3F400000"},
        {"1 004261C0 4 3F400000", "1 00426200 4 3F400000"},
        {"1 004261c0 4 3F400000", "1 00426200 4 3F400000"},
        {"1 426180 4 3F400000", "1 004261C0 4 3F400000"},  // the address token is read whole
        {"1 0000000000426180 4 0", "1 004261C0 4 0"},
        {"1 00426180", "1 004261C0"},
        {"2 00426180 4 3F400000", "2 00426180 4 3F400000"},  // a kind-2 patch stays
        {"1 00426200 4 3F400000", "1 00426200 4 3F400000"},
        {"1 00426181 4 3F400000", "1 00426181 4 3F400000"},
        {"1 0042618G 4 0", "1 0042618G 4 0"},  // not a hexadecimal number
        {"1  00426180 4 0", "1  00426180 4 0"},
        {"1 100000000000000000426180 4 0", "1 100000000000000000426180 4 0"},
        {"10 00426180 4 0", "10 00426180 4 0"},
    };
    for (const Case &c : cases) EXPECT_EQ(launcher::skip_intro_line(c.line), c.expected) << c.line;

    // Lines are copied as they are while skip-intro is off.
    std::string text;
    // The input ends in a bare LF, and the copy still gets CR LF.
    ASSERT_TRUE(launcher::append_patch_lines(text, "1 00426180 4 0\n", false));
    EXPECT_EQ(text, "1 00426180 4 0\r\n");
}

TEST(LauncherPrepare, PatchLinesThatDoNotFitFailThePreparation) {
    Prepared inst;
    const std::string boot = inst / "gameb-options/boot.txt";
    // A marker: if it is still there after a refusal, nothing was written.
    put(boot, "old boot.txt");
    // The HUD line takes 16 bytes and each of these 21 with CR LF; the last line brings the text to
    // exactly 1022 bytes.
    std::string lines;
    // Counting from 1000 to 1045 keeps every number at four digits, so all 46 lines have the same
    // length and different addresses.
    for (int i = 0; i < 46; ++i) lines += "0 0010" + std::to_string(1000 + i) + " 4 000001\n";
    // 1022 - 16 - 966 - 2 = 38 characters are left for the last line without its CR LF.
    const std::size_t room = 1022 - 16 - 46 * 21 - 2;
    // The fixed part has 13 characters, so 25 digits fill the 38.
    const std::string last = "0 00000001 1 " + std::string(room - 13, '1') + "\n";
    // The comment line on top must cost nothing, or the text would pass the limit.
    put(inst / "gameb-options/widescreen.txt", "# fits exactly\n" + lines + last);
    PreparedRun run;
    std::string error;
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    EXPECT_EQ(run.boot_text.size(), 1022u);
    EXPECT_EQ(get(boot), run.boot_text);

    // One byte more does not fit: nothing is written, and the message names the file.
    put(boot, "old boot.txt");
    // 26 digits make 1023 bytes. The short line after it would fit if the long one were dropped
    // (982 + 9 = 991), so this also shows that a line that does not fit fails the whole
    // preparation instead of being left out.
    put(inst / "gameb-options/widescreen.txt", lines + "0 00000001 1 " + std::string(room - 12, '1') + "\n0 1 1 1\n");
    EXPECT_FALSE(prepare(inst.b(), run, error));
    EXPECT_EQ(error, "The patches of " + inst / "gameb-options/widescreen.txt" +
                         " and the other chosen options do not fit into boot.txt (at most 1022 bytes): turn an "
                         "option off.");
    EXPECT_EQ(get(boot), "old boot.txt");

    // Long comments do not count, and their tails are never patch lines.
    put(inst / "gameb-options/widescreen.txt", "# " + std::string(2000, 'c') + " 1 00426180 4 0\n" +
                                                  std::string(300, ' ') + "1 00426180 4 0\n2 00201000 4 1\n");
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    // Over 2300 bytes of input come down to 32: the HUD line and the one real patch line, 16 each.
    // The patch behind 300 blanks is not taken.
    EXPECT_EQ(run.boot_text, "2 000FFF04 2 0\r\n2 00201000 4 1\r\n");
}

TEST(LauncherPrepare, Refusals) {
    // error is a function because some messages contain the path of the installation, which exists
    // only once the case runs.
    struct Case {
        const char *what;
        std::function<void(Prepared &, Game &)> change;
        std::function<std::string(Prepared &)> error;
    };
    // The files vanish after startup has read the installation, so prepare has to look at the disk
    // itself and cannot rely on what was found then. For boot.txt, a folder of the same name
    // stands in the way, which makes opening it for writing fail.
    const Case cases[] = {
        {"no disc image", [](Prepared &, Game &g) { g.disc.clear(); },
         [](Prepared &) { return "No disc image chosen (or it has moved): press Play to choose it."; }},
        {"the disc image has moved",
         [](Prepared &p, Game &) { std::filesystem::remove(p / "discs/gameb.iso"); },
         [](Prepared &) { return "No disc image chosen (or it has moved): press Play to choose it."; }},
        {"no patches.txt", [](Prepared &p, Game &) { std::filesystem::remove(p / "root/games/gameb/patches.txt"); },
         [](Prepared &) { return "games/gameb/patches.txt is missing: rebuild the game with port.sh."; }},
        {"no widescreen.txt",
         [](Prepared &p, Game &) { std::filesystem::remove(p / "gameb-options/widescreen.txt"); },
         [](Prepared &p) { return p / "gameb-options/widescreen.txt" + " is missing."; }},
        {"no 60fps.txt",
         [](Prepared &p, Game &g) {
             // The fixture leaves this option off, and a missing 60fps.txt matters only when it is
             // on.
             g.fps60 = 1;
             std::filesystem::remove(p / "gameb-options/60fps.txt");
         },
         [](Prepared &p) { return p / "gameb-options/60fps.txt" + " is missing."; }},
        {"boot.txt cannot be written",
         [](Prepared &p, Game &) { std::filesystem::create_directory(p / "gameb-options/boot.txt"); },
         [](Prepared &p) { return "Could not write " + p / "gameb-options/boot.txt" + "."; }},
    };
    for (const Case &c : cases) {
        // Built anew for each case, because the changes delete files that the other cases need.
        Prepared inst;
        Game game = inst.b();
        c.change(inst, game);
        PreparedRun run;
        std::string error;
        EXPECT_FALSE(prepare(game, run, error)) << c.what;
        EXPECT_EQ(error, c.error(inst)) << c.what;
    }
}

TEST(LauncherPrepare, TheRunnersEnvironmentIsAFreshCopyOfTheLaunchersOwn) {
    // What the user had set before the launcher started.
    ::setenv("CORVID_TEST_KEEP", "kept", 1);
    ::setenv("PS2_SKIP_TEXTURE", "1", 1);
    ::setenv("PS2_WIDE_WORD", "00100000", 1);
    ::setenv("PS2_FSR", "1", 1);
    ::setenv("PS2_HUD_WIDTH", "320", 1);
    Prepared inst;
    // Added after startup, so the icon is found only if prepare looks for it at the time of the
    // run.
    put(inst / "covers/icon.ico", "icon");
    const os::Environment before = os::environment();

    PreparedRun run;
    std::string error;
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    EXPECT_EQ(env(run, "CORVID_TEST_KEEP"), "kept");
    // PS2_ settings from outside do not reach the runner: this one and the next two are dropped,
    // and PS2_HUD_WIDTH goes from 320 back to 640.
    EXPECT_EQ(env(run, "PS2_SKIP_TEXTURE"), "(unset)");
    EXPECT_EQ(env(run, "PS2_WIDE_WORD"), "(unset)");
    EXPECT_EQ(env(run, "PS2_FSR"), "(unset)");
    EXPECT_EQ(env(run, "PS2_HUD_WIDTH"), "640");
    // A full path, although --game-dir is given relative to the root folder.
    EXPECT_EQ(env(run, "PS2_KEYS"), inst / "root/games/gameb/keys.ini");
    EXPECT_EQ(env(run, "PS2_WINDOW_ICON"), inst / "covers/icon.ico");
    EXPECT_EQ(env(run, "PS2_LOOK"), "crisp");
    // Every entry of the launcher's environment that the preparation does not set stays as it was.
    for (const std::string &entry : before) {
        // Cut at the first equals sign, so a value may contain more of them.
        const std::string name = entry.substr(0, entry.find('='));
        // These belong to the preparation, which may set or drop them.
        if (name.starts_with("PS2_")) continue;
        EXPECT_EQ(env(run, name.c_str()), entry.substr(name.size() + 1)) << name;
    }

    // The launcher's own environment has not changed, and the next run starts from it again.
    EXPECT_EQ(os::environment(), before);
    // The same run object is used again, so the icon entry of the first preparation must not
    // survive in it.
    std::filesystem::remove(inst / "covers/icon.ico");
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    EXPECT_EQ(env(run, "PS2_WINDOW_ICON"), "(unset)");
}

TEST(LauncherPrepare, Menus43MayChangeOnlyTheWidescreenAndSkipSettings) {
    ::setenv("PATH", "/usr/bin:/bin", 1);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("PS2_EE_LIVE");
    // PATH has a known value and the other two names are unset by now, so any change that
    // menus43.txt makes to them shows below.
    Prepared inst;
    put(inst / "gamea-options/menus43.txt",
        "# 4:3 menus\n"
        "PS2_WIDE_WORD=00302000  \r\n"
        "PATH=/tmp/evil\n"
        "  \n"
        "LD_PRELOAD=x\n"
        "PS2_EE_LIVE=/home\n"
        "no equals sign\n"
        "PS2_SKIP_SUBTRACT=\n"
        "PS2_HUD_WIDTH=512=x\n");
    PreparedRun run;
    std::string error;
    ASSERT_TRUE(prepare(inst.a(), run, error)) << error;
    // The two blanks and the CR at the end of the line are not part of the value.
    EXPECT_EQ(env(run, "PS2_WIDE_WORD"), "00302000");
    // Nothing after the equals sign sets the variable to an empty value; it does not remove it.
    EXPECT_EQ(env(run, "PS2_SKIP_SUBTRACT"), "");
    // Only the first equals sign separates name and value.
    EXPECT_EQ(env(run, "PS2_HUD_WIDTH"), "512=x");
    EXPECT_EQ(env(run, "PATH"), "/usr/bin:/bin");
    EXPECT_EQ(env(run, "LD_PRELOAD"), "(unset)");
    EXPECT_EQ(env(run, "PS2_EE_LIVE"), "(unset)");
    EXPECT_EQ(run.warnings,
              (std::vector<std::string>{
                  "menus43.txt line 3: PATH is not a setting this file may change; it is ignored",
                  "menus43.txt line 5: LD_PRELOAD is not a setting this file may change; it is ignored",
                  "menus43.txt line 6: PS2_EE_LIVE is not a setting this file may change; it is ignored"}));

    // Game A's settings are gone from game B's next run.
    ASSERT_TRUE(prepare(inst.b(), run, error)) << error;
    EXPECT_EQ(env(run, "PS2_WIDE_WORD"), "(unset)");
    EXPECT_EQ(env(run, "PS2_SKIP_SUBTRACT"), "(unset)");
    EXPECT_EQ(env(run, "PS2_HUD_WIDTH"), "640");
    // The warnings of game A's run are cleared too, although run is the same object.
    EXPECT_TRUE(run.warnings.empty());
}

}  // namespace
