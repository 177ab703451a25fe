// FSR 1, pass 2: robust contrast-adaptive sharpening (RCAS) of the EASU picture, drawn onto the
// window in the letterboxed viewport. The sharpness is fixed at 0.2 stops; no noise detection.

struct Blit {
    width: u32,
    height: u32,
    current: u32,
    previous: u32,
    blend: u32,
    out_width: u32,
    out_height: u32,
    options: u32,
}

@group(0) @binding(0) var source: texture_2d<f32>;
@group(0) @binding(1) var<uniform> blit: Blit;

struct VertexOut {
    @builtin(position) position: vec4f,
    @location(0) uv: vec2f,
}

@vertex
fn vs(@builtin(vertex_index) i: u32) -> VertexOut {
    let p = vec2f(f32((i << 1u) & 2u), f32(i & 2u));
    var result: VertexOut;
    result.position = vec4f(p * 2.0 - 1.0, 0.0, 1.0);
    result.uv = vec2f(p.x, 1.0 - p.y);
    return result;
}

fn load(q: vec2i, size: vec2i) -> vec3f {
    return textureLoad(source, clamp(q, vec2i(0), size - 1), 0).rgb;
}

@fragment
fn fs(v: VertexOut) -> @location(0) vec4f {
    let size = vec2i(textureDimensions(source));
    let q = min(vec2i(floor(v.uv * vec2f(size))), size - 1);
    let b = load(q + vec2i(0, -1), size);
    let d = load(q + vec2i(-1, 0), size);
    let e = load(q, size);
    let f = load(q + vec2i(1, 0), size);
    let h = load(q + vec2i(0, 1), size);
    let mn4 = min(min(b, d), min(f, h));
    let mx4 = max(max(b, d), max(f, h));
    let hit_min = min(mn4, e) / max(4.0 * mx4, vec3f(1e-5));
    let hit_max = (1.0 - max(mx4, e)) / min(4.0 * min(mn4, e) - 4.0, vec3f(-1e-5));
    let lobe_rgb = max(-hit_min, hit_max);
    let lobe = max(-(0.25 - 1.0 / 16.0), min(max(lobe_rgb.r, max(lobe_rgb.g, lobe_rgb.b)), 0.0)) * exp2(-0.2);
    let result = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
    return vec4f(clamp(result, vec3f(0.0), vec3f(1.0)), 1.0);
}
