// The software rasteriser's benchmark scenes, drawn through the GS register model: the demo's
// picture (the same register writes as the demo's GIF packets) and a 640 x 448 field of small
// textured, blended triangles.
#pragma once

#include <cstdint>

namespace bench {

// The demo's frame: a 160 x 120 CT32 picture at block 0, 192 pixels wide.
inline constexpr std::uint32_t kDemoWidth = 160;
inline constexpr std::uint32_t kDemoHeight = 120;
inline constexpr std::uint32_t kDemoBufferWidth = 3;
void demo_frame();

// One frame of `count` triangles (cleared first), placed by `seed`.
inline constexpr std::uint32_t kFieldWidth = 640;
inline constexpr std::uint32_t kFieldHeight = 448;
void triangle_field(std::uint32_t count, std::uint32_t seed);

}  // namespace bench
