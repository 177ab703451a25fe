// A small ISO 9660 writer for the disc tests: whole volumes from a tree, and the pieces (volume
// descriptors, directory records, directories) to build damaged ones by hand.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace disc_test {

constexpr std::uint32_t kSector = 2048;

using Bytes = std::vector<std::uint8_t>;

inline void put16_both(std::uint8_t *p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void put32_le(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// ISO 9660 "both-endian" field: little-endian copy, then big-endian copy.
inline void put32_both(std::uint8_t *p, std::uint32_t v) {
    put32_le(p, v);
    for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
}

// An image of 2048-byte sectors that grows as sectors are written.
struct Image {
    Bytes bytes;

    std::uint32_t sectors() const { return static_cast<std::uint32_t>(bytes.size() / kSector); }
    void grow(std::uint64_t size) {
        if (bytes.size() < size) bytes.resize(size);
    }
    std::uint8_t *sector(std::uint32_t n) {
        grow((static_cast<std::uint64_t>(n) + 1) * kSector);
        return bytes.data() + static_cast<std::uint64_t>(n) * kSector;
    }
    void put(std::uint32_t n, const void *data, std::size_t size) {
        grow(static_cast<std::uint64_t>(n) * kSector + size);
        if (size) std::memcpy(bytes.data() + static_cast<std::uint64_t>(n) * kSector, data, size);
    }
};

// One directory record. `name` is the identifier as stored ("README.;1", "DATA", or "\0" / "\1" for
// the "." and ".." records).
inline Bytes record(const std::string &name, std::uint32_t extent, std::uint32_t length, bool directory) {
    std::size_t size = 33 + name.size();
    size += size & 1;  // records have even lengths
    Bytes r(size, 0);
    r[0] = static_cast<std::uint8_t>(size);
    put32_both(&r[2], extent);
    put32_both(&r[10], length);
    r[18] = 126;  // recording date: 2026
    r[19] = 1;
    r[20] = 1;
    r[25] = directory ? 0x02 : 0x00;
    put16_both(&r[28], 1);  // volume sequence number
    r[32] = static_cast<std::uint8_t>(name.size());
    std::memcpy(&r[33], name.data(), name.size());
    return r;
}

// A primary volume descriptor at `at`, with a set terminator in the sector after it.
inline void put_volume(Image &image, std::uint32_t at, std::uint32_t volume_sectors, std::uint32_t root_extent,
                       std::uint32_t root_length) {
    std::uint8_t *d = image.sector(at);
    std::memset(d, 0, kSector);
    const std::uint8_t head[7] = {0x01, 'C', 'D', '0', '0', '1', 0x01};
    std::memcpy(d, head, sizeof head);
    std::memset(d + 8, ' ', 64);
    std::memcpy(d + 40, "KESTREL_TEST", 12);
    put32_both(d + 80, volume_sectors);
    put16_both(d + 120, 1);  // volume set size
    put16_both(d + 124, 1);  // volume sequence number
    put16_both(d + 128, kSector);
    const Bytes root = record(std::string(1, '\0'), root_extent, root_length, true);
    std::memcpy(d + 156, root.data(), 34);
    d[881] = 1;  // file structure version
    std::uint8_t *t = image.sector(at + 1);
    std::memset(t, 0, kSector);
    const std::uint8_t end[7] = {0xFF, 'C', 'D', '0', '0', '1', 0x01};
    std::memcpy(t, end, sizeof end);
}

// Bytes a directory of these records takes: records never cross a sector boundary.
inline std::uint32_t directory_length(const std::vector<Bytes> &records) {
    std::uint32_t p = 0;
    for (const Bytes &r : records) {
        if (p % kSector + r.size() > kSector) p = (p / kSector + 1) * kSector;
        p += static_cast<std::uint32_t>(r.size());
    }
    return (p + kSector - 1) / kSector * kSector;
}

// Writes the records from sector `at` on; answers the directory's length in bytes (whole sectors).
inline std::uint32_t put_directory(Image &image, std::uint32_t at, const std::vector<Bytes> &records) {
    const std::uint32_t length = directory_length(records);
    for (std::uint32_t s = 0; s < length / kSector; ++s) std::memset(image.sector(at + s), 0, kSector);
    std::uint32_t p = 0;
    for (const Bytes &r : records) {
        if (p % kSector + r.size() > kSector) p = (p / kSector + 1) * kSector;
        std::memcpy(image.sector(at + p / kSector) + p % kSector, r.data(), r.size());
        p += static_cast<std::uint32_t>(r.size());
    }
    return length;
}

// A file or directory of a tree to write. After write_volume, `extent` (relative to the volume) and
// `length` hold where it went.
struct Node {
    std::string name;  // identifier as stored, for files with the version: "A.BIN;1"
    bool directory = false;
    std::string data;
    std::vector<Node> children;
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
};

inline Node file(std::string name, std::string data) {
    Node n;
    n.name = std::move(name);
    n.data = std::move(data);
    return n;
}

inline Node dir(std::string name, std::vector<Node> children) {
    Node n;
    n.name = std::move(name);
    n.directory = true;
    n.children = std::move(children);
    return n;
}

namespace detail {

inline std::vector<Bytes> records_of(const Node &d, const Node &parent) {
    std::vector<Bytes> records;
    records.push_back(record(std::string(1, '\0'), d.extent, d.length, true));
    records.push_back(record(std::string(1, '\1'), parent.extent, parent.length, true));
    for (const Node &c : d.children) records.push_back(record(c.name, c.extent, c.length, c.directory));
    return records;
}

// Places directories and files one after another from sector `next` (relative to the volume).
inline void place(Node &d, std::uint32_t &next) {
    std::vector<Bytes> shape(2, record(std::string(1, '\0'), 0, 0, true));
    for (const Node &c : d.children) shape.push_back(record(c.name, 0, 0, c.directory));
    d.length = directory_length(shape);
    d.extent = next;
    next += d.length / kSector;
    for (Node &c : d.children) {
        if (c.directory) {
            place(c, next);
        } else {
            c.extent = next;
            c.length = static_cast<std::uint32_t>(c.data.size());
            next += (c.length + kSector - 1) / kSector;
        }
    }
}

inline void write(Image &image, std::uint32_t base, const Node &d, const Node &parent) {
    put_directory(image, base + d.extent, records_of(d, parent));
    for (const Node &c : d.children) {
        if (c.directory) {
            write(image, base, c, d);
        } else {
            image.put(base + c.extent, c.data.data(), c.data.size());
        }
    }
}

}  // namespace detail

// Writes a whole volume whose own sector 0 is `base`: the descriptor at base + 16, then the tree.
// Fills in the extents and lengths of `root` and answers the volume's size in sectors.
inline std::uint32_t write_volume(Image &image, std::uint32_t base, Node &root) {
    std::uint32_t next = 18;
    detail::place(root, next);
    put_volume(image, base + 16, next, root.extent, root.length);
    detail::write(image, base, root, root);
    image.grow(static_cast<std::uint64_t>(base + next) * kSector);
    return next;
}

// A damaged image of `bytes` bytes whose root directory fills everything after the volume
// descriptors with records of directories, each at its own extent (most of them past the image's
// end) and each claiming 16 MiB. Answers the number of records.
inline std::uint32_t huge_directories(Image &image, std::uint32_t bytes) {
    constexpr std::uint32_t kRoot = 18;
    const std::uint32_t sectors = bytes / kSector;
    std::vector<Bytes> records{record(std::string(1, '\0'), kRoot, (sectors - kRoot) * kSector, true)};
    for (std::uint32_t i = 0;; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "D%u", i);
        records.push_back(record(name, kRoot + 1 + i, 0x1000000, true));
        if (directory_length(records) > (sectors - kRoot) * kSector) {
            records.pop_back();
            break;
        }
    }
    put_volume(image, 16, sectors, kRoot, put_directory(image, kRoot, records));
    image.grow(bytes);
    return static_cast<std::uint32_t>(records.size() - 1);
}

// A reader over a copy of the image's bytes, as the disc reader's data source.
inline auto memory_reader(const Bytes &bytes) {
    auto shared = std::make_shared<const Bytes>(bytes);
    return [shared](std::uint64_t offset, void *dst, std::uint64_t count) -> std::uint64_t {
        if (offset >= shared->size()) return 0;
        const std::uint64_t n = std::min<std::uint64_t>(count, shared->size() - offset);
        std::memcpy(dst, shared->data() + offset, n);
        return n;
    };
}

}  // namespace disc_test
