// The rect program: lays an RGBA picture (the quick menu's) over the window at a rectangle; the
// viewport is that rectangle clipped to the window, and the pipeline blends by the picture's alpha.

struct Rect {
    x: u32,
    y: u32,
    width: u32,
    height: u32,
}

@group(0) @binding(0) var<storage, read> pixels: array<u32>;
@group(0) @binding(1) var<uniform> rect: Rect;

@vertex
fn vs(@builtin(vertex_index) i: u32) -> @builtin(position) vec4f {
    let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
    return vec4f(p * 2.0 - 1.0, 0.0, 1.0);
}

@fragment
fn fs(@builtin(position) position: vec4f) -> @location(0) vec4f {
    let x = min(u32(floor(max(position.x - f32(rect.x), 0.0))), rect.width - 1u);
    let y = min(u32(floor(max(position.y - f32(rect.y), 0.0))), rect.height - 1u);
    return unpack4x8unorm(pixels[y * rect.width + x]);
}
