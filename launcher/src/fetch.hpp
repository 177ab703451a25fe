// The cover thread: in window mode it downloads what is missing of the pictures (each game's box
// art, the icon), makes icon.ico, and tells the window through SDL events. It talks to the window
// only by pushing events; the window loads a cover that arrived and sets its icon itself.
#pragma once

#include <SDL.h>

#include <atomic>
#include <string>
#include <vector>

#include "download.hpp"

namespace launcher {

// A game whose box art the thread fetches.
struct CoverJob {
    int index = 0;  // in g_games
    std::string id;
    std::string boxart;
};
// What the thread works from: a copy made on the window's thread before it starts, so that it
// never reads the game table.
struct FetchPlan {
    std::string covers;  // {dir}/covers
    PictureServices services;
    std::vector<CoverJob> games;  // the games without a cover and with a box-art name
};
FetchPlan fetch_plan();

// The two event types the thread pushes (0 until registered): a game's cover arrived (the event's
// user.code is the game's index), icon.ico was made.
extern Uint32 g_cover_event;
extern Uint32 g_icon_event;
// Registers the two types with SDL, once (covers_start does it).
void register_cover_events();

// The thread's body: the covers folder is made; without icon.ico, icon.png is downloaded when
// missing and turned into icon.ico; then each game's box art is downloaded, one after the other.
// Every failure is silent. A set `stop` ends it within a moment.
void fetch_covers(const FetchPlan &plan, const std::atomic<bool> &stop);

// Registers the event types (once) and starts the thread on the plan.
void covers_start(FetchPlan plan);
// Waits for the thread to end; with `stop`, asks it to end first. Nothing when none runs.
void covers_finish(bool stop);

// The window's handling of the thread's events: a cover is loaded when the index is a game without
// one, the icon is set. False for other events.
bool covers_event(const SDL_Event &event);

}  // namespace launcher
