// The picture program: draws the displayed console picture (words that the display kernel wrote
// into the scratch buffer) onto the window with the chosen look, the deinterlace blend, and the
// first FSR pass (EASU). One triangle covers the viewport; uv runs from (0, 0) at its top left to
// (1, 1) at its bottom right.

struct Blit {
    width: u32,       // the stored picture, in its own pixels
    height: u32,
    current: u32,     // word offsets of this picture and the one before
    previous: u32,
    blend: u32,       // non-zero: average both (two fields shown together)
    out_width: u32,   // the letterboxed size on the window
    out_height: u32,
    options: u32,     // bit 0 smoothed edges, bit 1 soft, bit 2 sharp
}

@group(0) @binding(0) var<storage, read> pictures: array<u32>;
@group(0) @binding(1) var<uniform> blit: Blit;

const SHARPNESS: f32 = 0.14;
const EDGE_SLANT: f32 = 0.04;
const EDGE_REACH: f32 = 6.0;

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

fn picture_size() -> vec2f { return vec2f(f32(blit.width), f32(blit.height)); }
fn out_size() -> vec2f { return vec2f(f32(blit.out_width), f32(blit.out_height)); }

fn texel(base: u32, x: i32, y: i32) -> vec4f {
    let cx = u32(clamp(x, 0, i32(blit.width) - 1));
    let cy = u32(clamp(y, 0, i32(blit.height) - 1));
    return unpack4x8unorm(pictures[base + cy * blit.width + cx]);
}

fn scene_texel(x: i32, y: i32) -> vec4f {
    let c = texel(blit.current, x, y);
    if (blit.blend != 0u) {
        return 0.5 * (c + texel(blit.previous, x, y));
    }
    return c;
}

// One picture at uv: bilinear, with crisp squares unless the soft or sharp bit is set.
fn sample(base: u32, uv: vec2f) -> vec4f {
    let size = picture_size();
    let t = uv * size;
    var p: vec2f;
    if ((blit.options & 6u) != 0u) {
        p = t - 0.5;
    } else {
        let scale = max(floor(out_size() / size), vec2f(1.0));
        let d = fract(t) - 0.5;
        let region = 0.5 - 0.5 / scale;
        p = floor(t) + (d - clamp(d, -region, region)) * scale;
    }
    let o = floor(p);
    let f = p - o;
    let x = i32(o.x);
    let y = i32(o.y);
    let top = mix(texel(base, x, y), texel(base, x + 1, y), f.x);
    let bottom = mix(texel(base, x, y + 1), texel(base, x + 1, y + 1), f.x);
    return mix(top, bottom, f.y);
}

fn scene(uv: vec2f) -> vec4f {
    let c = sample(blit.current, uv);
    if (blit.blend != 0u) {
        return 0.5 * (c + sample(blit.previous, uv));
    }
    return c;
}

// ---- The sharp look: Catmull-Rom cubic plus contrast-adaptive sharpening ----

// The 4 x 4 block around the sample, read once (row, column from -1 to 2).
var<private> t00: vec4f; var<private> t01: vec4f; var<private> t02: vec4f; var<private> t03: vec4f;
var<private> t10: vec4f; var<private> t11: vec4f; var<private> t12: vec4f; var<private> t13: vec4f;
var<private> t20: vec4f; var<private> t21: vec4f; var<private> t22: vec4f; var<private> t23: vec4f;
var<private> t30: vec4f; var<private> t31: vec4f; var<private> t32: vec4f; var<private> t33: vec4f;

fn catmull_rom(f: f32) -> vec4f {
    let f2 = f * f;
    let f3 = f2 * f;
    return vec4f(-0.5 * f3 + f2 - 0.5 * f, 1.5 * f3 - 2.5 * f2 + 1.0, -1.5 * f3 + 2.0 * f2 + 0.5 * f,
                 0.5 * f3 - 0.5 * f2);
}

fn bilinear_weights(u: f32) -> vec4f {
    let b = floor(u);
    let t = u - b;
    if (b < 0.0) {
        return vec4f(1.0 - t, t, 0.0, 0.0);
    }
    if (b < 1.0) {
        return vec4f(0.0, 1.0 - t, t, 0.0);
    }
    return vec4f(0.0, 0.0, 1.0 - t, t);
}

fn weigh_row(w: vec4f, a: vec4f, b: vec4f, c: vec4f, d: vec4f) -> vec4f {
    return w.x * a + w.y * b + w.z * c + w.w * d;
}

fn weigh_block(wx: vec4f, wy: vec4f) -> vec4f {
    return wy.x * weigh_row(wx, t00, t01, t02, t03) + wy.y * weigh_row(wx, t10, t11, t12, t13) +
           wy.z * weigh_row(wx, t20, t21, t22, t23) + wy.w * weigh_row(wx, t30, t31, t32, t33);
}

fn sharp_scene(uv: vec2f) -> vec4f {
    let size = picture_size();
    let p = uv * size - 0.5;
    let o = floor(p);
    let f = p - o;
    let x = i32(o.x);
    let y = i32(o.y);
    t00 = scene_texel(x - 1, y - 1); t01 = scene_texel(x, y - 1); t02 = scene_texel(x + 1, y - 1); t03 = scene_texel(x + 2, y - 1);
    t10 = scene_texel(x - 1, y);     t11 = scene_texel(x, y);     t12 = scene_texel(x + 1, y);     t13 = scene_texel(x + 2, y);
    t20 = scene_texel(x - 1, y + 1); t21 = scene_texel(x, y + 1); t22 = scene_texel(x + 1, y + 1); t23 = scene_texel(x + 2, y + 1);
    t30 = scene_texel(x - 1, y + 2); t31 = scene_texel(x, y + 2); t32 = scene_texel(x + 1, y + 2); t33 = scene_texel(x + 2, y + 2);
    let d = clamp(size / out_size(), vec2f(0.0), vec2f(0.99));
    let c = weigh_block(catmull_rom(f.x), catmull_rom(f.y));
    let bx = bilinear_weights(f.x);
    let by = bilinear_weights(f.y);
    let n = weigh_block(bx, bilinear_weights(f.y - d.y));
    let s = weigh_block(bx, bilinear_weights(f.y + d.y));
    let w = weigh_block(bilinear_weights(f.x - d.x), by);
    let e = weigh_block(bilinear_weights(f.x + d.x), by);
    let mn = min(min(min(n, s), min(w, e)), c);
    let mx = max(max(max(n, s), max(w, e)), c);
    let amp = sqrt(clamp(min(mn, 1.0 - mx) / max(mx, vec4f(0.0001)), vec4f(0.0), vec4f(1.0)));
    let k = -amp * SHARPNESS;
    return (c + (n + s + w + e) * k) / (1.0 + 4.0 * k);
}

// ---- Smoothed edges: a fast approximate anti-aliasing on the source pixels ----

fn luma(c: vec4f) -> f32 { return 0.299 * c.r + 0.587 * c.g + 0.114 * c.b; }

fn edge_aa(uv: vec2f, center: vec4f) -> vec4f {
    let size = picture_size();
    let c = vec2i(floor(uv * size));
    let nw = luma(scene_texel(c.x - 1, c.y - 1));
    let ne = luma(scene_texel(c.x + 1, c.y - 1));
    let sw = luma(scene_texel(c.x - 1, c.y + 1));
    let se = luma(scene_texel(c.x + 1, c.y + 1));
    let m = luma(scene_texel(c.x, c.y));
    let low = min(m, min(min(nw, ne), min(sw, se)));
    let high = max(m, max(max(nw, ne), max(sw, se)));
    if (high - low < max(0.0312, high * 0.125)) {
        return center;
    }
    var direction = vec2f(-((nw + ne) - (sw + se)), (nw + sw) - (ne + se));
    let reduce = max((nw + ne + sw + se) * 0.03125, 0.0078125);
    let smaller = min(abs(direction.x), abs(direction.y));
    if (smaller < max(max(abs(direction.x), abs(direction.y)) * EDGE_SLANT, reduce)) {
        return center;
    }
    direction = clamp(direction / (smaller + reduce), vec2f(-EDGE_REACH), vec2f(EDGE_REACH)) / size;
    let plain = scene(uv);
    let a = 0.5 * (scene(uv - direction / 6.0) + scene(uv + direction / 6.0));
    let b = a * 0.5 + 0.25 * (scene(uv - direction * 0.5) + scene(uv + direction * 0.5));
    let lb = luma(b);
    var chosen = b;
    if (lb < low || lb > high) {
        chosen = a;
    }
    return center + (chosen - plain);
}

@fragment
fn fs(v: VertexOut) -> @location(0) vec4f {
    var c: vec4f;
    if ((blit.options & 4u) != 0u) {
        c = sharp_scene(v.uv);
    } else {
        c = scene(v.uv);
    }
    if ((blit.options & 1u) != 0u) {
        c = edge_aa(v.uv, c);
    }
    return vec4f(clamp(c.rgb, vec3f(0.0), vec3f(1.0)), 1.0);
}

// ---- FSR 1, pass 1: edge-adaptive spatial upsampling (EASU), into a texture of the output size ----

fn easu_luma(c: vec4f) -> f32 { return 0.5 * c.b + 0.5 * c.r + c.g; }

fn easu_set(w: f32, la: f32, lb: f32, lc: f32, ld: f32, le: f32, dir: ptr<function, vec2f>, len: ptr<function, f32>) {
    let dc = ld - lc;
    let cb = lc - lb;
    var len_x = 1.0 / max(max(abs(dc), abs(cb)), 1e-8);
    let dir_x = ld - lb;
    (*dir).x += dir_x * w;
    len_x = clamp(abs(dir_x) * len_x, 0.0, 1.0);
    len_x *= len_x;
    *len += len_x * w;
    let ec = le - lc;
    let ca = lc - la;
    var len_y = 1.0 / max(max(abs(ec), abs(ca)), 1e-8);
    let dir_y = le - la;
    (*dir).y += dir_y * w;
    len_y = clamp(abs(dir_y) * len_y, 0.0, 1.0);
    len_y *= len_y;
    *len += len_y * w;
}

fn easu_tap(off: vec2f, dir: vec2f, len: vec2f, lob: f32, clp: f32, c: vec4f, color: ptr<function, vec3f>,
            weight: ptr<function, f32>) {
    var v = vec2f(off.x * dir.x + off.y * dir.y, off.x * -dir.y + off.y * dir.x);
    v *= len;
    let d2 = min(v.x * v.x + v.y * v.y, clp);
    var wb = 0.4 * d2 - 1.0;
    var wa = lob * d2 - 1.0;
    wb *= wb;
    wa *= wa;
    wb = 1.5625 * wb - 0.5625;
    let w = wb * wa;
    *color += c.rgb * w;
    *weight += w;
}

@fragment
fn fs_easu(@builtin(position) position: vec4f) -> @location(0) vec4f {
    let size = picture_size();
    let target_size = out_size();
    if (target_size.x < size.x || target_size.y < size.y) {
        return vec4f(clamp(scene(position.xy / target_size).rgb, vec3f(0.0), vec3f(1.0)), 1.0);
    }
    var pp = position.xy * size / target_size - 0.5;
    let fp = floor(pp);
    pp -= fp;
    let x = i32(fp.x);
    let y = i32(fp.y);
    let b = scene_texel(x, y - 1);
    let c = scene_texel(x + 1, y - 1);
    let e = scene_texel(x - 1, y);
    let f = scene_texel(x, y);
    let g = scene_texel(x + 1, y);
    let h = scene_texel(x + 2, y);
    let i = scene_texel(x - 1, y + 1);
    let j = scene_texel(x, y + 1);
    let k = scene_texel(x + 1, y + 1);
    let l = scene_texel(x + 2, y + 1);
    let n = scene_texel(x, y + 2);
    let o = scene_texel(x + 1, y + 2);
    let bl = easu_luma(b);
    let cl = easu_luma(c);
    let el = easu_luma(e);
    let fl = easu_luma(f);
    let gl = easu_luma(g);
    let hl = easu_luma(h);
    let il = easu_luma(i);
    let jl = easu_luma(j);
    let kl = easu_luma(k);
    let ll = easu_luma(l);
    let nl = easu_luma(n);
    let ol = easu_luma(o);
    var dir = vec2f(0.0);
    var len = 0.0;
    easu_set((1.0 - pp.x) * (1.0 - pp.y), bl, el, fl, gl, jl, &dir, &len);
    easu_set(pp.x * (1.0 - pp.y), cl, fl, gl, hl, kl, &dir, &len);
    easu_set((1.0 - pp.x) * pp.y, fl, il, jl, kl, nl, &dir, &len);
    easu_set(pp.x * pp.y, gl, jl, kl, ll, ol, &dir, &len);
    let dir2 = dir * dir;
    var dir_r = dir2.x + dir2.y;
    let zero = dir_r < 1.0 / 32768.0;
    dir_r = inverseSqrt(max(dir_r, 1e-30));
    if (zero) {
        dir_r = 1.0;
        dir.x = 1.0;
    }
    dir *= dir_r;
    len = len * 0.5;
    len *= len;
    let stretch = (dir.x * dir.x + dir.y * dir.y) / max(max(abs(dir.x), abs(dir.y)), 1e-8);
    let len2 = vec2f(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
    let lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
    let clp = 1.0 / lob;
    var color = vec3f(0.0);
    var weight = 0.0;
    easu_tap(vec2f(0.0, -1.0) - pp, dir, len2, lob, clp, b, &color, &weight);
    easu_tap(vec2f(1.0, -1.0) - pp, dir, len2, lob, clp, c, &color, &weight);
    easu_tap(vec2f(-1.0, 1.0) - pp, dir, len2, lob, clp, i, &color, &weight);
    easu_tap(vec2f(0.0, 1.0) - pp, dir, len2, lob, clp, j, &color, &weight);
    easu_tap(vec2f(0.0, 0.0) - pp, dir, len2, lob, clp, f, &color, &weight);
    easu_tap(vec2f(-1.0, 0.0) - pp, dir, len2, lob, clp, e, &color, &weight);
    easu_tap(vec2f(1.0, 1.0) - pp, dir, len2, lob, clp, k, &color, &weight);
    easu_tap(vec2f(2.0, 1.0) - pp, dir, len2, lob, clp, l, &color, &weight);
    easu_tap(vec2f(2.0, 0.0) - pp, dir, len2, lob, clp, h, &color, &weight);
    easu_tap(vec2f(1.0, 0.0) - pp, dir, len2, lob, clp, g, &color, &weight);
    easu_tap(vec2f(1.0, 2.0) - pp, dir, len2, lob, clp, o, &color, &weight);
    easu_tap(vec2f(0.0, 2.0) - pp, dir, len2, lob, clp, n, &color, &weight);
    let lo = min(min(f.rgb, g.rgb), min(j.rgb, k.rgb));
    let hi = max(max(f.rgb, g.rgb), max(j.rgb, k.rgb));
    let pix = clamp(color / weight, lo, hi);
    return vec4f(clamp(pix, vec3f(0.0), vec3f(1.0)), 1.0);
}
