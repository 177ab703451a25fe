// games.txt: which lines become games, and what a game's paths and texts are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "games.hpp"
#include "launcher/util.hpp"

namespace {

using launcher::Game;
using launcher::read_games;
using launcher_test::put;
using launcher_test::Scratch;

// Keeps the order of the table, so a comparison checks the order of the games as well as which
// lines were taken.
std::vector<std::string> ids(const std::vector<Game> &games) {
    std::vector<std::string> out;
    for (const Game &g : games) out.push_back(g.id);
    return out;
}

// line("ga") gives "Name|Subtitle|root/build/kestrel|Box|ga|x", a line that is accepted; a case
// then spoils just the id or the path.
std::string line(const std::string &id, const std::string &path = "root/build/kestrel") {
    return "Name|Subtitle|" + path + "|Box|" + id + "|x\n";
}

TEST(LauncherGames, WhichLinesAreGames) {
    // Under a plain reader with a 1024-character buffer, this comment's tail would be a game line.
    const std::string long_comment = "#" + std::string(1022, 'x') + "Tail|s|root/build/k|b|tail|x" +
                                     std::string(2000 - 1023 - 28, 'y') + "\n";
    // 1 + 1022 + 28 + 949 characters and the line break. The check fails when the tail's text is
    // changed without its 28, which would move the lengths the case depends on.
    ASSERT_EQ(long_comment.size(), 2001u);
    // A game line of exactly n characters before its line break.
    const auto game_line_of = [](std::size_t n) {
        const std::string head = "N|", tail = "|root/build/k|b|g|x";
        // For n = 1023 the subtitle gets 1023 - 2 - 19 = 1002 letters. n must be at least 21, or
        // the unsigned count wraps round.
        return head + std::string(n - head.size() - tail.size(), 's') + tail + "\n";
    };
    std::string seventeen;
    // Makes g0 to g16, one more than the table takes; the case expects the list to end at g15, so
    // the surplus game is dropped and the first ones stay.
    for (int i = 0; i < 17; ++i) seventeen += line("g" + std::to_string(i));

    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> ids;
    };
    // An empty list means that the line was refused. Where a good line follows, the case also
    // shows that reading goes on: the line of 1,024 characters gives no game, but gj after it
    // does. A CR before the line break is no content, so it does not fill an empty field 6.
    const Case cases[] = {
        {"comment and empty lines", "# a|b|root/build/k|c|ca|x\n\n" + line("ga"), {"ga"}},
        {"a blank before # starts no comment", " #x|s|root/build/k|b|gb|x\n", {"gb"}},
        {"fewer than five bars", "N|S|root/build/k|B|gc\n", {}},
        {"empty id", "N|S|root/build/k|B||x\n", {}},
        {"empty field 6", "N|S|root/build/k|B|gd|\n", {}},
        {"empty field 6 before CR LF", "N|S|root/build/k|B|gd|\r\n", {}},
        {"empty fields 1 to 4", "||root/build/k||ge|x\n", {"ge"}},
        {"six bars: field 6 holds the rest", "N|S|root/build/k|B|gf|x|y\n", {"gf"}},
        {"backslash separators", "N|S|root\\build\\kestrel|B|gg|x\r\n", {"gg"}},
        {"no build folder", line("gh", "root/bin/kestrel"), {}},
        {"build written in capitals", line("gh", "root/Build/kestrel"), {}},
        {"seventeen games", seventeen,
         {"g0", "g1", "g2", "g3", "g4", "g5", "g6", "g7", "g8", "g9", "g10", "g11", "g12", "g13", "g14", "g15"}},
        {"a 2,000-character comment", long_comment + line("gi"), {"gi"}},
        {"a line of 1,023 characters", game_line_of(1023), {"g"}},
        {"a line of 1,024 characters", game_line_of(1024) + line("gj"), {"gj"}},
        {"UTF-8 byte-order mark", "\xEF\xBB\xBF" + line("gk"), {"gk"}},
        {"UTF-16 byte-order mark", "\xFF\xFE" + line("gm"), {}},
        {"no line break at the end", "N|S|root/build/k|B|gl|x", {"gl"}},
        {"id ..", line(".."), {}},
        {"id .", line("."), {}},
        {"id a/b", line("a/b"), {}},
        {"id a\\b", line("a\\b"), {}},
        {"id with a blank", line("a b"), {}},
        {"id game.v2", line("game.v2"), {"game.v2"}},
        {"id g-1_x", line("g-1_x"), {"g-1_x"}},
    };
    Scratch dir;
    for (const Case &c : cases) EXPECT_EQ(ids(read_games(c.text, "", dir.dir())), c.ids) << c.what;
}

TEST(LauncherGames, PathsAndWhatExists) {
    Scratch dir;
    put(dir / "root/build/kestrel", "");
    put(dir / "gamea-options/menus43.txt", "");
    // Game A's path mixes both separators with "." and ".." parts and must come out as
    // root/build/kestrel. The folder x is not created here, so the path has to resolve without it.
    const std::vector<Game> games = read_games(
        "Game A|Sub|x/../root\\build/./kestrel|Box|gamea|x\nGame B|Sub|other/build/bin/kestrel|Box|gameb|x\n", "",
        dir.dir());
    ASSERT_EQ(games.size(), 2u);
    const Game &a = games[0];
    EXPECT_EQ(a.exe, dir / "root/build/kestrel");
    EXPECT_EQ(a.root, dir / "root");
    EXPECT_EQ(a.rel_exe, "build/kestrel");
    // The options folder is named after the id and lies beside the game's root, not inside it.
    EXPECT_EQ(a.options, dir / "gamea-options");
    EXPECT_TRUE(a.built);
    EXPECT_TRUE(a.has_options);
    EXPECT_TRUE(a.has_menus43);
    const Game &b = games[1];
    // The split falls at the build folder, not at the runner's own parent: other/build/bin/kestrel
    // gives the root "other" and leaves "build/bin/kestrel" as rel_exe.
    EXPECT_EQ(b.root, dir / "other");
    EXPECT_EQ(b.rel_exe, "build/bin/kestrel");
    EXPECT_EQ(b.options, dir / "gameb-options");
    // Nothing was put on disk for Game B. It is still listed, with these flags false, so a missing
    // runner does not remove a game from the table.
    EXPECT_FALSE(b.built);
    EXPECT_FALSE(b.has_options);
    EXPECT_FALSE(b.has_menus43);
}

TEST(LauncherGames, TextsAreCutAtTheirLimitsWithoutSplittingACharacter) {
    // 94 letters and then two-byte characters: the name keeps 95 characters, the last one whole.
    const std::string name = std::string(94, 'n') + "\xC3\xA9\xC3\xA9\xC3\xA9";
    const std::string subtitle = std::string(200, 's');
    const std::string id = std::string(40, 'i');
    // The line has 458 bytes, well below the 1,023 that a line may have, so what is cut here is
    // cut by the limits of the fields.
    const std::vector<Game> games =
        read_games(name + "|" + subtitle + "|root/build/k|" + std::string(100, 'b') + "|" + id + "|x\n", "", "/inst");
    ASSERT_EQ(games.size(), 1u);
    // The name comes in with 97 characters in 100 bytes and keeps 95 characters in 96 bytes. A
    // limit of 95 bytes would have split the first two-byte character.
    EXPECT_EQ(games[0].name, std::string(94, 'n') + "\xC3\xA9");
    EXPECT_EQ(games[0].subtitle, std::string(127, 's'));
    EXPECT_EQ(games[0].boxart, std::string(95, 'b'));
    EXPECT_EQ(games[0].id, std::string(31, 'i'));
    // The path is made from the shortened id, so the options folder of a game with a 40-letter id
    // must carry the first 31 letters.
    EXPECT_EQ(games[0].options, "/inst/" + std::string(31, 'i') + "-options");
}

TEST(LauncherGames, StartUpReadsTheInstallationBesideTheLauncher) {
    launcher_test::Installation inst;
    launcher::startup(inst.dir());
    // An ASSERT, because g_games[1] below is valid only with two games in the table.
    ASSERT_EQ(launcher::g_count, 2);
    EXPECT_EQ(launcher::g_ini, inst / "settings.ini");
    const Game &b = launcher::g_games[1];
    EXPECT_EQ(b.name, "Game B");
    EXPECT_EQ(b.id, "gameb");
    EXPECT_EQ(b.exe, inst / "root/build/kestrel");
    EXPECT_TRUE(b.built && b.has_options && b.has_menus43);
    EXPECT_EQ(b.widescreen, 1);
    EXPECT_EQ(b.menus43, 0);
    EXPECT_EQ(b.disc, inst / "discs/gameb.iso");

    // Without games.txt the table is empty.
    Scratch empty;
    // The second startup runs in the same process, so it must also clear the two games that the
    // first one left in the globals.
    launcher::startup(empty.dir());
    EXPECT_EQ(launcher::g_count, 0);
}

}  // namespace
