// Stand-in until the memory card is built: no card is inserted, so the guest can change nothing
// and there is never anything to write.
#include "memory_card.hpp"

namespace ps2 {

void flush_memory_card(bool) {}

int save_memory_card_after_crash(std::string &) { return 0; }

}  // namespace ps2
