// The GPU bench (PS2_GPU_BENCH): captures the compute work of one frame with the GS memory before
// it, replays it in variants and times each, then replays it whole once more from the saved memory
// and prints a hash of the memory it leaves. GS thread only.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "gpu/batch.hpp"
#include "os/os.hpp"
#include "vblank.hpp"

namespace ps2::gs::gpu {

std::vector<BenchRecord> g_bench_info;
bool g_bench_capturing = false;
std::vector<CapturedPass> g_bench_passes;
// Parallel to g_bench_passes: the outer index is the pass, the inner one the command. report()
// rebuilds it, and bench_time treats an index beyond either size as not marked.
std::vector<std::vector<bool>> g_bench_glow;
// Calls of bench_step counted while the bench is on and has not yet run; counting stops once the
// capture is reported.
u64 g_vblanks = 0;

namespace {

double steady_ms() { return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Set when the capture ends, even if it caught nothing, so a run makes at most one capture.
bool g_bench_done = false;
// GS memory as it was before the captured frame. start_capture creates it, the replays copy from
// it, and bench_step releases it after the report.
WGPUBuffer g_bench_saved = nullptr;

// Both sides grow with the scale, so scale 2 gives 16 MiB. The u64 operand comes first to keep the
// whole product in 64 bits; at scale 32 it reaches 4 GiB, which 32 bits cannot hold.
u64 memory_bytes() { return u64{0x400000} * g_scale * g_scale; }

struct Variant {
    // Bit k leaves out the commands of PipelineKind k. 0x1FF drops all nine kinds; 0x1DF lacks bit
    // 5 and so keeps just the raster commands; 0x1F6 lacks bits 0 and 3 and keeps uploads and CLUT
    // loads.
    const char *name;
    unsigned skip;
    int filter;
};
// The masks are written against the numeric values of PipelineKind, so renumbering or adding a
// kind means revising them. Each variant is timed with the memory restore included, and "restore
// only" gives that share, to be subtracted from the others.
constexpr Variant kVariants[] = {
    {"restore only", 0x1FF, 0},
    {"everything", 0, 0},
    {"without raster", 0x020, 0},
    {"without decode", 0x100, 0},
    {"without snapshot", 0x080, 0},
    {"without decode and snapshot", 0x180, 0},
    {"without raster and snapshot", 0x0A0, 0},
    {"raster only", 0x1DF, 0},
    {"snapshot only", 0x17F, 0},
    {"decode only", 0x0FF, 0},
    {"upload and clut only", 0x1F6, 0},
    {"upload only", 0x1FE, 0},
    {"clut only", 0x1F7, 0},
    {"copy and display only", 0x1E9, 0},
    {"raster, big runs only (over 8 tiles)", 0x1DF, 1},
    {"raster, small runs only (8 tiles or fewer)", 0x1DF, 2},
    {"everything but the sprite-only runs", 0, 3},
    {"everything but the sprite-only runs, raster only", 0x1DF, 3},
    {"raster, sprite-only runs (glow) only", 0x1DF, 4},
};

}  // namespace

double (*g_bench_clock)() = steady_ms;

// The caller owns the result and hands it to bench_release. The minimum sizes keep both buffers
// non-empty, since a pass may have no parameters or no data and a zero-sized buffer cannot be
// bound.
BenchBuffers bench_buffers(const std::vector<u32> &params, const std::vector<u32> &data) {
    BenchBuffers b;
    const u64 param_bytes = std::max<u64>(kParamBytes, 4 * params.size()), data_bytes = std::max<u64>(16, 4 * data.size());
    b.params = make_buffer(param_bytes, WGPUBufferUsage_Uniform | WGPUBufferUsage_CopyDst);
    b.data = make_buffer(data_bytes, WGPUBufferUsage_Storage | WGPUBufferUsage_CopyDst);
    if (!params.empty()) wgpu.QueueWriteBuffer(g_queue, b.params, 0, params.data(), 4 * params.size());
    if (!data.empty()) wgpu.QueueWriteBuffer(g_queue, b.data, 0, data.data(), 4 * data.size());
    b.group = make_bind_group(b.params, b.data);
    return b;
}

void bench_release(BenchBuffers &b) {
    if (b.group != nullptr) wgpu.BindGroupRelease(b.group);
    if (b.params != nullptr) wgpu.BufferRelease(b.params);
    if (b.data != nullptr) wgpu.BufferRelease(b.data);
    // Nulling the handles makes a second release of the same object do nothing.
    b = BenchBuffers{};
}

namespace {

// One bind group serves a whole captured pass; the dynamic offset selects the command's own
// record, so record 3 starts at 3 * kParamBytes. The pipeline must already be set on the pass.
void dispatch(WGPUComputePassEncoder pass, const BenchBuffers &b, const Command &c) {
    const u32 offset = c.params * kParamBytes;
    wgpu.ComputePassEncoderSetBindGroup(pass, 0, b.group, 1, &offset);
    wgpu.ComputePassEncoderDispatchWorkgroups(pass, c.groups_x, c.groups_y, 1);
}

void start_capture() {
    g_bench_saved = make_buffer(memory_bytes(), WGPUBufferUsage_CopySrc | WGPUBufferUsage_CopyDst);
    // The copy has to be queued before the frame's own work reaches the GPU, because each restored
    // replay starts from this state.
    copy_buffer(g_vram, 0, g_bench_saved, memory_bytes());
    g_bench_passes.clear();
    g_bench_info.clear();
    g_bench_capturing = true;
    std::fprintf(stderr, "[bench] capturing the chip work of vblank %llu (game frame %llu)\n",
                 static_cast<unsigned long long>(g_bench.vblank), static_cast<unsigned long long>(frame_count()));
}

void report() {
    // Work of the captured frame still in flight would otherwise be counted in the first timings.
    wait_gpu();
    std::vector<BenchBuffers> buffers;
    u64 per_kind[kPipelineKinds] = {};
    size_t commands = 0;
    g_bench_glow.clear();
    for (const CapturedPass &pass : g_bench_passes) {
        // Pushed in the order of g_bench_passes, since bench_time pairs buffers and passes by
        // index.
        buffers.push_back(bench_buffers(pass.params, pass.data));
        std::vector<bool> glow(pass.commands.size(), false);
        for (const Command &c : pass.commands) ++per_kind[c.kind];
        commands += pass.commands.size();
        // A record's index is its command's position within the pass. The mark needs a run with at
        // least one shape, all of them sprites, and 400 tiles or more.
        for (const BenchRecord &r : pass.records)
            if (r.index < glow.size() && r.shapes > 0 && r.kinds[1] == r.shapes && r.tiles > 399) glow[r.index] = true;
        g_bench_glow.push_back(std::move(glow));
    }
    wait_gpu();
    std::string line = "[bench] " + std::to_string(g_bench_passes.size()) + " submits, " + std::to_string(commands) + " commands:";
    for (int kind = 0; kind < kPipelineKinds; ++kind) line += " " + std::string(kEntryPoints[kind]) + " " + std::to_string(per_kind[kind]);
    std::fprintf(stderr, "%s\n", line.c_str());

    const unsigned repetitions = static_cast<unsigned>(std::max<u64>(1, g_bench.repetitions));
    // An untimed warm-up: the result is dropped, so first-use costs do not land on the first
    // variant.
    bench_time(buffers, 0, 3, true, 0);
    for (const Variant &v : kVariants) {
        double least = 0;
        // The least of three runs is kept, because interference from other work can only lengthen
        // a run.
        for (int i = 0; i < 3; ++i) {
            const double ms = bench_time(buffers, v.skip, repetitions, true, v.filter);
            least = i == 0 ? ms : std::min(least, ms);
        }
        std::fprintf(stderr, "[bench] %-32s %8.3f ms per frame\n", v.name, least);
    }

    // The cost of a dispatch that does almost nothing, and of one submission.
    std::vector<u32> tiny_params(kParamWords, 0);
    tiny_params[1] = 64;
    BenchBuffers tiny = bench_buffers(tiny_params, std::vector<u32>(4, 0));
    const Command tiny_command{kSnapshotKind, 1, 1, 0, false};
    double least = 0;
    for (int i = 0; i < 5; ++i) {
        const double ms = bench_one(tiny, tiny_command, 400);
        least = i == 0 ? ms : std::min(least, ms);
    }
    // bench_one returns the total for the submission, so 2 ms for 400 dispatches prints as 5.00 us
    // each.
    std::fprintf(stderr, "[bench] tiny dispatch: %.2f us each (400 in a row)\n", least * 1000 / 400);
    std::fprintf(stderr, "[bench] submit and wait for one tiny dispatch: %.0f us\n", bench_one(tiny, tiny_command, 1) * 1000);
    // The fixed cost of a submission with 8 near-empty dispatches. It uses the same count as the
    // per-command timings below, so that subtracting it leaves the kernel's own work.
    double base = 0;
    for (int i = 0; i < 5; ++i) {
        const double ms = bench_one(tiny, tiny_command, 8);
        base = i == 0 ? ms : std::min(base, ms);
    }
    if (os::env("PS2_GPU_BENCH_DETAIL") != "0") {
        for (size_t p = 0; p < g_bench_passes.size(); ++p) {
            const CapturedPass &pass = g_bench_passes[p];
            for (size_t k = 0; k < pass.commands.size(); ++k) {
                const Command &c = pass.commands[k];
                if (c.kind != kSnapshotKind && c.kind != kRasterCmd) continue;
                double ms = 0;
                for (int i = 0; i < 3; ++i) {
                    // Nothing is restored between these runs: each works on whatever GS memory the
                    // previous one left, so the times are approximate and the memory no longer
                    // matches the frame until the full replay further down.
                    const double t = bench_one(buffers[p], c, 8);
                    ms = i == 0 ? t : std::min(ms, t);
                }
                // With ms 0.50 and base 0.10 this gives 0.40 * 1000 / 8 = 50 us per dispatch.
                // Timing noise can put a very cheap command below the base, hence the floor at
                // zero.
                const double us = std::max(0.0, ms - base) * 1000 / 8;
                if (c.kind == kSnapshotKind) {
                    std::fprintf(stderr, "[bench-run] %zu.%zu snapshot groups %u us %.1f\n", p, k, c.groups_x * c.groups_y, us);
                    continue;
                }
                // Stays all zero when the pass holds no record for this command.
                BenchRecord r;
                for (const BenchRecord &e : pass.records)
                    if (e.index == k) r = e;
                std::fprintf(stderr,
                             "[bench-run] %zu.%zu raster us %.1f tiles %u prims %u entries %u snapshot %u tri %u sprite %u line %u point %u tex %u blend %u ztest %u zwrite %u atest %u bilinear %u fog %u date %u fpsm %u tpsm %u setups %u area %.0f bbox %.0f\n",
                             p, k, us, r.tiles, r.shapes, r.entries, r.snapshot, r.kinds[0], r.kinds[1], r.kinds[2], r.kinds[3], r.tex,
                             r.blend, r.ztest, r.zwrite, r.atest, r.bilinear, r.fog, r.date, r.fpsm, r.tpsm, r.setups, r.area, r.bbox);
            }
        }
    }
    bench_release(tiny);

    // The whole frame once more from the saved memory: GS memory ends as the frame left it.
    bench_time(buffers, 0, 1, true, 0);
    std::vector<u32> memory(memory_bytes() / 4);
    // When the read-back fails, neither the hash nor the dump is produced.
    if (read_back(g_vram, memory_bytes(), memory.data(), 0)) {
        std::fprintf(stderr, "[bench] memory after the frame: hash %016llx\n",
                     static_cast<unsigned long long>(bench_hash(memory.data(), memory.size())));
        const std::string dump = os::env("PS2_GPU_BENCH_DUMP");
        if (!dump.empty()) {
            if (std::FILE *f = os::open(dump, "wb")) {
                std::fwrite(memory.data(), 4, memory.size(), f);
                std::fclose(f);
            }
        }
    }
    for (BenchBuffers &b : buffers) bench_release(b);
}

}  // namespace

// Folds in whole 32-bit words rather than bytes, by xor and then a multiplication modulo 2^64, so
// the order of the words matters. Hashes of two runs compare only while the constants, the word
// size and the scale stay the same. A count of zero returns the starting value.
u64 bench_hash(const u32 *words, u64 count) {
    u64 h = 0x14650fb0739d0383ull;
    for (u64 i = 0; i < count; ++i) h = (h ^ words[i]) * 0x100000001B3ull;
    return h;
}

// Filters 1 and 2 split the raster commands between them with no overlap (8 workgroups go to 2, 9
// to 1), and so do 3 and 4, which lets their times be set against the full raster time.
bool bench_keeps(const Command &c, int filter, bool glow) {
    if (c.kind != kRasterCmd) return true;
    const u64 groups = u64{c.groups_x} * c.groups_y;
    switch (filter) {
    case 0: return true;
    case 1: return groups >= 9;
    case 2: return groups < 9;
    case 3: return !glow;
    default: return glow;
    }
}

void wait_gpu() {
    // The callback writes to this local through userdata1, so the function must not return before
    // it has fired. The callback ignores the status, so a failed wait also ends the loop.
    bool done = false;
    WGPUQueueWorkDoneCallbackInfo cb{};
    cb.mode = WGPUCallbackMode_AllowProcessEvents;
    cb.callback = [](WGPUQueueWorkDoneStatus, WGPUStringView, void *u1, void *) { *static_cast<bool *>(u1) = true; };
    cb.userdata1 = &done;
    wgpu.QueueOnSubmittedWorkDone(g_queue, cb);
    wait_for(done);
}

// Records every repetition into its own command buffer first, then times one submission of them
// all up to completion, so encoding on the CPU stays out of the result. The restore copy is inside
// the timed part. Four repetitions taking 20 ms return 5.
double bench_time(const std::vector<BenchBuffers> &buffers, unsigned skip, unsigned repetitions, bool restore, int filter) {
    repetitions = std::max(1u, repetitions);
    std::vector<WGPUCommandBuffer> recorded;
    for (unsigned rep = 0; rep < repetitions; ++rep) {
        WGPUCommandEncoderDescriptor encoder_desc{};
        WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
        // Puts each repetition on the same starting memory; without it a later one would run on
        // the output of the one before.
        if (restore && g_bench_saved != nullptr)
            wgpu.CommandEncoderCopyBufferToBuffer(encoder, g_bench_saved, 0, g_vram, 0, memory_bytes());
        for (size_t p = 0; p < g_bench_passes.size() && p < buffers.size(); ++p) {
            WGPUComputePassDescriptor pass_desc{};
            WGPUComputePassEncoder pass = wgpu.CommandEncoderBeginComputePass(encoder, &pass_desc);
            // Pipeline state does not carry over between compute passes, so each pass must set it
            // anew. The flag is needed because a last_kind of 0 is also a real kind, kUploadKind.
            bool first = true;
            u32 last_kind = 0;
            bool last_mip = false;
            const std::vector<Command> &commands = g_bench_passes[p].commands;
            for (size_t k = 0; k < commands.size(); ++k) {
                const Command &c = commands[k];
                if (skip & (1u << c.kind)) continue;
                const bool glow = p < g_bench_glow.size() && k < g_bench_glow[p].size() && g_bench_glow[p][k];
                if (!bench_keeps(c, filter, glow)) continue;
                // Kind and mip together choose the pipeline. Commands left out above do not reach
                // the tracking below, so it keeps describing the pipeline that is really set.
                if (first || c.kind != last_kind || c.mip != last_mip) wgpu.ComputePassEncoderSetPipeline(pass, pipeline_of(c));
                first = false;
                last_kind = c.kind;
                last_mip = c.mip;
                dispatch(pass, buffers[p], c);
            }
            wgpu.ComputePassEncoderEnd(pass);
            wgpu.ComputePassEncoderRelease(pass);
        }
        WGPUCommandBufferDescriptor buffer_desc{};
        recorded.push_back(wgpu.CommandEncoderFinish(encoder, &buffer_desc));
        wgpu.CommandEncoderRelease(encoder);
    }
    // Drains earlier work, including the queued buffer writes, before the clock starts.
    wait_gpu();
    const double start = g_bench_clock();
    wgpu.QueueSubmit(g_queue, recorded.size(), recorded.data());
    wait_gpu();
    const double end = g_bench_clock();
    for (WGPUCommandBuffer b : recorded) wgpu.CommandBufferRelease(b);
    return (end - start) / repetitions;
}

// Returns the milliseconds of the whole submission, not per dispatch, and unlike bench_time
// restores no memory. A count of zero is treated as one.
double bench_one(const BenchBuffers &buffers, const Command &command, unsigned dispatches) {
    WGPUCommandEncoderDescriptor encoder_desc{};
    WGPUCommandEncoder encoder = wgpu.DeviceCreateCommandEncoder(g_device, &encoder_desc);
    WGPUComputePassDescriptor pass_desc{};
    WGPUComputePassEncoder pass = wgpu.CommandEncoderBeginComputePass(encoder, &pass_desc);
    wgpu.ComputePassEncoderSetPipeline(pass, pipeline_of(command));
    for (unsigned i = 0; i < std::max(1u, dispatches); ++i) dispatch(pass, buffers, command);
    wgpu.ComputePassEncoderEnd(pass);
    wgpu.ComputePassEncoderRelease(pass);
    WGPUCommandBufferDescriptor buffer_desc{};
    WGPUCommandBuffer recorded = wgpu.CommandEncoderFinish(encoder, &buffer_desc);
    wgpu.CommandEncoderRelease(encoder);
    wait_gpu();
    const double start = g_bench_clock();
    wgpu.QueueSubmit(g_queue, 1, &recorded);
    wait_gpu();
    const double end = g_bench_clock();
    wgpu.CommandBufferRelease(recorded);
    return end - start;
}

void bench_capture() {
    if (!g_bench_capturing) return;
    CapturedPass pass;
    // These are copied because the submission still needs them after this call; the bench records
    // are moved, as the capture takes them over.
    pass.commands = g_commands;
    pass.params = g_param_records;
    pass.data = g_arena;
    pass.records = std::move(g_bench_info);
    // A moved-from vector has no guaranteed content, and record indices count from the start of a
    // submission, so the next one must begin with an empty list.
    g_bench_info.clear();
    g_bench_passes.push_back(std::move(pass));
}

void bench_step() {
    if (!g_bench.on || g_bench_done) return;
    // With a setting of 10, the call that reads v = 8 (the ninth) starts the capture and the tenth
    // ends it, so the work between them is the tenth frame. Settings 0 and 1 match no call, as
    // there is no earlier frame end at which to save the memory.
    const u64 v = g_vblanks++;
    if (g_bench_capturing) {
        // Cleared before the report, so a capture spans exactly one frame, from one call of this
        // function to the next.
        g_bench_capturing = false;
        g_bench_done = true;
        if (g_bench_passes.empty()) {
            std::fprintf(stderr, "[bench] no chip work in that frame\n");
        } else {
            report();
        }
        g_bench_passes.clear();
        g_bench_glow.clear();
        if (g_bench_saved != nullptr) wgpu.BufferRelease(g_bench_saved);
        g_bench_saved = nullptr;
        return;
    }
    if (v + 2 == g_bench.vblank) start_capture();
}

}  // namespace ps2::gs::gpu
