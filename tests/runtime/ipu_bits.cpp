// Bitstreams and hand-made macroblocks for the IPU tests, and the "ipu" section read field by field.
#include <cstdlib>
#include <iterator>

#include "ipu.hpp"
#include "ipu_fixture.hpp"
#include "ipu_tables.hpp"
#include "state.hpp"

namespace ipu_test {

namespace tables = ps2::ipu::tables;

// Appends the low n bits of value, highest first, so put(5, 3) adds 1, 0, 1. The test against 32
// comes before the shift because shifting a u32 by 32 or more is undefined.
Bits &Bits::put(u32 value, int n) {
    for (int i = n - 1; i >= 0; --i) bits_.push_back(i < 32 && ((value >> i) & 1) != 0);  // n may pass 32: zeros
    return *this;
}

// Spaces only group the digits for reading; any other character that is not '1' counts as a 0 bit.
Bits &Bits::code(const std::string &bits) {
    for (char c : bits)
        if (c != ' ') bits_.push_back(c == '1');
    return *this;
}

Bits &Bits::bytes(const std::vector<u8> &b) {
    for (u8 v : b) put(v, 8);
    return *this;
}

Bits &Bits::append(const Bits &other) {
    bits_.insert(bits_.end(), other.bits_.begin(), other.bits_.end());
    return *this;
}

// Bit 0 of the stream becomes the top bit of byte 0. A partial last byte is completed with zero
// bits, and only whole bytes after it take the fill: 130 bits give 17 bytes, then 15 fill bytes,
// so two quadwords.
std::vector<Quadword> Bits::quadwords(u8 fill) const {
    std::vector<u8> bytes((bits_.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < bits_.size(); ++i)
        if (bits_[i]) bytes[i / 8] |= static_cast<u8>(0x80 >> (i % 8));
    while (bytes.size() % 16 != 0) bytes.push_back(fill);
    std::vector<Quadword> q(bytes.size() / 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) q[i / 16][i % 16] = bytes[i];
    return q;
}

// The size is the smallest one with |differential| < 2^size, and its code comes first. A negative
// value is then stored as differential + 2^size - 1, which leaves its top bit clear: 5 gives size
// 3 and bits 101, -5 gives size 3 and bits 010. Zero has size 0 and no further bits.
void put_dc(Bits &b, bool chroma, int differential) {
    int size = 0;
    while (std::abs(differential) >= (1 << size)) ++size;
    const auto &sizes = chroma ? tables::kDcSizeChroma : tables::kDcSizeLuma;
    for (const tables::Code &c : sizes)
        if (c.value == size) b.code(c.bits);
    if (size > 0) b.put(static_cast<u32>(differential >= 0 ? differential : differential + (1 << size) - 1), size);
}

void put_escape(Bits &b, int run, int level, bool mpeg1) {
    b.code("0000 01").put(static_cast<u32>(run), 6);
    if (!mpeg1) {
        // MPEG-2 levels are 12-bit two's complement: -300 is written as 0xED4.
        b.put(static_cast<u32>(level) & 0xFFF, 12);
    } else if (level >= -127 && level <= 127) {
        b.put(static_cast<u32>(level) & 0xFF, 8);
    } else if (level < 0) {
        // Levels from -255 to -128 take a second byte: -129 becomes 0x80 0x7F.
        b.put(0x80, 8).put(static_cast<u32>(level + 256), 8);
    } else {
        b.put(0, 8).put(static_cast<u32>(level), 8);
    }
}

// The tables hold absolute levels, so the sign follows as one bit, 1 for negative. A run and level
// pair without a code falls through to the escape form.
void put_coefficient(Bits &b, const Coefficient &c, bool table1, bool mpeg1, bool escape) {
    if (!escape) {
        const auto &codes = table1 ? tables::kDctTable1 : tables::kDctTable0;
        for (const tables::DctCode &d : codes) {
            if (d.run == c.run && d.level == std::abs(c.level)) {
                b.code(d.bits).put(c.level < 0 ? 1 : 0, 1);
                return;
            }
        }
    }
    put_escape(b, c.run, c.level, mpeg1);
}

void put_end_of_block(Bits &b, bool table1) { b.code(table1 ? "0110" : "10"); }

Bits macroblock(const Stream &s) {
    Bits b;
    if (!s.intra) {
        for (const tables::Code &c : tables::kCodedBlockPattern)
            if (static_cast<u32>(c.value) == s.pattern) b.code(c.bits);
    }
    for (int i = 0; i < 6; ++i) {
        // Block 0 is the pattern's highest bit, so pattern 32 codes block 0 alone.
        if (!s.intra && (s.pattern & (1u << (5 - i))) == 0) continue;
        const Block &blk = s.blocks[i];
        if (s.intra) put_dc(b, i >= 4, blk.dc_differential);
        const bool table1 = s.intra && s.table1;
        for (std::size_t k = 0; k < blk.coefficients.size(); ++k) {
            const Coefficient &c = blk.coefficients[k];
            // This short form is possible only at the start of a block: later on, "10" would read
            // as table 0's end of block.
            if (!s.intra && k == 0 && c.run == 0 && std::abs(c.level) == 1 && !blk.escape_all) {
                b.code(c.level < 0 ? "11" : "10");  // the first coefficient's own code
                continue;
            }
            put_coefficient(b, c, table1, s.mpeg1, blk.escape_all);
        }
        put_end_of_block(b, table1);
    }
    return b;
}

Stream escaped_stream() {
    Stream s;
    for (int i = 0; i < 6; ++i) {
        s.blocks[i].dc_differential = 3 * i - 7;
        s.blocks[i].coefficients = {{0, 10 + i}, {3, -5 - i}, {10, 7}};
        s.blocks[i].escape_all = true;
    }
    return s;
}

// For example, bdec(true, true, false, 1) is 0x2C010000. Both qsc and fb are masked so that they
// cannot spill into neighbouring fields.
u32 bdec(bool intra, bool reset_dc, bool field_dct, u32 qsc, u32 fb) {
    return 0x20000000u | (intra ? 1u << 27 : 0) | (reset_dc ? 1u << 26 : 0) | (field_dct ? 1u << 25 : 0) |
           (qsc & 31) << 16 | (fb & 63);
}

std::vector<u8> save() {
    ps2::state::Writer w;
    ps2::ipu::state(w);
    return w.take();
}

void load(const std::vector<u8> &bytes) {
    ps2::state::Reader r(bytes.data(), bytes.size());
    ps2::ipu::state(r);
}

// The reads are sequential, so their order and types must follow what ps2::ipu::state writes; one
// field out of place shifts all those after it.
Section section() {
    const std::vector<u8> bytes = save();
    ps2::state::Reader r(bytes.data(), bytes.size());
    Section s{};
    r.tag("ipu");
    r.vec(s.in);
    r.value(s.bit);
    r.vec(s.out);
    r.value(s.out_pos);
    r.value(s.ctrl);
    r.value(s.result);
    r.value(s.command);
    r.value(s.last);
    r.value(s.busy);
    r.value(s.decoding);
    r.value(s.interrupt);
    r.value(s.starved);
    r.value(s.phase);
    r.value(s.qsc);
    r.value(s.count);
    r.value(s.first);
    r.value(s.intra);
    r.value(s.nonintra);
    r.value(s.vqclut);
    r.value(s.th0);
    r.value(s.th1);
    r.value(s.dc);
    EXPECT_EQ(r.available(), 0u) << "the section holds more than the test reads";
    return s;
}

}  // namespace ipu_test
