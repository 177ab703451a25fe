// libFuzzer target over the disc image reader: the input is an image from sector 16 on (the system
// area before it plays no part in the file system and reads as zeros). Each input is indexed, then
// looked up, read and booted from as the runner and the IOP file services would.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "disc.hpp"

namespace {
constexpr std::uint64_t kSystemArea = 16 * ps2::disc::kSectorSize;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace disc = ps2::disc;
    // The reader only lives for this call; the next input replaces it before anything reads again.
    disc::open("fuzz.iso", kSystemArea + size, [data, size](std::uint64_t offset, void *dst, std::uint64_t count) {
        auto *out = static_cast<std::uint8_t *>(dst);
        std::uint64_t done = 0;
        if (offset < kSystemArea) {
            done = std::min(count, kSystemArea - offset);
            std::memset(out, 0, done);
        }
        const std::uint64_t at = offset + done - kSystemArea;
        if (done < count && at < size) {
            const std::uint64_t n = std::min<std::uint64_t>(count - done, size - at);
            std::memcpy(out + done, data + at, n);
            done += n;
        }
        return done;
    });

    for (const char *path : {"cdrom0:\\SYSTEM.CNF;1", "/DATA/SUB/X.BIN", "MOVIE/INTRO.PSS", "README.", ""}) {
        if (const auto entry = disc::find(path)) {
            std::vector<std::uint8_t> sectors(2 * disc::kSectorSize);
            disc::read(entry->sector, 2, sectors.data());
            disc::ready(entry->sector, 2);
        }
    }
    std::string path, error;
    std::vector<std::uint8_t> elf;
    disc::read_boot_elf(path, elf, error);
    std::vector<std::uint8_t> sector(disc::kSectorSize);
    disc::read(static_cast<std::uint32_t>(disc::sector_count()), 1, sector.data());
    disc::read(disc::layer1_start() + 16, 1, sector.data());
    return 0;
}
