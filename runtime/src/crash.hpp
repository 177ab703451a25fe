// The crash reporter: what the runner writes when it crashes (a fault, abort(), an exception
// nobody caught, an argument the C runtime refused), and the test points that make it crash on
// purpose (PS2_CRASH_TEST=point:action).
#pragma once

namespace ps2::crash {

// Installs the crash handlers and their helper thread and keeps a stack for the handlers on the
// calling (main) thread. Called first by the runner's entry; later calls do nothing.
void install();
// A named point ("main", "emu", "tee") where PS2_CRASH_TEST can ask for a crash: "stack", "abort",
// "throw", "param" or "access"; any other action only prints the test line.
void test_point(const char *name);
// Ends the process through the crash handlers, as a fault nobody handles would: a store to address 0.
void fault();

}  // namespace ps2::crash
