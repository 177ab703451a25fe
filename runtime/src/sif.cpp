// The SIF link's stand-in until the link is built: no packets ever travel.
#include "sif.hpp"

namespace ps2::sif {

void pump() {}
void dump() {}

}  // namespace ps2::sif
