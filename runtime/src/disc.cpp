#include "disc.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include "hitch.hpp"
#include "os/os.hpp"
#include "tuning.hpp"

namespace ps2::disc {

namespace {

// ISO 9660: the primary volume descriptor sits in sector 16 of its volume and begins with type 1 and
// the standard identifier "CD001".
constexpr std::uint8_t kVolumeTag[6] = {0x01, 'C', 'D', '0', '0', '1'};
constexpr std::uint32_t kDescriptorSector = 16;
constexpr std::uint32_t kVolumeSpaceAt = 80;  // u32 volume size in sectors
constexpr std::uint32_t kRootExtentAt = 158;  // the root record starts at 156; its extent is at +2
constexpr std::uint32_t kRootLengthAt = 166;  // and its data length at +10
// A directory record is 33 bytes of fields plus the name.
constexpr std::uint32_t kRecordFixed = 33;
// Directories deeper than this below the root are indexed as entries but not read; the root is depth 0.
constexpr std::uint32_t kMaxDepth = 16;
// No directory of a real disc comes near 16 MiB; a larger length is a damaged record.
constexpr std::uint32_t kLargestDirectory = 0x1000000;
// Where a dual-layer disc's second volume begins, relative to the first volume's end: the mastering
// leaves a short gap, so a few dozen sectors past the volume space size are searched.
constexpr std::uint32_t kLayerSearch = 64;
constexpr unsigned kMessageLimit = 20;
constexpr std::uint64_t kSystemCnfCap = 0x10000;
constexpr std::uint64_t kBootElfCap = 0x8000000;

Reader g_reader;
Probe g_probe;
std::FILE *g_file = nullptr;
std::uint64_t g_size = 0;
std::uint32_t g_layer1 = 0;
bool g_indexed = false;
std::map<std::string, Entry> g_index;
// Bytes of directories read while indexing the open image.
std::uint64_t g_directory_bytes = 0;

// Counted over the whole run, across images.
unsigned g_damaged_messages = 0;
unsigned g_short_messages = 0;
std::uint32_t g_layer1_reads = 0;

std::uint32_t le32(const std::uint8_t *p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

bool is_volume(const std::uint8_t *sector) { return std::memcmp(sector, kVolumeTag, sizeof kVolumeTag) == 0; }

// Upper case of the C locale: only a-z change, whatever the host's locale.
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string text) {
    for (char &c : text) c = upper(c);
    return text;
}

std::string trim(const std::string &text) {
    constexpr const char *kBlanks = " \t\r\n";
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

bool trace_layer1() {
    static const bool on = !os::env("PS2_TRACE_DISC").empty();
    return on;
}

void damaged(const std::string &prefix, std::uint64_t sector, const char *reason) {
    if (g_damaged_messages >= kMessageLimit) return;
    ++g_damaged_messages;
    std::fprintf(stderr, "[disc] damaged directory '%s' at sector %u: %s (left out)\n", prefix.c_str(),
                 static_cast<std::uint32_t>(sector), reason);
}

// Reads one directory and, below it, every directory it names. `visited` holds the directories of this
// layer already read, so loops and hard links are read once.
void walk(std::uint32_t base, std::uint32_t extent, std::uint32_t length, const std::string &prefix,
          std::uint32_t depth, std::set<std::uint64_t> &visited) {
    if (depth > kMaxDepth) return;
    const std::uint64_t first = static_cast<std::uint64_t>(base) + extent;
    if (!visited.insert(first).second) return;
    if (length > kLargestDirectory) {
        damaged(prefix, first, "too large");
        return;
    }
    // A first sector past 32 bits, or past the image's end, is as unreadable as a failed read;
    // nothing is allocated for it.
    const std::uint64_t offset = first * kSectorSize;
    if (length == 0 || first > UINT32_MAX || offset >= g_size) return;
    // A directory never holds more than the image has left from its start, and all directories
    // together never more than the image: a damaged disc naming many large directories is read in
    // time linear in its size.
    length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, g_size - offset));
    if (length > g_size - std::min(g_size, g_directory_bytes)) {
        damaged(prefix, first, "the directories read add up to more than the image");
        return;
    }
    g_directory_bytes += length;
    const std::uint32_t sectors = (length + kSectorSize - 1) / kSectorSize;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(sectors) * kSectorSize);
    if (!read(static_cast<std::uint32_t>(first), sectors, buffer.data())) return;

    std::uint32_t p = 0;
    while (p < length) {
        const std::uint8_t *record = buffer.data() + p;
        const std::uint32_t size = record[0];
        if (size == 0) {
            // Records never cross a sector boundary; a zero length pads out the rest of the sector.
            p = (p / kSectorSize + 1) * kSectorSize;
            continue;
        }
        if (size < kRecordFixed + 1 || p + size > buffer.size()) {
            damaged(prefix, first, "a record runs past its end");
            return;
        }
        p += size;
        const std::uint32_t name_length = record[32];
        if (name_length + kRecordFixed > size) {
            damaged(prefix, first, "a name runs past its record");
            continue;
        }
        // The "." and ".." records carry the one-byte names 0x00 and 0x01.
        if (name_length == 1 && (record[33] == 0x00 || record[33] == 0x01)) continue;

        std::string name;
        for (std::uint32_t i = 0; i < name_length; ++i) {
            const char c = static_cast<char>(record[33 + i]);
            if (c == ';') break;
            name += upper(c);
        }
        const std::string key = prefix + name;
        const std::uint32_t record_extent = le32(record + 2);
        const std::uint64_t sector = static_cast<std::uint64_t>(base) + record_extent;
        if (sector > UINT32_MAX) {
            // The layer's base plus the extent would wrap into some other part of the disc.
            damaged(prefix, first, "a record points past the last sector a disc can have");
            continue;
        }
        const bool directory = (record[25] & 0x02) != 0;
        g_index[key] = Entry{static_cast<std::uint32_t>(sector), le32(record + 10), directory};
        if (directory) walk(base, record_extent, le32(record + 10), key + "/", depth + 1, visited);
    }
}

// Indexes the volume whose descriptor is at sector `descriptor`; `base` is the sector of that volume's
// own sector 0, which its extents count from.
void index_layer(std::uint32_t descriptor, std::uint32_t base) {
    std::uint8_t volume[kSectorSize] = {};
    if (!read(descriptor, 1, volume) || !is_volume(volume)) return;
    const std::uint32_t extent = le32(volume + kRootExtentAt);
    std::uint32_t length = le32(volume + kRootLengthAt);
    if (length <= kRecordFixed) {
        // Too small for any directory; the root's own "." record holds its length as well.
        const std::uint64_t at = static_cast<std::uint64_t>(base) + extent;
        std::uint8_t root[kSectorSize] = {};
        if (at <= UINT32_MAX && read(static_cast<std::uint32_t>(at), 1, root) && root[0] >= kRecordFixed + 1 &&
            le32(root + 2) == extent) {
            length = le32(root + 10);
        }
    }
    std::set<std::uint64_t> visited;
    walk(base, extent, length, "", 0, visited);
}

void find_layer1() {
    std::uint8_t volume[kSectorSize] = {};
    if (!read(kDescriptorSector, 1, volume)) return;
    const std::uint32_t end = le32(volume + kVolumeSpaceAt);
    if (static_cast<std::uint64_t>(end) * kSectorSize >= g_size) return;
    if (static_cast<std::uint64_t>(end) + kLayerSearch > UINT32_MAX) return;
    for (std::uint32_t i = end; i < end + kLayerSearch; ++i) {
        if (static_cast<std::uint64_t>(i) * kSectorSize >= g_size) return;
        // A second volume starts after the first one's descriptor; a nonsense volume size must not
        // make layer 0 its own second layer, or give the layer a base below sector 0.
        if (i <= kDescriptorSector) continue;
        std::uint8_t sector[kSectorSize] = {};
        if (read(i, 1, sector) && is_volume(sector)) {
            g_layer1 = i - kDescriptorSector;
            index_layer(i, g_layer1);
            return;
        }
    }
}

std::uint64_t fnv1a(const std::uint8_t *data, std::size_t size) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

std::uint64_t sector_hash(std::uint32_t sector) {
    std::uint8_t data[kSectorSize] = {};
    read(sector, 1, data);
    return fnv1a(data, sizeof data);
}

// PS2_DISC_CHECK: hashes of the sectors where a damaged or badly joined image shows first (the volume
// descriptors, the layer boundary, the 4 GiB mark and the end), and of the files of the second layer.
void check_report() {
    const std::uint64_t sectors = g_size / kSectorSize;
    const std::uint64_t last = sectors == 0 ? 0 : sectors - 1;
    std::vector<std::uint64_t> list{0};
    if (last >= 16) list.push_back(16);
    if (g_layer1 <= last) list.push_back(g_layer1);
    if (static_cast<std::uint64_t>(g_layer1) + 16 <= last) list.push_back(static_cast<std::uint64_t>(g_layer1) + 16);
    if (last >= 0x1FFFFF) list.push_back(0x1FFFFF);
    if (last >= 0x200000) list.push_back(0x200000);
    if (last >= 0x200001) list.push_back(0x200001);
    list.push_back(last);
    for (const std::uint64_t sector : list) {
        const auto s = static_cast<std::uint32_t>(sector);
        std::fprintf(stderr, "[disc-check] sector %u fnv1a %016llx\n", s,
                     static_cast<unsigned long long>(sector_hash(s)));
    }
    if (g_layer1 == 0) return;
    for (const auto &[key, entry] : g_index) {
        if (entry.directory || entry.sector < g_layer1) continue;
        const std::uint32_t end = entry.size == 0 ? entry.sector : entry.sector + (entry.size - 1) / kSectorSize;
        std::fprintf(stderr, "[disc-check] layer 1 file %s: sectors %u to %u, first %016llx, last %016llx\n",
                     key.c_str(), entry.sector, end, static_cast<unsigned long long>(sector_hash(entry.sector)),
                     static_cast<unsigned long long>(sector_hash(end)));
    }
}

// Reads a whole file of the disc into `out`, straight from the image (no sector rounding, no logs).
bool read_boot_file(const std::string &name, std::uint64_t cap, std::vector<std::uint8_t> &out, std::string &error) {
    const auto entry = find(name);
    if (!entry || entry->directory) {
        error = name + ": file not found in the disc image";
        return false;
    }
    const std::uint64_t offset = static_cast<std::uint64_t>(entry->sector) * kSectorSize;
    if (entry->size == 0 || entry->size > cap || offset > g_size || entry->size > g_size - offset) {
        error = name + ": empty, too large or outside the disc image";
        return false;
    }
    out.assign(entry->size, 0);
    if (g_reader(offset, out.data(), entry->size) < entry->size) {
        out.clear();
        error = name + ": short read from the disc image";
        return false;
    }
    return true;
}

}  // namespace

bool open(const std::string &name, std::uint64_t size, Reader reader, Probe probe) {
    g_reader = std::move(reader);
    g_probe = std::move(probe);
    g_size = size;
    g_layer1 = 0;
    g_index.clear();
    g_indexed = false;
    g_directory_bytes = 0;

    index_layer(kDescriptorSector, 0);
    find_layer1();
    std::fprintf(stderr, "[disc] %s: %zu files, %llu sectors, layer 1 at %u\n", name.c_str(), g_index.size(),
                 static_cast<unsigned long long>(g_size / kSectorSize), g_layer1);
    g_indexed = true;
    if (!os::env("PS2_DISC_CHECK").empty()) check_report();
    return true;
}

bool open(const std::string &path) {
    // A folder opens as a file on some systems and then reads as nothing at a huge size.
    std::error_code ec;
    if (std::filesystem::is_directory(os::path(path), ec)) return false;
    std::FILE *file = os::open(path, "rb");
    if (!file) return false;
    const long end = std::fseek(file, 0, SEEK_END) == 0 ? std::ftell(file) : -1L;
    if (end < 0) {
        std::fprintf(stderr, "[disc] %s: cannot find the size of the image\n", path.c_str());
        std::fclose(file);
        return false;
    }
    std::FILE *previous = g_file;
    g_file = file;
    open(path, static_cast<std::uint64_t>(end),
         [file](std::uint64_t offset, void *dst, std::uint64_t count) -> std::uint64_t {
             if (offset > static_cast<std::uint64_t>(LONG_MAX) ||
                 std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) {
                 return 0;
             }
             return std::fread(dst, 1, static_cast<std::size_t>(count), file);
         },
         {});
    if (previous) std::fclose(previous);
    return true;
}

bool is_open() { return static_cast<bool>(g_reader); }

bool read(std::uint32_t sector, std::uint32_t count, void *dst) {
    if (!g_reader) return false;
    cost::Timer timer(cost::kDisc);
    const double hitch_ms = hitch::threshold_ms();
    const auto started = hitch_ms > 0 ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};

    const std::uint64_t asked = static_cast<std::uint64_t>(count) * kSectorSize;
    std::uint64_t got = 0;
    if (asked != 0) {
        got = std::min(g_reader(static_cast<std::uint64_t>(sector) * kSectorSize, dst, asked), asked);
        if (got < asked) std::memset(static_cast<std::uint8_t *>(dst) + got, 0, static_cast<std::size_t>(asked - got));
    }

    if (hitch_ms > 0) {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        if (ms > hitch_ms / 3) {
            std::fprintf(stderr, "[hitch] disc read of %u sectors at sector %u (%.1f MB) took %.1f ms\n", count, sector,
                         static_cast<double>(asked) / (1024.0 * 1024.0), ms);
        }
    }
    if (g_layer1 != 0 && g_indexed && count != 0 && static_cast<std::uint32_t>(sector + count) > g_layer1) {
        ++g_layer1_reads;
        if (g_layer1_reads == 1 || trace_layer1()) {
            std::fprintf(stderr, "[disc] read in layer 1: sector %u count %u (read %u)\n", sector, count,
                         g_layer1_reads);
        }
    }
    if (got < asked && g_short_messages < kMessageLimit) {
        ++g_short_messages;
        std::fprintf(stderr, "[disc] short read: sector %u count %u, %zu of %zu bytes (the rest is zero)\n", sector,
                     count, static_cast<std::size_t>(got), static_cast<std::size_t>(asked));
    }
    if (cost::g_on) cost::g_disc_bytes += asked;
    return count == 0 || got > 0;
}

bool ready(std::uint32_t sector, std::uint32_t count) {
    if (!g_probe) return true;
    return g_probe(static_cast<std::uint64_t>(sector) * kSectorSize, static_cast<std::uint64_t>(count) * kSectorSize);
}

std::optional<Entry> find(const std::string &path) {
    std::string key = path;
    if (const auto colon = key.find(':'); colon != std::string::npos) key.erase(0, colon + 1);
    for (char &c : key) {
        if (c == '\\') c = '/';
    }
    if (const auto version = key.find(';'); version != std::string::npos) key.resize(version);
    key.erase(0, key.find_first_not_of('/'));
    key = upper(std::move(key));
    const auto it = g_index.find(key);
    if (it == g_index.end()) return std::nullopt;
    return it->second;
}

std::uint32_t layer1_start() { return g_layer1; }

std::uint64_t sector_count() { return g_size / kSectorSize; }

bool read_boot_elf(std::string &path, std::vector<std::uint8_t> &elf, std::string &error) {
    path.clear();
    elf.clear();
    error.clear();
    if (!is_open()) {
        error = "no disc image is open";
        return false;
    }
    std::vector<std::uint8_t> cnf;
    if (!read_boot_file("SYSTEM.CNF", kSystemCnfCap, cnf, error)) return false;

    std::size_t begin = 0;
    if (cnf.size() >= 3 && cnf[0] == 0xEF && cnf[1] == 0xBB && cnf[2] == 0xBF) begin = 3;
    std::string text(cnf.begin() + static_cast<std::ptrdiff_t>(begin), cnf.end());
    text.resize(std::strlen(text.c_str()));  // the text ends at the first 0 byte

    std::optional<std::string> value;
    for (std::size_t start = 0; start <= text.size() && !value;) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        const auto equals = line.find('=');
        if (equals != std::string::npos && upper(trim(line.substr(0, equals))) == "BOOT2") {
            value = trim(line.substr(equals + 1));
        }
        start = end + 1;
    }
    if (!value) {
        error = "SYSTEM.CNF does not name a BOOT2 program";
        return false;
    }
    const auto colon = value->find(':');
    if (value->empty() || (colon != std::string::npos && upper(value->substr(0, colon)) != "CDROM0")) {
        error = "SYSTEM.CNF: BOOT2 must name a file on cdrom0";
        return false;
    }

    std::vector<std::uint8_t> data;
    if (!read_boot_file(*value, kBootElfCap, data, error)) return false;
    // ELF identification: magic, class 1 (32-bit), data 1 (little-endian); 52 bytes is the ELF32 header.
    if (data.size() < 52 || data[0] != 0x7F || data[1] != 'E' || data[2] != 'L' || data[3] != 'F' || data[4] != 1 ||
        data[5] != 1) {
        error = *value + ": not a little endian ELF32 file";
        return false;
    }
    if (colon != std::string::npos) {
        path = *value;
    } else {
        path = "cdrom0:";
        if ((*value)[0] != '\\' && (*value)[0] != '/') path += '\\';
        path += *value;
    }
    elf = std::move(data);
    return true;
}

}  // namespace ps2::disc
