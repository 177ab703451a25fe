// Stand-in until the crash reporter is built: a crash ends the process the system's own way,
// without a report, and no test point crashes.
#include "crash.hpp"

namespace ps2::crash {

void install() {}
void test_point(const char *) {}

}  // namespace ps2::crash
