// The GPU's compute rasteriser against the software rasteriser: scenes of GIF packets drawn by both
// (the GS model in mode 1), compared pixel by pixel under the renderers' tolerances (exact for
// everything computed in integers; 1 per channel for Gouraud colour and fog; 2 where bilinear
// filtering or a mipmap blend is involved; depth within 1).
#include <cmath>

#include "raster_harness.hpp"

namespace raster_test {
namespace {

constexpr u64 kIip = kAttrIip, kTme = kAttrTme, kFge = kAttrFge, kAbe = kAttrAbe, kFst = kAttrFst;
constexpr u64 kPointPrim = 0, kLinePrim = 1, kLineStripPrim = 2, kTrianglePrim = 3,
              kSpritePrim = 6;

u64 tex0(u32 tbp, u32 tbw, u32 psm, u32 tw, u32 th, bool tcc, u32 tfx, u32 cbp = 0, u32 cpsm = 0, u32 csm = 0,
         u32 csa = 0, u32 cld = 0) {
    return u64{tbp} | u64{tbw} << 14 | u64{psm} << 20 | u64{tw} << 26 | u64{th} << 30 | u64{tcc} << 34 | u64{tfx} << 35 |
           u64{cbp} << 37 | u64{cpsm} << 51 | u64{csm} << 55 | u64{csa} << 56 | u64{cld} << 61;
}
u64 clamp_reg(u32 wms, u32 wmt, u32 minu, u32 maxu, u32 minv, u32 maxv) {
    return u64{wms} | u64{wmt} << 2 | u64{minu} << 4 | u64{maxu} << 14 | u64{minv} << 24 | u64{maxv} << 34;
}
u64 alpha_reg(u32 a, u32 b, u32 c, u32 d, u32 fix) {
    return u64{a} | u64{b} << 2 | u64{c} << 4 | u64{d} << 6 | u64{fix} << 32;
}
u64 test_reg(bool ate, u32 atst, u32 aref, u32 afail, bool date, bool datm, bool zte, u32 ztst) {
    return u64{ate} | u64{atst} << 1 | u64{aref} << 4 | u64{afail} << 12 | u64{date} << 14 | u64{datm} << 15 |
           u64{zte} << 16 | u64{ztst} << 17;
}
u64 frame_reg(u32 psm, u32 fbmsk = 0) { return u64{kFrameBlock / 32} | u64{kSide / 64} << 16 | u64{psm} << 24 | u64{fbmsk} << 32; }

// A random texture of 2^tw x 2^th texels at the texture block (buffer width 1, or more for wider
// textures).
void random_texture(Packets &p, std::mt19937 &random, u32 psm, u32 tw, u32 th, u32 block = kTextureBlock) {
    const u32 w = 1u << tw, h = 1u << th;
    p.upload(block, std::max(1u, w / 64), psm, 0, 0, w, h, random_bytes(random, u64{w} * h * bits_per_pixel(psm) / 8));
}

// Random colours over the whole frame (and the depth buffer when there is one).
void random_background(Packets &p, std::mt19937 &random, u32 fpsm, int zpsm = -1) {
    p.upload(kFrameBlock, kSide / 64, fpsm, 0, 0, kSide, kSide, random_bytes(random, u64{kSide} * kSide * bits_per_pixel(fpsm) / 8));
    if (zpsm >= 0x30)
        p.upload(kDepthBlock, kSide / 64, static_cast<u32>(zpsm), 0, 0, kSide, kSide,
                 random_bytes(random, u64{kSide} * kSide * bits_per_pixel(static_cast<u32>(zpsm)) / 8));
}

// Random colours over the frame and a random 32-bit texture of 2^side texels a side, drawn decal
// with its alpha (TCC): the cells of the scenes that test what happens to the frame.
void decal_over_background(Packets &p, std::mt19937 &random, u32 fpsm, u32 side) {
    random_background(p, random, fpsm);
    random_texture(p, random, kCt32, side, side);
    p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, side, side, 1, 1));
}

// A decal sprite over cell (cx, cy) of side `cell`, reading the texture 1:1 from texel (0, 0).
void cell_sprite(Packets &p, u32 cx, u32 cy, u32 cell, u64 extra = 0, u32 rgba = 0x80808080, u32 z = 0) {
    const float x = static_cast<float>(cx * cell), y = static_cast<float>(cy * cell), s = static_cast<float>(cell);
    p.prim(kSpritePrim | kTme | kFst | extra, {V{.x = x, .y = y, .z = z, .rgba = rgba, .u = 0, .v = 0},
                                                V{.x = x + s, .y = y + s, .z = z, .rgba = rgba, .u = s, .v = s}});
}

// ---- Texture functions, tests, blending, masks -------------------------------------------------

TEST(GpuRaster, TextureFunctions) {
    RASTER_START("1");
    std::mt19937 random(50);
    for (const u32 fpsm : {kCt32, kCt16}) {
        scene("tfx-" + std::to_string(fpsm), fpsm, -1, kExact, [&](Packets &p) {
            random_texture(p, random, kCt32, 4, 4);
            for (u32 i = 0; i < 8; ++i) {
                const u32 tfx = i % 4, tcc = i / 4;
                p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, tcc, tfx));
                cell_sprite(p, i % 4, i / 4, 16, 0, static_cast<u32>(random()));
            }
            // Flat textured triangles as well, with half-texel offsets.
            p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 0));
            p.prim(kTrianglePrim | kTme | kFst, {V{.x = 0, .y = 32, .rgba = 0x60A0C0FF, .u = 0.5f, .v = 0.5f},
                                                 V{.x = 64, .y = 34, .rgba = 0x60A0C0FF, .u = 15.5f, .v = 2.5f},
                                                 V{.x = 10, .y = 64, .rgba = 0x60A0C0FF, .u = 3.5f, .v = 15.5f}});
        });
    }
}

TEST(GpuRaster, AlphaTest) {
    RASTER_START("1");
    std::mt19937 random(51);
    scene("alpha-test", kCt32, kZ32, kExact, [&](Packets &p) {
        random_background(p, random, kCt32, kZ32);
        random_texture(p, random, kCt32, 3, 3);
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 3, 3, 1, 1));
        for (u32 i = 0; i < 32; ++i) {
            const u32 atst = i % 8, afail = i / 8;
            p.reg(kTest1, test_reg(true, atst, 0x80, afail, false, false, true, 1));
            cell_sprite(p, i % 8, i / 8, 8, 0, 0x80808080, 0x01234567u + i);
        }
    });
}

// Depth tests (also run at scales 2 and 3 with the other untextured scenes).
void depth_scenes(const std::string &scale) {
    std::mt19937 random(52);
    for (const u32 zpsm : {kZ32, kZ24, kZ16, kZ16s}) {
        scene("depth-" + scale + "-" + std::to_string(zpsm), kCt32, static_cast<int>(zpsm), kExact, [&](Packets &p) {
            const u32 top = zpsm == kZ32 ? 0x40000000u : zpsm == kZ24 ? 0x400000u : 0x4000u;
            for (u32 ztst = 0; ztst < 4; ++ztst) {
                const float x = static_cast<float>(ztst % 2 * 32), y = static_cast<float>(ztst / 2 * 32);
                // The cell's depth set at `top`, then triangles below, at and above it.
                p.reg(kTest1, test_reg(false, 0, 0, 0, false, false, true, 1));
                p.prim(kSpritePrim, {V{.x = x, .y = y, .z = top, .rgba = 0xFF202020}, V{.x = x + 32, .y = y + 32, .z = top, .rgba = 0xFF202020}});
                p.reg(kTest1, test_reg(false, 0, 0, 0, false, false, true, ztst));
                const u32 depths[3] = {top / 2, top, top + top / 2};
                for (u32 k = 0; k < 3; ++k) {
                    const float o = static_cast<float>(k * 6);
                    const u32 c = static_cast<u32>(random()) | 0xFF000000u;
                    p.prim(kTrianglePrim, {V{.x = x + o, .y = y + 1, .z = depths[k], .rgba = c},
                                           V{.x = x + 30, .y = y + 4 + o, .z = depths[k], .rgba = c},
                                           V{.x = x + 2 + o, .y = y + 31, .z = depths[k], .rgba = c}});
                }
            }
            // Never passing, even when a failed alpha test would write the depth alone.
            p.reg(kTest1, test_reg(true, 0, 0, 2, false, false, true, 0));
            p.prim(kSpritePrim, {V{.x = 0, .y = 0, .z = 5, .rgba = 0xFFFFFFFF}, V{.x = 64, .y = 64, .z = 5, .rgba = 0xFFFFFFFF}});
        });
    }
    // Sloped depth written without test: within one unit; near the top of 32 bits it never wraps.
    scene("depth-slope-" + scale, kCt32, kZ32, kGouraud, [&](Packets &p) {
        p.reg(kTest1, test_reg(false, 0, 0, 0, false, false, true, 1));
        p.prim(kTrianglePrim, {V{.x = 0, .y = 0, .z = 1000}, V{.x = 64, .y = 0, .z = 900000}, V{.x = 0, .y = 40, .z = 70000}});
        p.prim(kTrianglePrim, {V{.x = 0, .y = 40, .z = 0xFFFFFFF0u}, V{.x = 64, .y = 40, .z = 0xFFFFFFFFu},
                               V{.x = 0, .y = 64, .z = 0xFFFFFFFFu}});
    });
}

TEST(GpuRaster, Blending) {
    RASTER_START("1");
    std::mt19937 random(53);
    for (const u32 fpsm : {kCt32, kCt24, kCt16}) {
        for (const bool colclamp : {true, false}) {
            const std::string name = "blend-" + std::to_string(fpsm) + (colclamp ? "-clamp" : "-wrap");
            scene(name, fpsm, -1, kExact, [&](Packets &p) {
                decal_over_background(p, random, fpsm, 3);
                p.reg(kColclamp, colclamp);
                for (u32 i = 0; i < 64; ++i) {
                    // Each selector through all four values, then random ones; PABE and FBA on
                    // some cells.
                    u32 sel[4] = {0, 1, 0, 1};
                    if (i < 16)
                        sel[i / 4] = i % 4;
                    else
                        for (u32 &s : sel) s = random() % 4;
                    p.reg(kAlpha1, alpha_reg(sel[0], sel[1], sel[2], sel[3], random() % 256));
                    p.reg(kPabe, i >= 48 && i < 56);
                    p.reg(kFba1, i >= 56);
                    cell_sprite(p, i % 8, i / 8, 8, kAbe);
                }
            });
        }
    }
}

TEST(GpuRaster, FrameMask) {
    RASTER_START("1");
    std::mt19937 random(54);
    for (const u32 fpsm : {kCt16, kCt24, kCt32}) {
        scene("fbmsk-" + std::to_string(fpsm), fpsm, -1, kExact, [&](Packets &p) {
            decal_over_background(p, random, fpsm, 3);
            for (u32 i = 0; i < 16; ++i) {
                const u32 mask = i == 0 ? 0x80000000u : i == 1 ? 0xFF000000u : i == 2 ? 0x00F8F8F8u : static_cast<u32>(random());
                p.reg(kFrame1, frame_reg(fpsm, mask));
                cell_sprite(p, i % 4, i / 4, 16);
            }
        });
    }
}

TEST(GpuRaster, DestinationAlpha) {
    RASTER_START("1");
    std::mt19937 random(55);
    for (const u32 fpsm : {kCt32, kCt24, kCt16}) {
        scene("date-" + std::to_string(fpsm), fpsm, -1, kExact, [&](Packets &p) {
            decal_over_background(p, random, fpsm, 5);
            for (u32 i = 0; i < 4; ++i) {
                p.reg(kTest1, test_reg(false, 0, 0, 0, i / 2 != 0, i % 2 != 0, false, 0));
                cell_sprite(p, i % 2, i / 2, 32);
            }
        });
    }
}

// Fog, SCANMSK and scissor (also run at scales 2 and 3).
void fog_scan_scissor_scenes(const std::string &scale) {
    std::mt19937 random(56);
    scene("fog-" + scale, kCt32, -1, kGouraud, [&](Packets &p) {
        p.reg(kFogcol, random() & 0xFFFFFF);
        p.prim(kTrianglePrim | kFge | kIip, {V{.x = 0, .y = 0, .rgba = 0xFF00FF80, .fog = 0},
                                             V{.x = 64, .y = 3, .rgba = 0x80FF2040, .fog = 255},
                                             V{.x = 5, .y = 64, .rgba = 0x40108020, .fog = 77}});
        p.prim(kLinePrim | kFge, {V{.x = 0, .y = 60, .rgba = 0xFFFFFFFF, .fog = 10}, V{.x = 60, .y = 50, .rgba = 0xFFFFFFFF, .fog = 240}});
    });
    for (u32 scan = 0; scan < 4; ++scan) {
        scene("scanmsk-" + scale + "-" + std::to_string(scan), kCt32, -1, kExact, [&](Packets &p) {
            p.reg(kScanmsk, scan);
            p.prim(kSpritePrim, {V{.x = 3, .y = 2, .rgba = 0xFF4080C0}, V{.x = 60, .y = 61, .rgba = 0xFF4080C0}});
            p.prim(kTrianglePrim, {V{.x = 0, .y = 0, .rgba = 0x80102030}, V{.x = 64, .y = 10, .rgba = 0x80102030},
                                   V{.x = 20, .y = 64, .rgba = 0x80102030}});
        });
    }
    scene("scissor-" + scale, kCt32, -1, kExact, [&](Packets &p) {
        for (int i = 0; i < 12; ++i) {
            const u32 x0 = random() % 64, x1 = random() % 64, y0 = random() % 64, y1 = random() % 64;
            p.reg(kScissor1, u64{x0} | u64{x1} << 16 | u64{y0} << 32 | u64{y1} << 48);
            const u32 c = static_cast<u32>(random());
            p.prim(kTrianglePrim, {V{.x = -5, .y = -3, .rgba = c}, V{.x = 70, .y = 20, .rgba = c}, V{.x = 30, .y = 70, .rgba = c}});
            p.prim(kSpritePrim, {V{.x = 10, .y = 12, .rgba = ~c}, V{.x = 50.5f, .y = 40.25f, .rgba = ~c}});
        }
    });
}

TEST(GpuRaster, DepthTests) {
    RASTER_START("1");
    depth_scenes("1");
}

TEST(GpuRaster, FogScanMaskAndScissor) {
    RASTER_START("1");
    fog_scan_scissor_scenes("1");
}

// ---- Textures ------------------------------------------------------------------------------------

TEST(GpuRaster, ClutTextures) {
    RASTER_START("1");
    std::mt19937 random(57);
    scene("clut", kCt32, -1, kExact, [&](Packets &p) {
        u32 cell = 0;
        for (const u32 tpsm : {kT8, kT4}) {
            for (const u32 cpsm : {kCt32, kCt16}) {
                for (int round = 0; round < 4; ++round) {
                    const u32 csa = tpsm == kT4 ? static_cast<u32>(random() % 32) : (round == 3 ? 16u : 0u);
                    const u32 csm = static_cast<u32>(round % 2);
                    random_texture(p, random, tpsm, 4, 4);
                    const u32 bytes = 256 * bits_per_pixel(cpsm) / 8;
                    if (csm == 0)
                        p.upload(kClutBlock, 1, cpsm, 0, 0, 16, 16, random_bytes(random, bytes));
                    else
                        p.upload(kClutBlock, 4, cpsm, 0, 3, 256, 1, random_bytes(random, bytes));
                    p.reg(kTexclut, u64{4} | u64{0} << 6 | u64{3} << 12);
                    p.reg(kTexa, u64(random() & 0xFF) | u64(random() & 0xFF) << 32 | u64(round % 2) << 15);
                    p.reg(kTex0_1, tex0(kTextureBlock, 1, tpsm, 4, 4, 1, 1, kClutBlock, cpsm, csm, csa, 1));
                    cell_sprite(p, cell % 4, cell / 4, 16);
                    ++cell;
                }
            }
        }
    });
}

TEST(GpuRaster, TextureFormats) {
    RASTER_START("1");
    std::mt19937 random(58);
    constexpr u32 kFormats[] = {kCt32, kCt24, kCt16, kCt16s, kT8, kT4, kT8h, kT4hl, kT4hh, kZ32, kZ24, kZ16, kZ16s};
    for (int aem = 0; aem < 2; ++aem) {
        scene("formats-aem" + std::to_string(aem), kCt32, -1, kExact, [&](Packets &p) {
            p.upload(kClutBlock, 1, kCt32, 0, 0, 16, 16, random_bytes(random, 1024));
            u32 cell = 0;
            for (const u32 psm : kFormats) {
                p.reg(kTexa, u64(random() & 0xFF) | u64{static_cast<u32>(aem)} << 15 | u64(random() & 0xFF) << 32);
                std::vector<u8> texels = random_bytes(random, 16 * 16 * bits_per_pixel(psm) / 8);
                for (size_t i = 0; i < texels.size(); i += 5) texels[i] = 0;  // zero colours, for AEM
                if (psm == kCt16 || psm == kCt16s || psm == kZ16 || psm == kZ16s)
                    for (size_t i = 0; i + 1 < texels.size(); i += 6) texels[i] = texels[i + 1] = 0;
                const u32 block = kTextureBlock + 64 * cell;
                p.upload(block, 1, psm, 0, 0, 16, 16, texels);
                p.reg(kTex0_1, tex0(block, 1, psm, 4, 4, 1, 1, kClutBlock, kCt32, 0, random() % 32, 1));
                cell_sprite(p, cell % 4, cell / 4, 16);
                ++cell;
            }
        });
    }
}

TEST(GpuRaster, CoordinatesFstAndStq) {
    RASTER_START("1");
    std::mt19937 random(59);
    scene("coordinates", kCt32, -1, kExact, [&](Packets &p) {
        random_texture(p, random, kCt32, 4, 4);
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 1));
        // STQ triangles with a constant Q of 0.5 and half-texel offsets.
        const float q = 0.5f;
        auto st = [&](float x, float y, float u, float v) { return V{.x = x, .y = y, .s = u / 16 * q, .t = v / 16 * q, .q = q}; };
        p.prim(kTrianglePrim | kTme, {st(0, 0, 0.5f, 0.5f), st(32, 0, 32.5f, 0.5f), st(0, 32, 0.5f, 32.5f)});
        p.prim(kTrianglePrim | kTme, {st(32, 0, 32.5f, 0.5f), st(32, 32, 32.5f, 32.5f), st(0, 32, 0.5f, 32.5f)});
        // An STQ sprite whose Q is 0 samples as if Q were 1.
        p.prim(kSpritePrim | kTme, {V{.x = 32, .y = 0, .s = 0.0f, .t = 0.0f, .q = 0.0f}, V{.x = 64, .y = 32, .s = 2.0f, .t = 2.0f, .q = 0.0f}});
        // FST: a mirrored sprite, and a zoomed one.
        p.prim(kSpritePrim | kTme | kFst, {V{.x = 16, .y = 48, .u = 0, .v = 0}, V{.x = 0, .y = 32, .u = 16, .v = 16}});
        p.prim(kSpritePrim | kTme | kFst, {V{.x = 16, .y = 32, .u = 2, .v = 3}, V{.x = 64, .y = 64, .u = 14, .v = 11}});
    });
}

TEST(GpuRaster, FilteringAndWrapModes) {
    RASTER_START("1");
    std::mt19937 random(60);
    for (const bool bilinear : {false, true}) {
        scene(std::string("wrap-") + (bilinear ? "bilinear" : "nearest"), kCt32, -1, bilinear ? kFiltered : kExact, [&](Packets &p) {
            random_texture(p, random, kCt32, 4, 4);
            p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 1));
            p.reg(kTex1_1, u64{bilinear} << 5 | u64{bilinear} << 6);
            for (u32 i = 0; i < 16; ++i) {
                const u32 wms = i % 4, wmt = i / 4;
                // Region clamp to 3..12; region repeat with mask 11 and fix 6 (5 and 2 in v), whose
                // bits overlap.
                const u32 minu = wms == 3 ? 11 : 3, maxu = wms == 3 ? 6 : 12, minv = wmt == 3 ? 5 : 3, maxv = wmt == 3 ? 2 : 12;
                p.reg(kClamp1, clamp_reg(wms, wmt, minu, maxu, minv, maxv));
                const float x = static_cast<float>(i % 4 * 16), y = static_cast<float>(i / 4 * 16);
                p.prim(kSpritePrim | kTme | kFst, {V{.x = x, .y = y, .u = -9.25f + 16, .v = -7.5f + 16},
                                                    V{.x = x + 16, .y = y + 16, .u = 29.75f + 16, .v = 27.0f + 16}});
            }
        });
    }
    // Negative texture coordinates through STQ, bilinear, all four wrap modes on one axis each.
    scene("wrap-stq-bilinear", kCt32, -1, kFiltered, [&](Packets &p) {
        random_texture(p, random, kCt32, 4, 4);
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 1));
        p.reg(kTex1_1, u64{1} << 5 | u64{1} << 6);
        for (u32 i = 0; i < 4; ++i) {
            p.reg(kClamp1, clamp_reg(i, 3 - i, 2, 13, 1, 6));
            const float x = static_cast<float>(i * 16);
            p.prim(kTrianglePrim | kTme, {V{.x = x, .y = 0, .s = -0.7f, .t = -0.4f}, V{.x = x + 16, .y = 0, .s = 1.6f, .t = -0.4f},
                                          V{.x = x, .y = 64, .s = -0.7f, .t = 2.3f}});
        }
    });
}

TEST(GpuRaster, Mipmaps) {
    RASTER_START("1");
    std::mt19937 random(61);
    scene("mipmaps", kCt32, -1, kFiltered, [&](Packets &p) {
        // Levels 0 to 3 of a 32 x 32 texture, each in its own blocks.
        const u32 blocks[4] = {kTextureBlock, kTextureBlock + 64, kTextureBlock + 96, kTextureBlock + 112};
        for (u32 level = 0; level < 4; ++level) random_texture(p, random, kCt32, 5 - level, 5 - level, blocks[level]);
        p.reg(kMiptbp1_1, u64{blocks[1]} | u64{1} << 14 | u64{blocks[2]} << 20 | u64{1} << 34 | u64{blocks[3]} << 40 | u64{1} << 54);
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 5, 5, 1, 1));
        u32 cell = 0;
        for (u32 mmin = 0; mmin < 6; ++mmin) {
            for (const bool lcm : {true, false}) {
                // K of 1.25 (LCM 1); or Q of 0.4 with K 0, so that the level is log2(2.5) = 1.32.
                const u32 k = lcm ? 20 : 0;
                const u64 tex1 = u64{lcm} | u64{3} << 2 | u64{mmin % 2} << 5 | u64{mmin} << 6 | u64{k} << 32;
                p.reg(kTex1_1, tex1);
                const float q = lcm ? 1.0f : 0.4f;
                const float x = static_cast<float>(cell % 4 * 16), y = static_cast<float>(cell / 4 * 16);
                p.prim(kSpritePrim | kTme, {V{.x = x, .y = y, .s = 0.1f * q, .t = 0.05f * q, .q = q},
                                            V{.x = x + 16, .y = y + 16, .s = 0.6f * q, .t = 0.55f * q, .q = q}});
                ++cell;
            }
        }
        // Level K of -1 (magnification), and a blend between levels 2 and 3.
        p.reg(kTex1_1, u64{1} | u64{3} << 2 | u64{1} << 5 | u64{5} << 6 | u64{0xFF0} << 32);
        p.prim(kSpritePrim | kTme | kFst, {V{.x = 32, .y = 48, .u = 0, .v = 0}, V{.x = 48, .y = 64, .u = 8, .v = 8}});
        p.reg(kTex1_1, u64{1} | u64{3} << 2 | u64{1} << 5 | u64{3} << 6 | u64{40} << 32);
        p.prim(kSpritePrim | kTme | kFst, {V{.x = 48, .y = 48, .u = 0, .v = 0}, V{.x = 64, .y = 64, .u = 32, .v = 32}});
    });
}

TEST(GpuRaster, BatchesOfManyShapesUseDecodedTextures) {
    RASTER_START("1");
    std::mt19937 random(62);
    const u64 decodes = g_dispatches[kDecodeKind];
    scene("many-shapes", kCt32, -1, kExact, [&](Packets &p) {
        random_texture(p, random, kT8, 4, 4);
        p.upload(kClutBlock, 1, kCt32, 0, 0, 16, 16, random_bytes(random, 1024));
        p.reg(kTex0_1, tex0(kTextureBlock, 1, kT8, 4, 4, 1, 0, kClutBlock, kCt32, 0, 0, 1));
        for (u32 i = 0; i < 100; ++i) {
            const float x = static_cast<float>(random() % 56), y = static_cast<float>(random() % 56);
            const u32 c = static_cast<u32>(random());
            if (i % 2)
                p.prim(kSpritePrim | kTme | kFst, {V{.x = x, .y = y, .rgba = c, .u = 1, .v = 2}, V{.x = x + 8, .y = y + 8, .rgba = c, .u = 9, .v = 10}});
            else
                p.prim(kTrianglePrim | kTme | kFst, {V{.x = x, .y = y, .rgba = c, .u = 0.5f, .v = 0.5f},
                                                     V{.x = x + 9, .y = y + 1, .rgba = c, .u = 9.5f, .v = 1.5f},
                                                     V{.x = x + 2, .y = y + 8, .rgba = c, .u = 2.5f, .v = 8.5f}});
        }
    });
    EXPECT_GT(g_dispatches[kDecodeKind], decodes) << "the batch did not read decoded textures";
}

// ---- Random meshes and the untextured scenes at every scale -----------------------------------

void random_meshes(std::mt19937 &random, Packets &p) {
    auto vertex = [&] {
        return V{.x = static_cast<float>(static_cast<int>(random() % (72 * 16)) - 4 * 16) / 16.0f,
                 .y = static_cast<float>(static_cast<int>(random() % (72 * 16)) - 4 * 16) / 16.0f,
                 .rgba = static_cast<u32>(random())};
    };
    for (int i = 0; i < 60; ++i) {
        const u64 kind = random() % 7;
        const u64 iip = random() % 2 ? kIip : 0;
        switch (kind) {
            case kPointPrim: p.prim(kind, {vertex()}); break;
            case kLinePrim: p.prim(kind | iip, {vertex(), vertex()}); break;
            case kSpritePrim: p.prim(kind, {vertex(), vertex()}); break;
            case kLineStripPrim: p.prim(kind | iip, {vertex(), vertex(), vertex(), vertex()}); break;
            default: p.prim(kind | iip, {vertex(), vertex(), vertex(), vertex(), vertex()}); break;
        }
    }
}

// Untextured scenes: random meshes of all four kinds, lines, and flat and Gouraud colour 200.
void untextured_scenes(const std::string &scale) {
    for (u32 seed = 0; seed < 4; ++seed) {
        std::mt19937 random(63 + seed);
        scene("meshes-" + scale + "-" + std::to_string(seed), seed % 2 ? kCt16 : kCt32, -1, kGouraud,
              [&](Packets &p) { random_meshes(random, p); });
    }
    scene("lines-" + scale, kCt32, -1, kExact, [&](Packets &p) {
        p.prim(kLinePrim, {V{.x = 0, .y = 0, .rgba = 0xFFFFFFFF}, V{.x = 4, .y = 2, .rgba = 0xFFFFFFFF}});
        p.prim(kLinePrim, {V{.x = 0, .y = 10, .rgba = 0xFF00FFFF}, V{.x = 10, .y = 13, .rgba = 0xFF00FFFF}});
        p.prim(kLinePrim, {V{.x = 20, .y = 20, .rgba = 0xFF00FF00}, V{.x = 20, .y = 20, .rgba = 0xFF00FF00}});
        p.prim(kLinePrim, {V{.x = 63, .y = 5, .rgba = 0xFFFF0000}, V{.x = 30.5f, .y = 60.25f, .rgba = 0xFFFF0000}});
    });
    scene("colour-200-" + scale, kCt32, -1, kExact, [&](Packets &p) {
        const u32 c = 0xC8C8C8C8;
        p.prim(kTrianglePrim, {V{.x = 0, .y = 0, .rgba = c}, V{.x = 64, .y = 1, .rgba = c}, V{.x = 3, .y = 64, .rgba = c}});
        p.prim(kTrianglePrim | kIip, {V{.x = 64, .y = 1, .rgba = c}, V{.x = 64, .y = 64, .rgba = c}, V{.x = 3, .y = 64, .rgba = c}});
    });
    // Equal vertex colours come out exactly, flat or Gouraud.
    u32 odd = 0;
    with_gpu_memory([&] {
        for (u32 y = 0; y < 64; ++y)
            for (u32 x = 0; x < 64; ++x) {
                const u32 v = read_pixel(kCt32, 0, 1, x, y);
                if (v != 0 && v != 0xC8C8C8C8u) ++odd;
            }
    });
    EXPECT_EQ(odd, 0u);
}

TEST(GpuRaster, UntexturedAtScale1) {
    RASTER_START("1");
    untextured_scenes("1");
}

// Above scale 1 the first sample of each pixel equals the scale-1 result.
TEST(GpuRaster, UntexturedAtScale2) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    untextured_scenes("2");
    depth_scenes("2");
    fog_scan_scissor_scenes("2");
}

TEST(GpuRaster, UntexturedAtScale3) {
    RASTER_START("3");
    ASSERT_EQ(g_scale, 3u);
    untextured_scenes("3");
    depth_scenes("3");
    fog_scan_scissor_scenes("3");
}

// ---- GPU-only rules: straight edges at scale 2, distant-texture supersampling -----------------

// Two textured rectangles (two triangles each, one depth) that meet at x = 56.5 and x = 57 leave no
// sample between them uncovered: their upright edges are tested at the pixel's position.
TEST(GpuRaster, StraightEdgesAtScale2) {
    RASTER_START("2");
    ASSERT_EQ(g_scale, 2u);
    clear_both();
    Packets p;
    base_registers(p, kCt32, -1);
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 16, 16, std::vector<u8>(16 * 16 * 4, 0x80));
    p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 0));
    auto rect = [&](float x0, float x1) {
        const u32 c = 0xFFFFFFFF;
        const V a{.x = x0, .y = 0, .rgba = c, .u = 0, .v = 0}, b{.x = x1, .y = 0, .rgba = c, .u = 16, .v = 0},
            d{.x = x0, .y = 64, .rgba = c, .u = 0, .v = 16}, e{.x = x1, .y = 64, .rgba = c, .u = 16, .v = 16};
        // Split from top left to bottom right. (Split the other way, the two samples of the seam's
        // column next to the top corner stay empty: the pixel's position lies across the diagonal.)
        p.prim(kTrianglePrim | kTme | kFst, {a, b, e});
        p.prim(kTrianglePrim | kTme | kFst, {a, e, d});
    };
    rect(0, 56.5f);
    rect(57, 64);
    p.send();
    std::vector<u32> words, clut;
    u32 scale = 0;
    ASSERT_TRUE(read_state(words, scale, clut));
    u32 empty = 0;
    // Word of pixel (x, y) of the frame: found through the host's swizzle by writing a marker.
    for (u32 y = 0; y < 64; ++y)
        for (u32 x = 0; x < 64; ++x) {
            std::memset(gs::memory(), 0, 16384);
            write_pixel(kCt32, kFrameBlock, 1, x, y, 1);
            const u32 *host = reinterpret_cast<const u32 *>(gs::memory());
            const u32 w = static_cast<u32>(std::find(host, host + 4096, 1u) - host);
            for (u32 k = 0; k < 4; ++k) empty += words[4 * w + k] == 0;
        }
    EXPECT_EQ(empty, 0u) << "samples left uncovered between the rectangles";
}

// With PS2_TEX_SS=1 a triangle whose texture footprint is 4.6 texels wide averages four reads per
// pixel across it; one 1.4 texels wide takes a single read (the tap count is rounded, not rounded
// up). Over a checkerboard of single texels the first shows mixed values, the second only pure ones.
TEST(GpuRaster, DistantTextureSupersampling) {
    RASTER_START("1", {"PS2_TEX_SS", "1"});
    clear_both();
    Packets p;
    base_registers(p, kCt32, -1);
    std::vector<u8> checker(16 * 16 * 4);
    for (u32 i = 0; i < 256; ++i) std::memset(&checker[4 * i], ((i % 16) + (i / 16)) % 2 ? 0xFF : 0, 4);
    p.upload(kTextureBlock, 1, kCt32, 0, 0, 16, 16, checker);
    p.reg(kTex0_1, tex0(kTextureBlock, 1, kCt32, 4, 4, 1, 1));
    auto quad = [&](float x0, float width) {
        const V a{.x = x0, .y = 0, .u = 0, .v = 0.5f}, b{.x = x0 + 16, .y = 0, .u = 16 * width, .v = 0.5f},
            d{.x = x0, .y = 16, .u = 0, .v = 16.5f}, e{.x = x0 + 16, .y = 16, .u = 16 * width, .v = 16.5f};
        p.prim(kTrianglePrim | kTme | kFst, {a, b, d});
        p.prim(kTrianglePrim | kTme | kFst, {b, e, d});
    };
    quad(0, 1.4f);
    quad(32, 4.6f);
    p.send();
    u32 mixed_narrow = 0, mixed_wide = 0;
    with_gpu_memory([&] {
        for (u32 y = 1; y < 15; ++y)
            for (u32 x = 1; x < 15; ++x) {
                const u32 narrow = read_pixel(kCt32, kFrameBlock, 1, x, y) & 0xFF;
                const u32 wide = read_pixel(kCt32, kFrameBlock, 1, 32 + x, y) & 0xFF;
                mixed_narrow += narrow != 0 && narrow != 0xFF;
                mixed_wide += wide != 0 && wide != 0xFF;
            }
    });
    EXPECT_EQ(mixed_narrow, 0u);
    EXPECT_GT(mixed_wide, 50u);
}

// ---- Dithering ---------------------------------------------------------------------------------

// With PS2_DITHER=1 the GPU dithers 16-bit frames by DIMX (the software rasteriser does not): each
// pixel is the flat colour plus its DIMX entry, clamped, then packed.
TEST(GpuRaster, Dithering) {
    RASTER_START("1", {"PS2_DITHER", "1"});
    clear_both();
    std::mt19937 random(64);
    u64 dimx = 0;
    for (u32 i = 0; i < 16; ++i) dimx |= u64(random() % 8) << (4 * i);
    dimx = (dimx & ~u64{0xF}) | 4;  // entry (0, 0) subtracts 4
    Packets p;
    base_registers(p, kCt16, -1);
    p.reg(kDimx, dimx).reg(kDthe, 1);
    const u32 colours[2] = {0x80020202, 0x80FCF87F};
    p.prim(kSpritePrim, {V{.x = 0, .y = 0, .rgba = colours[0]}, V{.x = 64, .y = 32, .rgba = colours[0]}});
    p.prim(kSpritePrim, {V{.x = 0, .y = 32, .rgba = colours[1]}, V{.x = 64, .y = 64, .rgba = colours[1]}});
    p.send();
    with_gpu_memory([&] {
        for (u32 y = 0; y < 64; ++y)
            for (u32 x = 0; x < 64; ++x) {
                const u32 c = colours[y / 32];
                int d = static_cast<int>((dimx >> (4 * ((y & 3) * 4 + (x & 3)))) & 7);
                if (d >= 4) d -= 8;
                u32 expected = (c >> 31) << 15;
                for (int ch = 0; ch < 3; ++ch)
                    expected |= static_cast<u32>(std::clamp(static_cast<int>((c >> (8 * ch)) & 0xFF) + d, 0, 255) >> 3) << (5 * ch);
                ASSERT_EQ(read_pixel(kCt16, 0, 1, x, y), expected) << x << "," << y;
            }
        EXPECT_EQ(read_pixel(kCt16, 0, 1, 0, 0), 0x8000u) << "colour 2 less 4 is 0, not negative";
    });
}

}  // namespace
}  // namespace raster_test
