// The cover thread and the window's side of its events.
#include "fetch.hpp"

#include <thread>

#include "cover.hpp"
#include "games.hpp"
#include "icon.hpp"
#include "os/os.hpp"
#include "ui.hpp"

namespace launcher {

// Stays 0 until register_cover_events succeeds. push drops an event of type 0 and covers_event
// ignores one, so a failed registration costs the notifications but not the downloads.
Uint32 g_cover_event = 0;
Uint32 g_icon_event = 0;

namespace {

constexpr int kMinIconSide = 16;

std::thread g_thread;
std::atomic<bool> g_stop{false};

void push(Uint32 type, int code) {
    if (type == 0) return;
    SDL_Event e{};
    e.type = type;
    e.user.code = code;
    SDL_PushEvent(&e);
}

}  // namespace

FetchPlan fetch_plan() {
    FetchPlan plan;
    plan.covers = g_dir + "/covers";
    plan.services = read_services(os::read_file(g_ini).value_or(""));
    for (int i = 0; i < g_count; ++i) {
        const Game &game = g_games[i];
        // The index travels with the copied texts so that the event pushed later can name the
        // table entry without the thread touching g_games.
        if (!game.cover && !game.boxart.empty()) plan.games.push_back(CoverJob{i, game.id, game.boxart});
    }
    return plan;
}

void fetch_covers(const FetchPlan &plan, const std::atomic<bool> &stop) {
    if (!os::make_folder(plan.covers)) return;
    const DownloadLimits limits = g_download_limits;
    const PictureServices &s = plan.services;
    const std::string png = plan.covers + "/icon.png";
    if (!os::exists(plan.covers + "/icon.ico")) {
        // An icon.png left by an earlier run is used again, so a conversion that failed then is
        // retried without another download.
        bool have_png = os::is_file(png);
        if (!have_png && !s.icon_host.empty() && !s.icon_id.empty())
            have_png = download_png(icon_url(s.icon_host, s.icon_id), png, limits.icon_bytes, kMinIconSide, stop);
        if (have_png && !stop.load() && make_icon(plan.covers)) push(g_icon_event, 0);
    }
    if (s.boxart_host.empty()) return;
    for (const CoverJob &job : plan.games) {
        if (stop.load()) return;
        const std::string file = plan.covers + "/" + job.id + ".png";
        // A failed download pushes nothing and the loop goes on with the next game.
        if (download_png(boxart_url(s.boxart_host, job.boxart), file, limits.boxart_bytes, 1, stop))
            push(g_cover_event, job.index);
    }
}

void register_cover_events() {
    if (g_cover_event != 0) return;
    const Uint32 first = SDL_RegisterEvents(2);
    // SDL returns this value when it has too few event numbers left; both types then stay 0.
    if (first == static_cast<Uint32>(-1)) return;
    g_cover_event = first;
    g_icon_event = first + 1;
}

void covers_start(FetchPlan plan) {
    if (g_thread.joinable()) return;
    // Registered before the thread exists, so the thread reads the two types without a lock.
    register_cover_events();
    // Clears a stop left by an earlier covers_finish(true), which would otherwise end the new
    // thread's work early.
    g_stop = false;
    g_thread = std::thread([plan = std::move(plan)] { fetch_covers(plan, g_stop); });
}

void covers_finish(bool stop) {
    if (!g_thread.joinable()) return;
    if (stop) g_stop = true;
    // Joining also makes g_thread unjoinable, which lets covers_start run again; destroying a
    // joinable std::thread would end the program.
    g_thread.join();
}

bool covers_event(const SDL_Event &e) {
    if (e.type == 0) return false;
    if (e.type == g_cover_event) {
        const int i = e.user.code;
        // The index is checked against the table again, and a cover already loaded is kept. The
        // event counts as handled either way.
        if (i >= 0 && i < g_count && !g_games[i].cover) {
            g_games[i].cover = load_cover(g_games[i].id);
            g_dirty = true;
        }
        return true;
    }
    if (e.type == g_icon_event) {
        set_window_icon();
        return true;
    }
    return false;
}

}  // namespace launcher
