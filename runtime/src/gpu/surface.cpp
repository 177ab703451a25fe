// The window's WebGPU surface and presentation: the surface made from the window's X11 handles and
// kept configured, and each picture converted by the display pass, blended with the previous field
// when interlaced, drawn letterboxed with the chosen look (the present passes ride in the frame's one
// submission), with the acquire failures, timing logs and hitch reports. GS thread only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "gpu/batch.hpp"
#include "gpu/device.hpp"
#include "gpu/present.hpp"
#include "hitch.hpp"
#include "options.hpp"
#include "os/os.hpp"
#include "wide.hpp"

namespace ps2::gs::gpu {

// Each picture goes through a fixed order: queued drawing is emitted, prepare_picture queues the
// conversion and writes the blit parameters, a screen texture is acquired, and one submission
// draws into it before it is presented. Two field slots alternate by the parity of g_field, so the
// slot not being written still holds the previous field for blending. attach_surface must succeed
// first, because the other entry points return early or skip their work while the surface is null.
// present_again redraws the last prepared picture by replacing just the output size and options.
WGPUSurface g_surface = nullptr;
WGPUTextureFormat g_surface_format = WGPUTextureFormat_Undefined;
u32 g_surface_width = 0, g_surface_height = 0;
WGPUPresentMode g_present_mode = WGPUPresentMode_Fifo;
std::vector<WGPUTextureFormat> g_surface_formats;
std::vector<WGPUPresentMode> g_surface_modes;
// Counts prepared pictures, and its lowest bit picks the slot to write. It advances even when no
// screen texture is obtained afterwards, because the conversion has been queued by then.
u64 g_field = 0;
// Set by the first prepared picture. Until then there is no field to blend with, and present_again
// has no parameters to reuse.
bool g_have_previous = false;
u32 g_last_width = 0, g_last_height = 0;
// Milliseconds that fake_turn sleeps when the faked status is 0.
u32 g_fake_stall_ms = 12000;

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

bool no_deinterlace() {
    static const bool set = os::has_env("PS2_NO_DEINTERLACE");
    return set;
}

// PS2_PRESENT_LOG: per-second averages of the four steps of a presentation.
struct PresentLog {
    // `print` asks for the averages. `measure` also covers hitch reporting, which needs the same
    // sums without the printed line; in that case the sums keep growing and present uses just
    // their differences.
    bool print = false;
    bool measure = false;
    Clock::time_point period_start = Clock::now();
    Clock::time_point last = Clock::now();
    double flush = 0, acquire = 0, submit = 0, present = 0;
    u32 pictures = 0;

    // Adds the time since the last stamp to `total`.
    void lap(double &total) {
        if (!measure) return;
        const Clock::time_point now = Clock::now();
        total += ms_between(last, now);
        last = now;
    }
    // Counts the picture before dividing, so the averages never divide by zero. The sums restart
    // once at least a second has passed, which makes the printed period slightly longer than one
    // second.
    void picture() {
        if (!print) return;
        ++pictures;
        const Clock::time_point now = Clock::now();
        const double seconds = ms_between(period_start, now) / 1000.0;
        if (seconds < 1.0) return;
        std::fprintf(stderr,
                     "[present] %u pictures in %.2f s; per picture: flush %.2f ms, acquire %.2f ms, submit %.2f ms, present "
                     "%.2f ms (%s)\n",
                     pictures, seconds, flush / pictures, acquire / pictures, submit / pictures, present / pictures,
                     present_mode_name(g_present_mode));
        period_start = now;
        flush = acquire = submit = present = 0;
        pictures = 0;
    }
};

// The chip's work of the three pictures before this one, for the hitch report.
HitchCounts g_hitch_before[3];
u32 g_slow_presents = 0;

// Publishes the four step times on each call, prints the breakdown when their sum exceeds the
// threshold, and then shifts the work history. The shift happens for fast pictures too, so a later
// slow one is printed with its true predecessors.
void hitch_report(const double (&times)[4]) {
    hitch::PictureTimes &t = hitch::picture_times();
    t.flush_ms = times[0];
    t.acquire_ms = times[1];
    t.submit_ms = times[2];
    t.present_ms = times[3];
    if (times[0] + times[1] + times[2] + times[3] > hitch::threshold_ms()) {
        std::fprintf(stderr,
                     "[hitch] hand-over of a picture took %.1f ms: flush %.1f, waiting for the next screen picture %.1f, "
                     "submit %.1f, present %.1f\n",
                     times[0] + times[1] + times[2] + times[3], times[0], times[1], times[2], times[3]);
        for (int i = 0; i < 4; ++i) {
            // Index 0 is the picture being handed over, and 1 to 3 are the history entries 0 to 2.
            const HitchCounts &h = i == 0 ? g_hitch_now : g_hitch_before[i - 1];
            std::string line = "[hitch]   given to the chip " + std::to_string(i) + " picture(s) ago: ";
            char piece[160];
            std::snprintf(piece, sizeof piece, "%u submits, %.2f MB of data;", static_cast<unsigned>(h.submits),
                          static_cast<double>(h.bytes) / (1 << 20));
            line += piece;
            for (int kind = 0; kind < kPipelineKinds; ++kind) {
                if (h.commands[kind] == 0) continue;
                std::snprintf(piece, sizeof piece, " %s %u cmds %llu groups;", kEntryPoints[kind],
                              static_cast<unsigned>(h.commands[kind]), static_cast<unsigned long long>(h.groups[kind]));
                line += piece;
            }
            std::fprintf(stderr, "%s\n", line.c_str());
        }
    }
    // Moves the oldest entry first; the other direction would copy the newest counts into every
    // slot. The current counts are then cleared to collect the next picture's work.
    g_hitch_before[2] = g_hitch_before[1];
    g_hitch_before[1] = g_hitch_before[0];
    g_hitch_before[0] = g_hitch_now;
    g_hitch_now = HitchCounts{};
}

bool success(u32 status) {
    return status == WGPUSurfaceGetCurrentTextureStatus_SuccessOptimal ||
           status == WGPUSurfaceGetCurrentTextureStatus_SuccessSuboptimal;
}

WGPUTextureView view_of(WGPUTexture texture) { return wgpu.TextureCreateView(texture, nullptr); }

}  // namespace

// Expects two numbers such as "6:60", status then period. Null text or fewer than two numbers
// gives the default-constructed value.
FakeStatus parse_fake_status(const char *text) {
    FakeStatus fake;
    unsigned status = 0, period = 0;
    if (text != nullptr && std::sscanf(text, "%u:%u", &status, &period) == 2) {
        fake.status = status;
        fake.period = period;
    }
    return fake;
}

// True means the caller should really acquire. With a period of 60, the turns whose count is a
// multiple of 60 are faked. Testing for period 0 first also prevents a modulo by zero.
bool fake_turn(FakeStatus &fake, u32 &status) {
    if (fake.period == 0 || ++fake.count % fake.period != 0) return true;
    if (fake.status == 0) {
        // Status 0 imitates a slow acquisition instead of a failed one: the thread sleeps, then
        // the real call follows.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_fake_stall_ms));
        return true;
    }
    status = fake.status;
    return false;
}

bool has_surface() { return g_surface != nullptr; }

void configure_surface() {
    if (g_surface == nullptr) return;
    WGPUSurfaceConfiguration config{};
    config.device = g_device;
    config.format = g_surface_format;
    config.usage = WGPUTextureUsage_RenderAttachment;
    // A window can report a zero width or height, while WebGPU requires a configured surface to be
    // at least 1 x 1.
    config.width = std::max<u32>(g_surface_width, 1);
    config.height = std::max<u32>(g_surface_height, 1);
    config.alphaMode = WGPUCompositeAlphaMode_Auto;
    config.presentMode = g_present_mode;
    wgpu.SurfaceConfigure(g_surface, &config);
}

bool attach_surface(const SurfaceTarget &target) {
    // Only X11 windows are handed over; other window systems are shown through SDL.
    if (g_mode != kGpuOnly || g_device == nullptr || target.kind != kWindowX11) return false;
    WGPUSurfaceSourceXlibWindow source{};
    source.chain.sType = WGPUSType_SurfaceSourceXlibWindow;
    source.display = target.instance;
    source.window = target.window_number;
    WGPUSurfaceDescriptor desc{};
    desc.nextInChain = &source.chain;
    g_surface = wgpu.InstanceCreateSurface(g_instance, &desc);
    if (g_surface == nullptr) return false;

    WGPUSurfaceCapabilities caps{};
    const bool got = wgpu.SurfaceGetCapabilities(g_surface, g_adapter, &caps) == WGPUStatus_Success;
    if (!got || caps.formatCount == 0) {
        // The capability arrays belong to the library and are filled only on success, so this path
        // frees them only if the query worked but offered no format.
        if (got) wgpu.SurfaceCapabilitiesFreeMembers(caps);
        wgpu.SurfaceRelease(g_surface);
        g_surface = nullptr;
        return false;
    }
    // Copied because the arrays are freed further down, while the lists outlive this call.
    g_surface_formats.assign(caps.formats, caps.formats + caps.formatCount);
    g_surface_modes.assign(caps.presentModes, caps.presentModes + caps.presentModeCount);
    // The first offered format is the fallback. The loop prefers the first plain 8-bit one, so a
    // list of BGRA8UnormSrgb, BGRA8Unorm yields the second, which stores shader values without an
    // extra sRGB encoding.
    g_surface_format = caps.formats[0];
    for (const WGPUTextureFormat f : g_surface_formats)
        if (f == WGPUTextureFormat_RGBA8Unorm || f == WGPUTextureFormat_BGRA8Unorm) {
            g_surface_format = f;
            break;
        }
    g_present_mode = choose_present_mode(g_surface_modes, os::env("PS2_PRESENT_MODE"));
    note_frame_latency(std::getenv("PS2_FRAME_LATENCY"));
    std::string offered;
    for (const WGPUPresentMode m : g_surface_modes) offered += (offered.empty() ? "" : ", ") + std::string(present_mode_name(m));
    std::fprintf(stderr, "[gpu] presenting with %s (the surface offers %s), frame latency default\n",
                 present_mode_name(g_present_mode), offered.c_str());
    wgpu.SurfaceCapabilitiesFreeMembers(caps);

    g_surface_width = target.width;
    g_surface_height = target.height;
    configure_surface();
    // The present programs are built for one target format, so this has to follow the format
    // choice.
    return make_present_programs(g_surface_format);
}

void resize_surface(u32 width, u32 height) {
    if (g_surface == nullptr || (width == g_surface_width && height == g_surface_height)) return;
    g_surface_width = width;
    g_surface_height = height;
    configure_surface();
}

void prepare_picture(const DisplaySource &shown) {
    // A picture larger than a slot would spill into the next one.
    const DisplaySource source = clip_to_area(shown, u64{1} << 19);
    // The clipped source is what is remembered; true_color_copy compares its base with the copy's
    // target to recognise the displayed buffer.
    g_last_shown = source;
    g_last_shown_valid = true;
    const bool odd = (g_field & 1) != 0;
    BlitParams p{};
    // With g_field at 4 the picture goes to the first slot and the second is the previous field;
    // at 5 the roles swap.
    p.current = g_copy_words + (odd ? g_field_words : 0);
    p.previous = g_copy_words + (odd ? 0 : g_field_words);
    // A 32-bit picture copied into the shown 16-bit buffer is shown from its own slot.
    const bool true_colour = true_color_shows(source);
    if (true_colour) p.current = true_color_slot_word();
    // Blending needs an interlaced source and a previous field of exactly the same size, since
    // otherwise the rows of the two slots would not correspond. A true-colour picture is not
    // blended.
    p.blend = !true_colour && source.field_mode && g_have_previous && g_last_width == source.width && g_last_height == source.height &&
                      !no_deinterlace()
                  ? 1
                  : 0;
    // The true-colour slot was filled when the copy was made, so the display pass would be wasted
    // work there.
    if (!true_colour) push_display(source, p.current, display_params(source, p.current));
    // Sizes in the slot count samples: a 640-wide source at scale 2 is 1280 wide.
    p.width = source.width * g_scale;
    p.height = source.height * g_scale;
    const Letterbox box = letterbox(static_cast<float>(g_surface_width), static_cast<float>(g_surface_height), widescreen_now());
    p.out_width = box.out_width;
    p.out_height = box.out_height;
    p.options = video_options();
    write_blit_params(p);
    ++g_field;
    g_have_previous = true;
    g_last_width = source.width;
    g_last_height = source.height;
}

// False only means that there is no surface. A failed acquisition still returns true, because the
// frame's work was submitted.
bool present(const DisplaySource &source) {
    if (g_surface == nullptr) return false;
    static PresentLog log = [] {
        PresentLog l;
        l.print = os::has_env("PS2_PRESENT_LOG");
        l.measure = l.print || hitch::on();
        return l;
    }();
    static FakeStatus fake = parse_fake_status(std::getenv("PS2_PRESENT_FAKE"));
    // The sums run across pictures, so this picture's share is found by subtracting these starting
    // values.
    const double before[4] = {log.flush, log.acquire, log.submit, log.present};
    if (log.measure) log.last = Clock::now();

    // Pending transfer pixels must be queued before the batch is emitted, and both must precede
    // the display pass, or the picture would be converted from memory lacking the latest drawing.
    image_handover();
    emit_all();
    log.lap(log.flush);
    prepare_picture(source);
    log.lap(log.flush);

    hitch::set_present_stage("waiting for the next screen picture (wgpuSurfaceGetCurrentTexture)");
    // Timed apart from the log because note_acquire needs the duration even when nothing is being
    // measured.
    const Clock::time_point acquire_start = Clock::now();
    WGPUSurfaceTexture current{};
    u32 faked = 0;
    if (fake_turn(fake, faked))
        wgpu.SurfaceGetCurrentTexture(g_surface, &current);
    else
        current.status = static_cast<WGPUSurfaceGetCurrentTextureStatus>(faked);
    hitch::set_present_stage(nullptr);
    const double acquire_ms = ms_between(acquire_start, Clock::now());
    log.lap(log.acquire);
    const bool reconfigure = note_acquire(current.status, acquire_ms);

    if (success(current.status) && current.texture != nullptr) {
        const Clock::time_point submit_start = Clock::now();
        WGPUTextureView view = view_of(current.texture);
        hitch::set_present_stage("submitting the picture (submit)");
        submit(view);
        if (g_fsr) fsr_dump();
        log.lap(log.submit);
        hitch::set_present_stage("presenting the picture (wgpuSurfacePresent)");
        wgpu.SurfacePresent(g_surface);
        hitch::set_present_stage(nullptr);
        log.lap(log.present);
        const double took = ms_between(submit_start, Clock::now());
        if (took > 500) {
            ++g_slow_presents;
            // Reports the first 20 slow pictures, then those numbered 100, 200 and so on, to keep
            // a persistently slow system from flooding the log.
            if (g_slow_presents <= 20 || g_slow_presents % 100 == 0)
                std::fprintf(stderr, "[present] submitting and presenting a picture took %.0f ms (slow %u)\n", took,
                             g_slow_presents);
        }
        wgpu.TextureViewRelease(view);
        wgpu.TextureRelease(current.texture);
        if (hitch::on()) {
            // Must come before log.picture(), which may reset the sums to zero and spoil the
            // differences.
            const double times[4] = {log.flush - before[0], log.acquire - before[1], log.submit - before[2],
                                     log.present - before[3]};
            hitch_report(times);
        }
        log.picture();
    } else {
        if (current.texture != nullptr) wgpu.TextureRelease(current.texture);
        // Without a view there is nothing to draw on screen, but the recorded work still changes
        // the emulated memory and has to be submitted. Reconfiguring follows it.
        submit(nullptr);
        if (reconfigure) configure_surface();
    }
    return true;
}

bool present_again() {
    if (g_surface == nullptr || !g_have_previous) return false;
    const Letterbox box = letterbox(static_cast<float>(g_surface_width), static_cast<float>(g_surface_height), widescreen_now());
    const u32 tail[3] = {box.out_width, box.out_height, video_options()};
    // Overwrites three words from byte 20 on, leaving the first five as prepare_picture wrote
    // them. A resized window or changed option thus takes effect without converting the picture
    // again.
    wgpu.QueueWriteBuffer(g_queue, g_blit_params, 20, tail, sizeof tail);
    WGPUSurfaceTexture current{};
    wgpu.SurfaceGetCurrentTexture(g_surface, &current);
    if (success(current.status) && current.texture != nullptr) {
        WGPUTextureView view = view_of(current.texture);
        submit(view);
        wgpu.SurfacePresent(g_surface);
        wgpu.TextureViewRelease(view);
        wgpu.TextureRelease(current.texture);
        return true;
    }
    if (current.texture != nullptr) wgpu.TextureRelease(current.texture);
    // Reconfiguring here gives the next call a usable surface; this call still reports failure.
    if (current.status == WGPUSurfaceGetCurrentTextureStatus_Outdated ||
        current.status == WGPUSurfaceGetCurrentTextureStatus_Lost)
        configure_surface();
    return false;
}

}  // namespace ps2::gs::gpu
