// The records that the host writes for the GS compute program (gs.wgsl), word by word. The
// program declares the same numbers; a test dispatch compares them.
#pragma once

#include "ps2/cpu.hpp"

namespace ps2::gs::gpu {

inline constexpr u32 kSetupWords = 42;
inline constexpr u32 kPrimWords = 28;
inline constexpr u32 kMipWords = 8;
inline constexpr u32 kFmtWords = 5;
inline constexpr u32 kUploadWords = 12;
inline constexpr u32 kClutLoadWords = 12;
inline constexpr u32 kDecodeWords = 4;
inline constexpr u32 kTileRecordWords = 2;
inline constexpr u32 kParamWords = 64;
inline constexpr u32 kParamBytes = kParamWords * 4;
inline constexpr u32 kClutEntries = 512;
inline constexpr u32 kClutSlots = 2048;
inline constexpr u32 kGsWords = 1u << 20;
inline constexpr u32 kFieldWords = 1u << 19;

// Setup record words.
enum SetupWord : u32 {
    kSFlags = 0, kSFbp = 1, kSFbw = 2, kSFpsm = 3, kSFbmsk = 4, kSZbp = 5, kSZpsm = 6, kSModes = 7,
    kSAref = 8, kSFix = 9, kSScax = 10, kSScay = 11, kSTbp = 12, kSTbw = 13, kSTpsm = 14, kSTwh = 15,
    kSCpsm = 16, kSCsa = 17, kSClampU = 18, kSClampV = 19, kSTa = 20, kSFogcol = 21, kSClut = 22,
    kSZmax = 23, kSDec = 24, kSTf = 25, kSFf = 30, kSZf = 35, kSDimx0 = 40, kSDimx1 = 41,
};
static_assert(kSZf + kFmtWords == kSDimx0 && kSDimx1 + 1 == kSetupWords);
static_assert(kSTf + kFmtWords == kSFf && kSFf + kFmtWords == kSZf);

// Setup flags.
enum SetupFlag : u32 {
    kFIip = 0x1, kFTme = 0x2, kFFge = 0x4, kFAbe = 0x8, kFFst = 0x10, kFZmsk = 0x20, kFAte = 0x40,
    kFDate = 0x80, kFDatm = 0x100, kFZte = 0x200, kFPabe = 0x400, kFColclamp = 0x800, kFFba = 0x1000,
    kFTcc = 0x2000, kFBilinear = 0x4000, kFAem = 0x8000, kFDthe = 0x10000, kFAFromG = 0x20000,
};

// Primitive record words.
enum PrimWord : u32 {
    kPSetup = 0, kPKind = 1, kPBoxLo = 2, kPBoxHi = 3, kPXy = 4, kPInvArea = 10, kPFog = 11,
    kPColor = 12, kPStq = 15, kPZ = 24, kPDz = 25, kPEdges = 27,
};
static_assert(kPEdges + 1 == kPrimWords && kPStq + 9 == kPZ);

// Primitive kinds (word 1).
enum PrimKind : u32 { kTriangle = 0, kSprite = 1, kLine = 2, kPoint = 3 };

// The compute program's entry points, in pipeline-kind order (the kind numbers that submitted
// commands carry).
inline constexpr const char *kEntryPoints[] = {"upload",  "copy_read", "copy_write",
                                               "load_clut", "display", "raster",
                                               "resolve", "snapshot",  "decode"};
inline constexpr int kPipelineKinds = 9;
inline constexpr int kRasterKind = 5;
static_assert(sizeof kEntryPoints / sizeof kEntryPoints[0] == kPipelineKinds);

// Format record words.
struct Fmt {
    u32 base;     // base pointer x 256 (byte address)
    u32 per_row;  // pages per row, at least 1
    u32 table;    // word offset of the format's swizzle table
    u32 bits;     // page-width shift | page-height shift << 4 | byte-select mask << 8 | nibble << 10 | fixed shift << 11
    u32 mask;     // value mask
};
static_assert(sizeof(Fmt) == kFmtWords * 4);

// Writes the format record of (psm, base pointer in blocks, buffer width in 64-pixel units) into
// out[0..4]. Codes without a layout of their own (and 0) address like PSMCT32.
void fmt_words(u32 psm, u32 bp, u32 bw, u32 *out);

// The program's text (gs.wgsl), zero-terminated.
extern const char kGsShader[];

}  // namespace ps2::gs::gpu
