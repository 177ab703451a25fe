// The cover thread against an HTTP server of the test's own on 127.0.0.1: covers arriving, bad
// answers that leave nothing, names sent encoded, no request without the services' settings, and
// the launcher ending during a slow download; icon.ico made from icon.png and read for the window.
// The time limits are made short for the tests.
#include <SDL.h>
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "activate.hpp"
#include "cover.hpp"
#include "download.hpp"
#include "fetch.hpp"
#include "games.hpp"
#include "icon.hpp"
#include "launcher/http_server.hpp"
#include "launcher/util.hpp"
#include "os/os.hpp"

namespace {

namespace fs = std::filesystem;
using namespace launcher;
using launcher_test::Answer;
using launcher_test::get;
using launcher_test::HttpServer;
using launcher_test::Installation;
using launcher_test::png_bytes;
using launcher_test::put;

const std::string kBoxarts = "/Sony%20-%20PlayStation%202/Named_Boxarts/";

class CoversTest : public ::testing::Test {
protected:
    void SetUp() override {
        downloads_init();
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        ASSERT_EQ(SDL_Init(SDL_INIT_EVENTS), 0) << SDL_GetError();
        saved = g_download_limits;
        g_download_limits.connect_ms = 2000;
        g_download_limits.total_ms = 20000;
        g_download_limits.boxart_bytes = 64 << 10;
        g_download_limits.icon_bytes = 32 << 10;
    }
    void TearDown() override {
        covers_finish(true);
        g_download_limits = saved;
        SDL_Quit();
    }
    // Names the services in settings.ini and reads the installation as the window does.
    void start(const std::string &boxart_host, const std::string &icon_host = "", const std::string &icon_id = "") {
        put(inst / "settings.ini", settings + "\n[picture services]\nboxart_host=" + boxart_host +
                                       "\nicon_host=" + icon_host + "\nicon_id=" + icon_id + "\n");
        startup(inst.dir());
        load_covers();
    }
    // Runs the cover thread to its end.
    static void run(const FetchPlan &plan) {
        covers_start(plan);
        covers_finish(false);
    }
    // The events the thread pushed: (type, code).
    static std::vector<std::pair<Uint32, int>> events() {
        std::vector<std::pair<Uint32, int>> got;
        SDL_Event e;
        while (SDL_PeepEvents(&e, 1, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT) == 1)
            if (e.type == g_cover_event || e.type == g_icon_event) got.emplace_back(e.type, e.user.code);
        return got;
    }
    // The ".part" files left in the covers folder.
    std::vector<std::string> parts() {
        std::vector<std::string> left;
        std::error_code ec;
        for (const auto &entry : fs::directory_iterator(inst / "covers", ec))
            if (entry.path().extension() == ".part") left.push_back(entry.path().filename());
        return left;
    }

    Installation inst;
    const std::string settings = get(inst / "settings.ini");  // the fixture's, without the services
    DownloadLimits saved;
};

using LauncherCovers = CoversTest;
using LauncherIcon = CoversTest;

TEST_F(LauncherCovers, ACoverArrivesAndTheWindowLoadsIt) {
    const std::string cover = png_bytes(30, 42, 0xFF2080C0);
    HttpServer server([&](const std::string &path) {
        return path == kBoxarts + "Game%20B%20%28USA%29.png" ? Answer(200, cover) : Answer(404, "no");
    });
    start(server.url() + "/");  // a trailing "/" of the host is not doubled
    // Game A has its cover: only Game B is fetched.
    const FetchPlan plan = fetch_plan();
    ASSERT_EQ(plan.games.size(), 1u);
    EXPECT_EQ(plan.games[0].id, "gameb");
    run(plan);
    EXPECT_EQ(server.paths(), std::vector<std::string>{kBoxarts + "Game%20B%20%28USA%29.png"});
    EXPECT_EQ(get(inst / "covers/gameb.png"), cover);
    EXPECT_EQ(parts(), std::vector<std::string>{});
    const auto got = events();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], std::make_pair(g_cover_event, 1));
    // The window's side: the cover is loaded for that game.
    SDL_Event e{};
    e.type = g_cover_event;
    e.user.code = 1;
    EXPECT_FALSE(g_games[1].cover);
    EXPECT_TRUE(covers_event(e));
    ASSERT_TRUE(g_games[1].cover);
    EXPECT_EQ(g_games[1].cover->width, 540);
    EXPECT_EQ(g_games[1].cover->pixels[540 * 383 + 270] & 0xFFFFFF, 0x2080C0u);
    e.user.code = 7;  // no such game
    EXPECT_TRUE(covers_event(e));
}

TEST_F(LauncherCovers, WhatIsNotAsked) {
    // No service named (an icon id alone names none): nothing is fetched, though neither game has
    // a cover and there is no icon.
    fs::remove(inst / "covers/gamea.png");
    start("", "", "corvid");
    EXPECT_EQ(fetch_plan().games.size(), 2u);
    run(fetch_plan());
    EXPECT_TRUE(fs::is_empty(inst / "covers"));
    // A host that is neither http nor https names no service.
    const PictureServices s =
        read_services("[picture services]\nboxart_host=file:///etc\nicon_host=ftp://x\nicon_id=a\n");
    EXPECT_EQ(s.boxart_host, "");
    EXPECT_EQ(s.icon_host, "");
    // An empty box-art name is not fetched; a cover that does not load is fetched again.
    put(inst / "covers/gamea.png", "not a picture");
    put(inst / "games.txt",
        "Game A|x|root/build/kestrel|Game A (USA)|gamea|kestrel\nGame B|x|root/build/kestrel||gameb|kestrel\n");
    const std::string cover = png_bytes(5, 7);
    HttpServer server([&](const std::string &) { return Answer(200, cover); });
    start(server.url());
    const FetchPlan plan = fetch_plan();
    ASSERT_EQ(plan.games.size(), 1u);
    EXPECT_EQ(plan.games[0].id, "gamea");
    run(plan);
    EXPECT_EQ(server.paths(), std::vector<std::string>{kBoxarts + "Game%20A%20%28USA%29.png"});
    EXPECT_EQ(get(inst / "covers/gamea.png"), cover);
}

TEST_F(LauncherCovers, BadAnswersLeaveNothing) {
    const std::string png = png_bytes(20, 20);
    std::string big = png;
    big.resize((64 << 10) + 1, '\0');  // a picture with junk after its end, over the cap
    std::string url;
    HttpServer server([&](const std::string &path) -> Answer {
        const std::string name = path.substr(kBoxarts.size(), path.size() - kBoxarts.size() - 4);
        if (name == "good") return Answer(200, png);
        if (name == "missing") return Answer(404, png);
        if (name == "error") return Answer(500, png);
        if (name == "html") return Answer(200, "<html>no picture here</html>");
        if (name == "cut") return Answer(200, png.substr(0, png.size() / 2));
        if (name == "big") return Answer(200, big).without_length();
        if (name == "announced") return Answer(200, png).announcing(1 << 20);
        if (name == "wide") return Answer(200, png_bytes(4097, 1));
        if (name == "slow") return Answer(200, png).slowly(100);  // longer than the time limit
        if (name == "moved") return Answer(302).header("Location: " + url + kBoxarts + "good.png");
        if (name == "file") return Answer(302).header("Location: file:///etc/hostname");
        if (name.rfind("loop", 0) == 0)
            return Answer(302).header("Location: " + kBoxarts + name + "x.png");
        return Answer(404, "no");
    });
    url = server.url();
    start(url);
    g_download_limits.total_ms = 1500;
    const std::string old = png_bytes(3, 3, 0xFFFF0000);
    struct Case {
        const char *name;
        bool arrives;
    };
    const Case cases[] = {
        {"good", true},      {"moved", true},  // a redirect to http is followed
        {"missing", false},  {"error", false},     {"html", false}, {"cut", false}, {"big", false},
        {"announced", false}, {"wide", false},     {"slow", false}, {"file", false}, {"loop", false},
    };
    const std::atomic<bool> go{false};
    register_cover_events();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put(inst / "covers/gameb.png", old);  // a good cover that the plan says did not load
        events();
        FetchPlan plan;
        plan.covers = inst / "covers";
        plan.services = read_services(get(inst / "settings.ini"));
        plan.games.push_back(CoverJob{1, "gameb", c.name});
        fetch_covers(plan, go);
        EXPECT_EQ(get(inst / "covers/gameb.png"), c.arrives ? png : old);
        EXPECT_EQ(parts(), std::vector<std::string>{});
        EXPECT_EQ(events().size(), c.arrives ? 1u : 0u);
    }
    // The loop was given up after five redirects.
    int loops = 0;
    for (const std::string &p : server.paths()) loops += p.find("/loop") != std::string::npos;
    EXPECT_EQ(loops, 6);
}

TEST_F(LauncherCovers, NamesAreSentEncoded) {
    HttpServer server([](const std::string &) { return Answer(404, "no"); });
    start(server.url());
    FetchPlan plan;
    plan.covers = inst / "covers";
    plan.services = read_services(get(inst / "settings.ini"));
    const char *names[] = {"Game B (USA)", "#1", "Why?", "AC/DC", "../../x", "Pok\xC3\xA9mon", "50% & more"};
    for (const char *name : names) plan.games.push_back(CoverJob{1, "gameb", name});
    run(plan);
    const std::vector<std::string> want = {
        kBoxarts + "Game%20B%20%28USA%29.png", kBoxarts + "%231.png",       kBoxarts + "Why%3F.png",
        kBoxarts + "AC%2FDC.png",               kBoxarts + "..%2F..%2Fx.png", kBoxarts + "Pok%C3%A9mon.png",
        kBoxarts + "50%25%20%26%20more.png",
    };
    EXPECT_EQ(server.paths(), want);
    EXPECT_EQ(icon_url("https://i.example", "a b/c"), "https://i.example/icon/a%20b%2Fc/32/512x512.png");
    // A long name is cut by whole characters so that the address stays below 500 characters.
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "\xC3\xA9";
    const std::string url = boxart_url("https://b.example", long_name);
    EXPECT_LT(url.size(), 500u);
    EXPECT_GE(url.size(), 500u - 6 - 1);
    EXPECT_EQ(url.substr(url.size() - 10), "%C3%A9.png");
    EXPECT_EQ((url.size() - 4 - std::string("https://b.example").size() - kBoxarts.size()) % 6, 0u);
}

TEST_F(LauncherCovers, EndingDuringASlowDownloadReturnsAtOnce) {
    const std::string png = png_bytes(20, 20);
    HttpServer server([&](const std::string &) { return Answer(200, png).slowly(200); });  // about 30 s
    start(server.url());
    g_download_limits.total_ms = 600'000;  // only the stop can end it
    covers_start(fetch_plan());
    for (int i = 0; i < 400 && server.paths().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(server.paths().size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few bytes have come
    const auto begun = std::chrono::steady_clock::now();
    covers_finish(true);
    // Within a tenth of a second or so; the bound is loose for a loaded machine, far below the 30 s
    // that the answer takes.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    EXPECT_FALSE(fs::exists(inst / "covers/gameb.png"));
    EXPECT_EQ(parts(), std::vector<std::string>{});
}

// The four images of an icon file: (side in the directory, length, offset).
struct IcoEntry {
    int side, length, offset;
};
std::vector<IcoEntry> ico_entries(const std::string &ico) {
    const auto u16 = [&](std::size_t at) { return static_cast<unsigned char>(ico[at]) | static_cast<unsigned char>(ico[at + 1]) << 8; };
    std::vector<IcoEntry> entries;
    for (int i = 0; i < u16(4); ++i) {
        const std::size_t at = 6 + 16 * i;
        entries.push_back(IcoEntry{static_cast<unsigned char>(ico[at]), u16(at + 8) | u16(at + 10) << 16,
                                   u16(at + 12) | u16(at + 14) << 16});
    }
    return entries;
}

TEST_F(LauncherIcon, IconPngBecomesIconIcoWithoutADownload) {
    HttpServer server([](const std::string &) { return Answer(404, "no"); });
    // A picture with transparency: the left half opaque blue, the right half clear.
    Picture source;
    source.width = source.height = 64;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) source.pixels.push_back(x < 32 ? 0xFF0000FFu : 0x00FFFFFFu);
    std::string png;
    {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = image.height = 64;
        image.format = PNG_FORMAT_BGRA;
        png_alloc_size_t size = 1 << 20;
        png.resize(size);
        ASSERT_NE(png_image_write_to_memory(&image, png.data(), &size, 0, source.pixels.data(), 0, nullptr), 0);
        png.resize(size);
    }
    put(inst / "covers/icon.png", png);
    start(server.url(), server.url(), "corvid");
    run(fetch_plan());
    EXPECT_EQ(server.paths(), std::vector<std::string>{kBoxarts + "Game%20B%20%28USA%29.png"});  // no icon asked
    const std::string ico = get(inst / "covers/icon.ico");
    ASSERT_GT(ico.size(), 70u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\4\0", 6));
    const std::vector<IcoEntry> entries = ico_entries(ico);
    ASSERT_EQ(entries.size(), 4u);
    int offset = 70;
    const int sides[] = {256, 48, 32, 16};
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(sides[i]);
        EXPECT_EQ(entries[i].side, sides[i] & 0xFF);  // 256 is written 0
        EXPECT_EQ(ico.substr(6 + 16 * i + 2, 6), std::string("\0\0\1\0\x20\0", 6));
        EXPECT_EQ(entries[i].offset, offset);
        offset += entries[i].length;
        Picture image;
        ASSERT_TRUE(decode_png_bytes(ico.substr(entries[i].offset, entries[i].length), image));
        EXPECT_EQ(image.width, sides[i]);
        EXPECT_EQ(image.height, sides[i]);
        // Transparency kept: opaque blue at the left, clear at the right.
        EXPECT_EQ(image.pixels[sides[i] * (sides[i] / 2) + 1], 0xFF0000FFu);
        EXPECT_EQ(image.pixels[sides[i] * (sides[i] / 2) + sides[i] - 2] >> 24, 0u);
    }
    EXPECT_EQ(offset, static_cast<int>(ico.size()));
    EXPECT_FALSE(fs::exists(inst / "covers/icon.ico.part"));
    const auto got = events();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0], std::make_pair(g_icon_event, 0));

    // icon.ico present: no icon work at all.
    fs::remove(inst / "covers/icon.png");
    put(inst / "covers/icon.ico", "kept as it is");
    start(server.url(), server.url(), "corvid");
    run(fetch_plan());
    EXPECT_EQ(get(inst / "covers/icon.ico"), "kept as it is");
    EXPECT_FALSE(fs::exists(inst / "covers/icon.png"));
    for (const auto &[type, code] : events()) EXPECT_NE(type, g_icon_event);
}

TEST_F(LauncherIcon, TheIconIsDownloadedWhenMissing) {
    const std::string good = png_bytes(512, 512), tiny = png_bytes(8, 8);
    const std::string *serve = &tiny;
    HttpServer server([&](const std::string &path) {
        return path == "/icon/my%20icon/32/512x512.png" ? Answer(200, *serve) : Answer(404, "no");
    });
    start("", server.url(), "my icon");
    run(fetch_plan());  // smaller than 16 x 16: refused
    EXPECT_FALSE(fs::exists(inst / "covers/icon.png"));
    EXPECT_FALSE(fs::exists(inst / "covers/icon.ico"));
    EXPECT_EQ(parts(), std::vector<std::string>{});
    serve = &good;
    run(fetch_plan());
    EXPECT_EQ(server.paths().size(), 2u);
    EXPECT_EQ(get(inst / "covers/icon.png"), good);
    EXPECT_TRUE(fs::exists(inst / "covers/icon.ico"));
    EXPECT_EQ(parts(), std::vector<std::string>{});
}

TEST_F(LauncherIcon, TheWindowIconIsTheFortyEightPixelImage) {
    // An icon.png whose 48-pixel stretch is a known picture.
    put(inst / "covers/icon.png", png_bytes(96, 96, 0xFF10C040));
    startup(inst.dir());
    ASSERT_TRUE(make_icon(inst / "covers"));
    const std::string ico = get(inst / "covers/icon.ico");
    Picture image;
    ASSERT_TRUE(icon_image(ico, 48, image));
    EXPECT_EQ(image.width, 48);
    EXPECT_EQ(image.pixels[48 * 20 + 20], 0xFF10C040u);
    // Files that are no icon file: nothing is taken from them.
    struct Bad {
        const char *why;
        std::string bytes;
    };
    std::string wrong_type = ico, no_images = ico, outside = ico, cut = ico.substr(0, 60);
    wrong_type[2] = 2;
    no_images[4] = 0;
    outside[6 + 16 * 3 + 15] = 0x7F;  // the last image's offset far past the end
    const Bad bad[] = {{"type 2", wrong_type}, {"no images", no_images}, {"outside", outside},
                       {"directory cut", cut},  {"empty", ""},          {"no 48", ico.substr(0, 6) + std::string(64, '\0')}};
    for (const Bad &b : bad) EXPECT_FALSE(icon_image(b.bytes, 48, image)) << b.why;
    // Set on a window (the dummy video driver), and nothing without a usable file.
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
    g_window = SDL_CreateWindow("Corvid", 0, 0, 100, 100, SDL_WINDOW_HIDDEN);
    ASSERT_NE(g_window, nullptr) << SDL_GetError();
    EXPECT_TRUE(set_window_icon());
    put(inst / "covers/icon.ico", outside);
    EXPECT_FALSE(set_window_icon());
    fs::remove(inst / "covers/icon.ico");
    EXPECT_FALSE(set_window_icon());
    SDL_DestroyWindow(g_window);
    g_window = nullptr;
}

}  // namespace
