// The IPU decoder's fixed data: the variable-length code tables of MPEG-1 and MPEG-2 video as the
// standard (ISO/IEC 13818-2, annex B) prints them, the two coefficient scans, the non-linear
// quantiser scale and the default intra matrix; the direct lookup arrays built from the code lists
// on first use; and the inverse DCT.
//
// Codes are written as the standard prints them, '0' and '1' with blanks for reading, so that each
// line can be checked against the printed table by eye.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::ipu::tables {

// One variable-length code and the symbol it stands for.
struct Code {
    const char *bits;
    s32 value;
};

// One code of a DCT coefficient table. The sign bit that follows a run/level code is not part of
// `bits`. Run kEscape is the escape code (run and level follow in fixed-length fields), run
// kEndOfBlock the end of block.
struct DctCode {
    const char *bits;
    s8 run;
    s16 level;
};
inline constexpr s8 kEscape = -1;
inline constexpr s8 kEndOfBlock = -2;

// Macroblock type flags.
inline constexpr s32 kIntra = 0x01;
inline constexpr s32 kPattern = 0x02;
inline constexpr s32 kBackward = 0x04;
inline constexpr s32 kForward = 0x08;
inline constexpr s32 kQuant = 0x10;

// Macroblock address increment symbols beside the increments 1-33.
inline constexpr s32 kStuffing = 0x22;
inline constexpr s32 kMbEscape = 0x23;

// B-1: macroblock_address_increment.
inline constexpr Code kMbAddressIncrement[] = {
    {"1", 1},
    {"011", 2},
    {"010", 3},
    {"0011", 4},
    {"0010", 5},
    {"0001 1", 6},
    {"0001 0", 7},
    {"0000 111", 8},
    {"0000 110", 9},
    {"0000 1011", 10},
    {"0000 1010", 11},
    {"0000 1001", 12},
    {"0000 1000", 13},
    {"0000 0111", 14},
    {"0000 0110", 15},
    {"0000 0101 11", 16},
    {"0000 0101 10", 17},
    {"0000 0101 01", 18},
    {"0000 0101 00", 19},
    {"0000 0100 11", 20},
    {"0000 0100 10", 21},
    {"0000 0100 011", 22},
    {"0000 0100 010", 23},
    {"0000 0100 001", 24},
    {"0000 0100 000", 25},
    {"0000 0011 111", 26},
    {"0000 0011 110", 27},
    {"0000 0011 101", 28},
    {"0000 0011 100", 29},
    {"0000 0011 011", 30},
    {"0000 0011 010", 31},
    {"0000 0011 001", 32},
    {"0000 0011 000", 33},
    {"0000 0001 111", kStuffing},
    {"0000 0001 000", kMbEscape},
};

// B-2: macroblock_type in I pictures.
inline constexpr Code kMbTypeI[] = {
    {"1", kIntra},
    {"01", kQuant | kIntra},
};

// B-3: macroblock_type in P pictures.
inline constexpr Code kMbTypeP[] = {
    {"1", kForward | kPattern},
    {"01", kPattern},
    {"001", kForward},
    {"0001 1", kIntra},
    {"0001 0", kQuant | kForward | kPattern},
    {"0000 1", kQuant | kPattern},
    {"0000 01", kQuant | kIntra},
};

// B-4: macroblock_type in B pictures.
inline constexpr Code kMbTypeB[] = {
    {"10", kForward | kBackward},
    {"11", kForward | kBackward | kPattern},
    {"010", kBackward},
    {"011", kBackward | kPattern},
    {"0010", kForward},
    {"0011", kForward | kPattern},
    {"0001 1", kIntra},
    {"0001 0", kQuant | kForward | kBackward | kPattern},
    {"0000 11", kQuant | kForward | kPattern},
    {"0000 10", kQuant | kBackward | kPattern},
    {"0000 01", kQuant | kIntra},
};

// B-9: coded_block_pattern (the last code, for a pattern of 0, is MPEG-2's).
inline constexpr Code kCodedBlockPattern[] = {
    {"111", 60},         {"1101", 4},         {"1100", 8},         {"1011", 16},        {"1010", 32},
    {"1001 1", 12},      {"1001 0", 48},      {"1000 1", 20},      {"1000 0", 40},      {"0111 1", 28},
    {"0111 0", 44},      {"0110 1", 52},      {"0110 0", 56},      {"0101 1", 1},       {"0101 0", 61},
    {"0100 1", 2},       {"0100 0", 62},      {"0011 11", 24},     {"0011 10", 36},     {"0011 01", 3},
    {"0011 00", 63},     {"0010 111", 5},     {"0010 110", 9},     {"0010 101", 17},    {"0010 100", 33},
    {"0010 011", 6},     {"0010 010", 10},    {"0010 001", 18},    {"0010 000", 34},    {"0001 1111", 7},
    {"0001 1110", 11},   {"0001 1101", 19},   {"0001 1100", 35},   {"0001 1011", 13},   {"0001 1010", 49},
    {"0001 1001", 21},   {"0001 1000", 41},   {"0001 0111", 14},   {"0001 0110", 50},   {"0001 0101", 22},
    {"0001 0100", 42},   {"0001 0011", 15},   {"0001 0010", 51},   {"0001 0001", 23},   {"0001 0000", 43},
    {"0000 1111", 25},   {"0000 1110", 37},   {"0000 1101", 26},   {"0000 1100", 38},   {"0000 1011", 29},
    {"0000 1010", 45},   {"0000 1001", 53},   {"0000 1000", 57},   {"0000 0111", 30},   {"0000 0110", 46},
    {"0000 0101", 54},   {"0000 0100", 58},   {"0000 0011 1", 31}, {"0000 0011 0", 47}, {"0000 0010 1", 55},
    {"0000 0010 0", 59}, {"0000 0001 1", 27}, {"0000 0001 0", 39}, {"0000 0000 1", 0},
};

// B-10: motion_code.
inline constexpr Code kMotionCode[] = {
    {"0000 0011 001", -16},
    {"0000 0011 011", -15},
    {"0000 0011 101", -14},
    {"0000 0011 111", -13},
    {"0000 0100 001", -12},
    {"0000 0100 011", -11},
    {"0000 0100 11", -10},
    {"0000 0101 01", -9},
    {"0000 0101 11", -8},
    {"0000 0111", -7},
    {"0000 1001", -6},
    {"0000 1011", -5},
    {"0000 111", -4},
    {"0001 1", -3},
    {"0011", -2},
    {"011", -1},
    {"1", 0},
    {"010", 1},
    {"0010", 2},
    {"0001 0", 3},
    {"0000 110", 4},
    {"0000 1010", 5},
    {"0000 1000", 6},
    {"0000 0110", 7},
    {"0000 0101 10", 8},
    {"0000 0101 00", 9},
    {"0000 0100 10", 10},
    {"0000 0100 010", 11},
    {"0000 0100 000", 12},
    {"0000 0011 110", 13},
    {"0000 0011 100", 14},
    {"0000 0011 010", 15},
    {"0000 0011 000", 16},
};

// B-11: dmvector.
inline constexpr Code kDmVector[] = {
    {"11", -1},
    {"0", 0},
    {"10", 1},
};

// B-12: dct_dc_size_luminance.
inline constexpr Code kDcSizeLuma[] = {
    {"100", 0},    {"00", 1},      {"01", 2},       {"101", 3},       {"110", 4},          {"1110", 5},
    {"1111 0", 6}, {"1111 10", 7}, {"1111 110", 8}, {"1111 1110", 9}, {"1111 1111 0", 10}, {"1111 1111 1", 11},
};

// B-13: dct_dc_size_chrominance.
inline constexpr Code kDcSizeChroma[] = {
    {"00", 0},      {"01", 1},       {"10", 2},        {"110", 3},         {"1110", 4},          {"1111 0", 5},
    {"1111 10", 6}, {"1111 110", 7}, {"1111 1110", 8}, {"1111 1111 0", 9}, {"1111 1111 10", 10}, {"1111 1111 11", 11},
};

// The two DCT coefficient tables: each has codes of its own and shares its long codes with the
// other.
template <std::size_t A, std::size_t B>
constexpr std::array<DctCode, A + B> joined(const DctCode (&a)[A], const DctCode (&b)[B]) {
    std::array<DctCode, A + B> t{};
    for (std::size_t i = 0; i < A; ++i) t[i] = a[i];
    for (std::size_t i = 0; i < B; ++i) t[A + i] = b[i];
    return t;
}

// B-14: DCT coefficients, table zero: the codes it does not share with B-15. The first coefficient of a
// non-intra block has its own short code "1s" for run 0, level 1, which the decoder handles before
// looking here.
inline constexpr DctCode kDctTable0Own[] = {
    {"10", kEndOfBlock, 0},
    {"11", 0, 1},
    {"011", 1, 1},
    {"0100", 0, 2},
    {"0101", 2, 1},
    {"0010 1", 0, 3},
    {"0011 1", 3, 1},
    {"0011 0", 4, 1},
    {"0001 10", 1, 2},
    {"0001 11", 5, 1},
    {"0001 01", 6, 1},
    {"0001 00", 7, 1},
    {"0000 110", 0, 4},
    {"0000 100", 2, 2},
    {"0000 111", 8, 1},
    {"0000 101", 9, 1},
    {"0000 01", kEscape, 0},
    {"0010 0110", 0, 5},
    {"0010 0001", 0, 6},
    {"0010 0101", 1, 3},
    {"0010 0100", 3, 2},
    {"0010 0111", 10, 1},
    {"0010 0011", 11, 1},
    {"0010 0010", 12, 1},
    {"0010 0000", 13, 1},
    {"0000 0010 10", 0, 7},
    {"0000 0011 00", 1, 4},
    {"0000 0010 11", 2, 3},
    {"0000 0011 11", 4, 2},
    {"0000 0010 01", 5, 2},
    {"0000 0011 10", 14, 1},
    {"0000 0011 01", 15, 1},
    {"0000 0010 00", 16, 1},
    {"0000 0001 1101", 0, 8},
    {"0000 0001 1000", 0, 9},
    {"0000 0001 0011", 0, 10},
    {"0000 0001 0000", 0, 11},
    {"0000 0001 1011", 1, 5},
    {"0000 0001 0100", 2, 4},
    {"0000 0000 1101 0", 0, 12},
    {"0000 0000 1100 1", 0, 13},
    {"0000 0000 1100 0", 0, 14},
    {"0000 0000 1011 1", 0, 15},
};

// B-15: DCT coefficients, table one (intra blocks with the intra VLC format bit): the codes it does
// not share with B-14.
inline constexpr DctCode kDctTable1Own[] = {
    {"0110", kEndOfBlock, 0}, {"10", 0, 1},          {"010", 1, 1},          {"110", 0, 2},
    {"0010 1", 2, 1},         {"0111", 0, 3},        {"0011 1", 3, 1},       {"0001 10", 4, 1},
    {"0011 0", 1, 2},         {"0001 11", 5, 1},     {"0000 110", 6, 1},     {"0000 100", 7, 1},
    {"1110 0", 0, 4},         {"0000 111", 2, 2},    {"0000 101", 8, 1},     {"1111 000", 9, 1},
    {"0000 01", kEscape, 0},  {"1110 1", 0, 5},      {"0001 01", 0, 6},      {"1111 001", 1, 3},
    {"0010 0110", 3, 2},      {"1111 010", 10, 1},   {"0010 0001", 11, 1},   {"0010 0101", 12, 1},
    {"0010 0100", 13, 1},     {"0001 00", 0, 7},     {"0010 0111", 1, 4},    {"1111 1100", 2, 3},
    {"1111 1101", 4, 2},      {"0000 0010 0", 5, 2}, {"0000 0010 1", 14, 1}, {"0000 0011 1", 15, 1},
    {"0000 0011 01", 16, 1},  {"1111 011", 0, 8},    {"1111 100", 0, 9},     {"0010 0011", 0, 10},
    {"0010 0010", 0, 11},     {"0010 0000", 1, 5},   {"0000 0011 00", 2, 4}, {"1111 1010", 0, 12},
    {"1111 1011", 0, 13},     {"1111 1110", 0, 14},  {"1111 1111", 0, 15},
};

// The codes that B-14 and B-15 share: ten of 12 bits, and those of 13 bits and more from run 1,
// level 6 on.
inline constexpr DctCode kDctShared[] = {
    {"0000 0001 1100", 3, 3},       {"0000 0001 0010", 4, 3},       {"0000 0001 1110", 6, 2},
    {"0000 0001 0101", 7, 2},       {"0000 0001 0001", 8, 2},       {"0000 0001 1111", 17, 1},
    {"0000 0001 1010", 18, 1},      {"0000 0001 1001", 19, 1},      {"0000 0001 0111", 20, 1},
    {"0000 0001 0110", 21, 1},      {"0000 0000 1011 0", 1, 6},     {"0000 0000 1010 1", 1, 7},
    {"0000 0000 1010 0", 2, 5},     {"0000 0000 1001 1", 3, 4},     {"0000 0000 1001 0", 5, 3},
    {"0000 0000 1000 1", 9, 2},     {"0000 0000 1000 0", 10, 2},    {"0000 0000 1111 1", 22, 1},
    {"0000 0000 1111 0", 23, 1},    {"0000 0000 1110 1", 24, 1},    {"0000 0000 1110 0", 25, 1},
    {"0000 0000 1101 1", 26, 1},    {"0000 0000 0111 11", 0, 16},   {"0000 0000 0111 10", 0, 17},
    {"0000 0000 0111 01", 0, 18},   {"0000 0000 0111 00", 0, 19},   {"0000 0000 0110 11", 0, 20},
    {"0000 0000 0110 10", 0, 21},   {"0000 0000 0110 01", 0, 22},   {"0000 0000 0110 00", 0, 23},
    {"0000 0000 0101 11", 0, 24},   {"0000 0000 0101 10", 0, 25},   {"0000 0000 0101 01", 0, 26},
    {"0000 0000 0101 00", 0, 27},   {"0000 0000 0100 11", 0, 28},   {"0000 0000 0100 10", 0, 29},
    {"0000 0000 0100 01", 0, 30},   {"0000 0000 0100 00", 0, 31},   {"0000 0000 0011 000", 0, 32},
    {"0000 0000 0010 111", 0, 33},  {"0000 0000 0010 110", 0, 34},  {"0000 0000 0010 101", 0, 35},
    {"0000 0000 0010 100", 0, 36},  {"0000 0000 0010 011", 0, 37},  {"0000 0000 0010 010", 0, 38},
    {"0000 0000 0010 001", 0, 39},  {"0000 0000 0010 000", 0, 40},  {"0000 0000 0011 111", 1, 8},
    {"0000 0000 0011 110", 1, 9},   {"0000 0000 0011 101", 1, 10},  {"0000 0000 0011 100", 1, 11},
    {"0000 0000 0011 011", 1, 12},  {"0000 0000 0011 010", 1, 13},  {"0000 0000 0011 001", 1, 14},
    {"0000 0000 0001 0011", 1, 15}, {"0000 0000 0001 0010", 1, 16}, {"0000 0000 0001 0001", 1, 17},
    {"0000 0000 0001 0000", 1, 18}, {"0000 0000 0001 0100", 6, 3},  {"0000 0000 0001 1010", 11, 2},
    {"0000 0000 0001 1001", 12, 2}, {"0000 0000 0001 1000", 13, 2}, {"0000 0000 0001 0111", 14, 2},
    {"0000 0000 0001 0110", 15, 2}, {"0000 0000 0001 0101", 16, 2}, {"0000 0000 0001 1111", 27, 1},
    {"0000 0000 0001 1110", 28, 1}, {"0000 0000 0001 1101", 29, 1}, {"0000 0000 0001 1100", 30, 1},
    {"0000 0000 0001 1011", 31, 1},
};
// B-14 and B-15 whole.
inline constexpr auto kDctTable0 = joined(kDctTable0Own, kDctShared);
inline constexpr auto kDctTable1 = joined(kDctTable1Own, kDctShared);

// The zigzag scan and the alternate scan: the raster index (row * 8 + column) of the n-th
// coefficient.
inline constexpr u8 kZigzag[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};
inline constexpr u8 kAlternate[64] = {
    0,  8,  16, 24, 1,  9,  2,  10, 17, 25, 32, 40, 48, 56, 57, 49, 41, 33, 26, 18, 3,  11,
    4,  12, 19, 27, 34, 42, 50, 58, 35, 43, 51, 59, 20, 28, 5,  13, 6,  14, 21, 29, 36, 44,
    52, 60, 37, 45, 53, 61, 22, 30, 7,  15, 23, 31, 38, 46, 54, 62, 39, 47, 55, 63,
};

// quantiser_scale for each quantiser_scale_code with the non-linear scale (code 0 is forbidden).
inline constexpr u8 kNonLinearScale[32] = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12, 14, 16, 18, 20,  22,
    24, 28, 32, 36, 40, 44, 48, 52, 56, 64, 72, 80, 88, 96, 104, 112,
};

// The default intra quantiser matrix, raster order.
inline constexpr u8 kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,  //
};

}  // namespace ps2::ipu::tables

namespace ps2::ipu {

// A variable-length code table as a direct lookup: `entries` has 2^bits records indexed by the
// next `bits` bits of the stream. A record of length 0 means no code begins with those bits; else
// `value` = (length << 16) | the symbol's low 16 bits.
struct Lookup {
    struct Entry {
        u8 length;
        s32 value;
    };
    int bits = 0;
    std::vector<Entry> entries;
};

// A DCT coefficient table indexed by the next 16 bits: the code's length without its sign bit
// (0: no code), the run (kEscape for the escape code) and the level, always positive.
struct DctEntry {
    u8 length;
    s8 run;
    s16 level;
};

// Every lookup, built once on first use.
struct Tables {
    Lookup mb_address_increment;
    Lookup mb_type[3];  // I, P and B pictures
    Lookup motion_code;
    Lookup dmvector;
    Lookup dc_size_luma;
    Lookup dc_size_chroma;
    Lookup coded_block_pattern;
    std::vector<DctEntry> dct[2];  // B-14 and B-15, 65536 records each; end of block is left out
};
const Tables &lookup_tables();

// The inverse DCT of one 8 x 8 block of coefficients (raster order, -2048..2047) into samples
// clamped to -256..255: separable, in double precision, rounded half up.
void idct(const s32 coefficients[64], s16 out[64]);

}  // namespace ps2::ipu
