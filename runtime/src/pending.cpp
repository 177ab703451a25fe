// Runtime entry points whose devices are not built yet. Each body stops the run with a reason that
// names what is missing; the device's own source file replaces it.
#include <string>

#include "ps2/generated.hpp"
#include "system.hpp"

namespace ps2 {

namespace {
void missing(Cpu &c, const char *what) {
    halt(std::string(what) + " is not available yet");
    c.pc |= kUnwind;
}
}  // namespace

void vcallms(Cpu &c, u32) { missing(c, "VU0 microprograms"); }

}  // namespace ps2
