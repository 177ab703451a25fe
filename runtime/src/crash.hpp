// The crash reporter: what the runner writes when it crashes, and the test points that make it
// crash on purpose.
#pragma once

namespace ps2::crash {

// Installs the crash handlers and their helper thread. Called first by the runner's entry.
void install();
// A named point ("main", "emu") where a test can ask for a crash.
void test_point(const char *name);

}  // namespace ps2::crash
