#include "recomp/snr2.hpp"

#include <algorithm>

namespace recomp {
namespace {

constexpr std::uint32_t kMagic = 0x32524E53;  // "SNR2"
constexpr std::uint32_t kHeaderSize = 64;
constexpr std::uint64_t kRecordSize = 12;
// Import tables longer than this are not real tables but a chance match of the magic word.
constexpr std::uint32_t kMaxImports = 0x100000;

// ELF relocation numbers used in the relocation table.
constexpr std::uint32_t kRMips32 = 2;
constexpr std::uint32_t kRMips26 = 4;
constexpr std::uint32_t kRMipsHi16 = 5;
constexpr std::uint32_t kRMipsLo16 = 6;

// Item types of the compact relocation stream.
constexpr std::uint8_t kItemLo16 = 0;
constexpr std::uint8_t kItemHi16 = 1;
constexpr std::uint8_t kItemJump26 = 2;
constexpr std::uint8_t kItemWord32 = 3;

// Reads outside the file give 0; offsets are summed in 64 bits.
struct File {
    const std::vector<std::uint8_t> &bytes;

    std::uint32_t u32(std::uint64_t offset) const {
        if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
        const std::uint8_t *p = bytes.data() + offset;
        return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    std::uint16_t u16(std::uint64_t offset) const {
        if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
        const std::uint8_t *p = bytes.data() + offset;
        return static_cast<std::uint16_t>(p[0] | p[1] << 8);
    }
    std::uint8_t u8(std::uint64_t offset) const { return offset < bytes.size() ? bytes[offset] : 0; }
};

std::string module_name(const File &f, std::uint32_t offset) {
    std::string raw;
    if (offset != 0 && offset < f.bytes.size()) {
        for (std::size_t i = offset; i < f.bytes.size() && f.bytes[i] != 0; ++i) raw += static_cast<char>(f.bytes[i]);
    }
    const std::size_t slash = raw.find_last_of("/\\");
    if (slash != std::string::npos) raw.erase(0, slash + 1);
    const std::size_t dot = raw.find('.');
    if (dot != std::string::npos) raw.erase(dot);
    for (char &c : raw) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!alnum) c = '_';
    }
    return raw.empty() ? "module" : raw;
}

struct Item {
    std::uint8_t type;
    std::uint32_t site;
};

// The compact stream runs from its offset to the image size, or to a zero site, or to a long item
// that does not fit in the file.
std::vector<Item> read_stream(const File &f, std::uint32_t offset, std::uint32_t size) {
    std::vector<Item> items;
    std::uint32_t site = 0;
    std::uint64_t pos = offset;
    while (pos < size) {
        const std::uint8_t b = f.bytes[pos];
        if ((b & 0xFC) != 0) {
            site += b & 0xFC;
            items.push_back({static_cast<std::uint8_t>(b & 3), site});
            pos += 1;
            continue;
        }
        if (pos + 5 > f.bytes.size()) break;
        site = f.u32(pos + 1);
        if (site == 0) break;
        items.push_back({b, site});
        pos += 5;
    }
    return items;
}

}  // namespace

std::optional<Snr2Module> read_snr2_module(std::vector<std::uint8_t> file) {
    const File f{file};
    if (file.size() < kHeaderSize || f.u32(0) != kMagic) return std::nullopt;
    const std::uint32_t reloc_offset = f.u32(4);
    const std::uint32_t reloc_count = f.u32(8);
    const std::uint32_t symbol_offset = f.u32(12);
    const std::uint32_t symbol_count = f.u32(16);
    const std::uint32_t name_offset = f.u32(20);
    const std::uint32_t entries[2] = {f.u32(24), f.u32(28)};
    const std::uint32_t size = f.u32(44);
    const std::uint32_t stream_offset = f.u32(52);
    if (file.size() < size) return std::nullopt;
    // 64-bit sums: a count near 2^32 / 12 must not wrap back inside the image.
    if (reloc_offset + kRecordSize * reloc_count > size) return std::nullopt;
    if (symbol_offset + kRecordSize * symbol_count > size) return std::nullopt;
    if (stream_offset >= size) return std::nullopt;

    Snr2Module m;
    m.name = module_name(f, name_offset);

    // Code begins at the first non-zero word after the header and ends where the first table,
    // stream or name after it begins.
    std::uint64_t begin = kHeaderSize;
    while (begin < size && f.u32(begin) == 0) begin += 4;
    std::uint32_t end = size;
    for (std::uint32_t mark : {reloc_offset, symbol_offset, stream_offset, name_offset})
        if (mark > begin) end = std::min(end, mark);
    m.text = {static_cast<std::uint32_t>(begin), end};

    for (std::uint32_t e : entries)
        if (e != 0) m.code_pointers.push_back(e);

    if (stream_offset != 0) {
        const std::vector<Item> items = read_stream(f, stream_offset, size);
        // A hi16 item pairs with the first lo16 item after it: found for all of them in one pass
        // from the end (the index of the next lo16, or none).
        constexpr std::size_t kNoLo = ~std::size_t{0};
        std::vector<std::size_t> next_lo(items.size());
        for (std::size_t i = items.size(), lo = kNoLo; i-- > 0;) {
            next_lo[i] = lo;
            if (items[i].type == kItemLo16) lo = i;
        }
        for (std::size_t i = 0; i < items.size(); ++i) {
            const Item &it = items[i];
            switch (it.type) {
                case kItemLo16: m.links[it.site] = Link{kLo16, false, 0}; break;
                case kItemHi16: {
                    if (next_lo[i] == kNoLo) break;
                    const Item &lo = items[next_lo[i]];
                    const std::uint32_t high = std::uint32_t{f.u16(it.site)} << 16;
                    const auto low = static_cast<std::uint32_t>(static_cast<std::int16_t>(f.u16(lo.site)));
                    m.links[it.site] = Link{kHi16, false, high + low};
                    break;
                }
                case kItemJump26:
                    m.links[it.site] = Link{kJump26, false, 0};
                    m.code_pointers.push_back((f.u32(it.site) << 2) & 0x0FFFFFFC);
                    break;
                case kItemWord32: m.links[it.site] = Link{kWord32, false, 0}; break;
            }
        }
    }

    for (std::uint32_t r = 0; r < reloc_count; ++r) {
        const std::uint64_t rec = reloc_offset + kRecordSize * r;
        const std::uint32_t site = f.u32(rec);
        const std::uint32_t info = f.u32(rec + 4);
        const std::uint32_t addend = f.u32(rec + 8);
        const std::uint32_t type = info & 0xFF;
        switch (type) {
            case kRMips32: m.links[site] = Link{kWord32, true, 0}; break;
            case kRMipsHi16: m.links[site] = Link{kHi16, true, 0}; break;
            case kRMipsLo16: m.links[site] = Link{kLo16, true, 0}; break;
            case kRMips26: {
                m.links[site] = Link{kJump26, true, 0};
                const std::uint32_t symbol = info >> 8;
                if (symbol >= symbol_count) break;
                const std::uint64_t sym = symbol_offset + kRecordSize * symbol;
                // Kinds 0, 2 and 3 name code in this module; kind 1 and the rest do not.
                const std::uint8_t kind = f.u8(sym + 10);
                if (kind == 0 || kind == 2 || kind == 3) m.code_pointers.push_back(f.u32(sym + 4) + addend);
                break;
            }
            default: break;
        }
    }

    file.resize(size);
    m.bytes = std::move(file);
    m.size = size;
    m.base = 0;
    return m;
}

Image snr2_image(const Snr2Module &module) { return Image::raw(0, module.bytes, module.text); }

std::map<std::uint32_t, Link> snr2_imports(const Image &image) {
    std::map<std::uint32_t, Link> links;
    for (const Segment &seg : image.segments) {
        const File f{seg.bytes};
        for (std::uint64_t i = 0; i + kHeaderSize <= seg.bytes.size(); i += 4) {
            if (f.u32(i) != kMagic) continue;
            const std::uint32_t table = f.u32(i + 4);
            const std::uint32_t count = f.u32(i + 8);
            if (count < 1 || count > kMaxImports) continue;
            const std::uint64_t last = table + kRecordSize * count - 4;
            if (last > 0xFFFFFFFFu) continue;  // a table that would wrap past the address space
            if (!(image.word(table) >> 32) || !(image.word(static_cast<std::uint32_t>(last)) >> 32)) continue;
            for (std::uint32_t j = 0; j < count; ++j) {
                const auto rec = static_cast<std::uint32_t>(table + kRecordSize * j);
                const auto site = static_cast<std::uint32_t>(image.word(rec));
                const std::uint32_t type = static_cast<std::uint32_t>(image.word(rec + 4)) & 0xFF;
                if ((type == kRMips26 || type == kRMipsHi16 || type == kRMipsLo16) && image.executable(site))
                    links[site] = Link{static_cast<std::uint8_t>(type - 3), true, 0};
            }
            return links;
        }
    }
    return links;
}

}  // namespace recomp
