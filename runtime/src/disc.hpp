// The console's DVD: an ISO 9660 disc image of 2048-byte sectors, with an optional second layer.
// Opening an image indexes every file and directory of both layers once; afterwards a guest path is
// one lookup in that index and never reaches the host's file system. There is one image per process;
// the last one opened stays open until the process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ps2::disc {

constexpr std::uint32_t kSectorSize = 2048;

// One file or directory of the disc.
struct Entry {
    std::uint32_t sector = 0;  // first sector, absolute (a layer-1 entry includes the layer's base)
    std::uint32_t size = 0;    // bytes, the directory record's data length
    bool directory = false;
};

// The image's data source: copies up to `count` bytes from byte `offset` of the image into `dst`
// and answers how many it delivered.
using Reader = std::function<std::uint64_t(std::uint64_t offset, void *dst, std::uint64_t count)>;
// Whether a byte range can be read now (a source that streams its data in may say no for a while).
using Probe = std::function<bool(std::uint64_t offset, std::uint64_t count)>;

// Indexes the image that `reader` delivers; `name` appears only in messages. A damaged file system
// gives a smaller index, never a failure, so this always answers true.
bool open(const std::string &name, std::uint64_t size, Reader reader, Probe probe = {});
// Opens the image file at the UTF-8 `path` and indexes it. False, without a message, when the file
// cannot be opened or is a folder; false with a message when its size cannot be found.
bool open(const std::string &path);
// Whether an image is open.
bool is_open();

// Reads `count` whole sectors into `dst` (count x 2048 bytes). What lies past the end of the image
// arrives as zeros. False when no image is open, or when nothing at all came back for a non-empty read.
bool read(std::uint32_t sector, std::uint32_t count, void *dst);
// Whether the sectors can be read now; a file image always can.
bool ready(std::uint32_t sector, std::uint32_t count);
// Looks a guest path up in the index: "cdrom0:\DATA\FILE.BIN;1", "/data/file.bin" and "DATA\FILE.BIN"
// name the same file. Directories are found too.
std::optional<Entry> find(const std::string &path);
// The first sector of the second layer (where its own sector 0 lies); 0 for a single-layer image.
std::uint32_t layer1_start();
// Whole sectors in the image.
std::uint64_t sector_count();

// Reads the boot program named by the BOOT2 line of SYSTEM.CNF. On success `path` is its
// "cdrom0:\..." name and `elf` its bytes; on failure `error` holds one sentence.
bool read_boot_elf(std::string &path, std::vector<std::uint8_t> &elf, std::string &error);

}  // namespace ps2::disc
