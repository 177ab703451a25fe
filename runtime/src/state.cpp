/*
 * Moves the raw bytes under every field: the writer appends, the reader copies out and advances.
 */
#include "state.hpp"

#include <cstring>
#include <string>

namespace ps2::state {

void Stream::tag(const char *name) {
    char expected[8] = {};
    std::strncpy(expected, name, sizeof expected);
    char got[8];
    // Copied because a reader overwrites it; "ee" travels as two letters and six zero bytes.
    std::memcpy(got, expected, sizeof got);
    bytes(got, sizeof got);
    if (!writing && std::memcmp(got, expected, sizeof got) != 0) {
        throw std::runtime_error(std::string("state section mismatch at ") + name);
    }
}

void Stream::check_count(std::uint32_t count, std::size_t element_size) const {
    // Multiplied in 64 bits, so a huge count cannot wrap below the limit.
    if (static_cast<std::uint64_t>(count) * element_size > available()) {
        throw std::runtime_error("state file is truncated");
    }
}

void Writer::bytes(void *data, std::size_t size) {
    if (size == 0) return;
    const auto *p = static_cast<const std::uint8_t *>(data);
    buffer_.insert(buffer_.end(), p, p + size);
}

void Reader::bytes(void *data, std::size_t size) {
    // Checked before copying, so a short read leaves field and position untouched.
    if (size > available()) throw std::runtime_error("state file is truncated");
    if (size == 0) return;
    std::memcpy(data, pos_, size);
    pos_ += size;
}

}  // namespace ps2::state
