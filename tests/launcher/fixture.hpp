// A small launcher installation for the tests and for trying Corvid by hand:
//
//   {dir}/games.txt             Game A (gamea, runner path written with "/") and Game B (gameb,
//                               written with "\"), both with the one root below
//   {dir}/settings.ini          gamea: widescreen and 4:3 menus on; gameb: widescreen on, 4:3 menus
//                               off; each with its disc image chosen
//   {dir}/root/build/kestrel    the fake runner (below)
//   {dir}/root/games/{id}/      patches.txt
//   {dir}/{id}-options/         widescreen.txt, widescreen43.txt, 60fps.txt, menus43.txt
//   {dir}/discs/{id}.iso        a 32,774-byte file with a primary volume descriptor at byte 32768
//   {dir}/covers/gamea.png      game A's box art: a gradient (picture.hpp)
//
// The fake runner is a shell script. It writes its arguments after argument 0 (each ending in a NUL
// byte) to build/run-args, its working folder to build/run-cwd and its environment, as it received
// it, to build/run-env (entries ending in NUL), then ends as build/run-how says: a number is its
// exit code, "segv" kills it with SIGSEGV, nothing means 0.
#pragma once

#include <string>

namespace launcher_test {

// Writes the installation into `dir` (created when missing). False with a sentence in `error`.
bool write_installation(const std::string &dir, std::string &error);

// A 32,774-byte file, with or without the ISO 9660 primary volume descriptor at byte 32768.
std::string iso_bytes(bool descriptor);

}  // namespace launcher_test
