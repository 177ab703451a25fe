// The GPU renderer's batching and frame submission: kicked primitives become records in one open
// batch (batch.cpp), which is binned into tiles and queued as compute commands, and a frame's
// commands go to the GPU in one submission (submit.cpp). Everything here belongs to the GS thread.
// The WebGPU calls of a submission sit behind `g_seam`, so that tests can inspect what is produced
// without a device.
#pragma once

#include <vector>

#include "gpu/device.hpp"

namespace ps2::gs::gpu {

// ---- Byte ranges of GS memory -----------------------------------------------------------------

// A byte range [start, end) of GS memory. Ranges are kept with start below 4 MiB and at most 4 MiB
// long; one that runs past the top continues at address 0 (GS addresses wrap at 4 MiB).
struct Range {
    u64 start = 0;
    u64 end = 0;
    bool operator==(const Range &) const = default;
};
// The range from start to end (any values, end above start) taken modulo 4 MiB.
Range wrapped(u64 start, u64 end);
// Whether the two ranges share a byte, each compared as the parts it covers below 4 MiB.
bool overlaps(const Range &a, const Range &b);
// Whether the range runs past the top of GS memory.
inline bool crosses_top(const Range &r) { return r.end > kMemoryBytes; }
// The parts of a range below 4 MiB (one, or two when it runs past the top); their count.
int range_parts(const Range &r, Range *out);
// Whether some page of the range has its rendered flag.
bool any_rendered(const Range &r);
// Texels an axis of `size` can be read at with wrap mode `wrap` and clamp values min and max:
// region repeat reads (c AND MSK) OR FIX, which can exceed both the size and MAX + 1.
u32 axis_extent(u32 size, u32 min, u32 max, u32 wrap);
// The bytes a setup's texture can be read from at levels 0 to `levels` (mipmap record `mip`).
Range texture_range(const u32 *setup, const u32 *mip, u32 levels);
// Formats laid out in 32-bit pages (colour 32 and 24 bits, and the high-bit texture formats).
bool laid_out_32(u32 psm);
// Page shifts (width, height) of a pixel format's 8 KiB page.
void page_shifts(u32 psm, u32 &ws, u32 &hs);
// The page span of a pixel rectangle of the buffer at block bp, width bw (64-pixel units) in
// format psm: from the page of (x0, y0) to the end of the page of (x1, y1). Negative coordinates
// count as 0.
Range region(u32 bp, u32 bw, u32 psm, int x0, int y0, int x1, int y1);

// ---- The open batch ---------------------------------------------------------------------------

struct Batch {
    std::vector<u32> prims;   // primitive records, kPrimWords each; its size is the capacity
    u64 prim_words = 0;       // words used
    std::vector<u32> setups;  // setup records, kSetupWords each
    std::vector<u32> mips;    // mipmap records beside the setups, kMipWords each
    bool has_mip = false;
    u32 setup_serial = 0;
    u64 key = ~u64{0};  // target key; all ones while no batch is open
    s32 x0 = 0x40000000, y0 = 0x40000000, x1 = -1, y1 = -1;  // frame rectangle
    u32 fbp = 0, fbw = 0, fpsm = 0, zbp = 0, zpsm = 0;
    bool depth_tested = false;
    bool depth_written = false;
    u32 texflushes = 0;
    s32 ranges_of[4] = {-1, -1, -2, -2};
    Range frame_range;
    Range depth_range;

    u32 primitives() const { return static_cast<u32>(prim_words / kPrimWords); }
    const u32 *prim(u32 i) const { return prims.data() + u64{i} * kPrimWords; }
};
extern Batch g_batch;
// The texture ranges the open batch reads (none contained in an earlier one).
extern std::vector<Range> g_batch_reads;

// Why the next batch ends.
enum Why : u32 {
    kWhyBuffers = 0, kWhyTexel = 1, kWhyDrawnUnder = 2, kWhyOverlap = 3, kWhyDepth = 4,
    kWhyUpload = 5, kWhyPalette = 6, kWhyCopy = 7, kWhySize = 8, kWhyOther = 9,
};
inline constexpr const char *kWhyName[] = {"buffers", "texel", "drawn-under", "overlap", "depth",
                                           "upload", "palette", "copy", "size", "other"};
extern u32 g_why;
// Batch ends by reason since start (for reports and tests).
extern u64 g_batch_ends[10];
// The batch log (PS2_BATCH_LOG set): per reason the batches ended this frame and their shapes; the
// frame whose "[break]", "[shape]" and "[why]" lines are printed (the setting's number, when above 1).
extern bool g_batch_log;
extern u64 g_batch_log_frame;
extern u32 g_why_runs[10], g_why_prims[10];
// Prints the frame's "[batch]" line when a batch ended in it and starts the next frame's counts.
void batch_log_frame_end();

// The setup built for the latest primitive.
struct SetupCache {
    u32 generation = ~0u;
    u32 clut_slot = ~0u;
    u32 serial = 0;
    u64 prim = ~u64{0};
    u32 setup[kSetupWords] = {};
    u32 mip[kMipWords] = {};
    u32 levels = 0;  // deepest mipmap level the texture can be read at
    u32 flags = 0;
    u64 key = 0;
    Range texture_range;
};
extern SetupCache g_setup_cache;

// Setups and primitives drawn with a mipmap record that reads levels above 0, and with one that only
// chooses the filter per pixel.
extern u64 g_mip_setups, g_mip_shapes, g_filter_setups, g_filter_shapes;
// The CLUT slot the next setup names (CLUT loads move it).
extern u32 g_clut_slot;
// TEXFLUSH writes so far.
extern u32 g_texflushes;
// One flag per 8 KiB page: the GPU has drawn into it.
extern u8 g_rendered[512];

// The exact sprite test: which GS words the open batch's small sprites write, so that a sprite
// whose samples read none of them can join the batch (exact.cpp).
struct Exact {
    std::vector<u64> written;  // one bit per GS word (allocated on first use)
    std::vector<u32> touched;  // entries of `written` made non-zero since the last clear
    u32 state = 0;             // 0 not built for this batch, 1 following it, 2 abandoned
    u64 read_start = ~u64{0}, read_end = 0;  // what the batch's region-repeat sprites read
    bool reads_known = true;
    Range last_range;
    bool last_valid = false;
    u32 asked = 0;
    u32 joined = 0;
    u32 overlaps = 0;
    u32 impossible = 0;
    u64 ask_time = 0, follow_time = 0;  // nanoseconds, measured while the batch log is on
};
extern Exact g_exact;
// Test hook: sprite_taps forgets the bilinear widening (the self-test must then fail).
extern bool g_exact_drop_bilinear;
// Marks every word the primitive writes; false when it cannot be described word by word.
bool exact_add(const u32 *prim, const u32 *setup);
// The exact test: true when the sprite reads no word the batch has written (`out` its read range).
bool exact_clear(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, Range &out);
// Follows a primitive just appended to the batch.
void exact_follow(const u32 *prim, const u32 *setup);
// The texel columns (index 0) and rows (index 1) a sprite's samples can read, before wrapping.
bool sprite_taps(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, int *lo, int *hi);
// The byte range of the words a sprite's samples read.
bool sprite_read_range(const u32 *prim, const u32 *setup, int x0, int y0, int x1, int y1, Range &out);
// Clears the record when a batch ends (the counters stay).
void exact_reset();
// Checks the exact test against a brute-force reference on random sprites and prints the verdict;
// the number of failures. Leaves the batch empty and the scale as it was.
int exact_selftest();

// The deepest level a mipmap record's word 0 lets the texture be read at (0: level 0 only).
u32 level_count(u32 mip0);
// The texel rectangle (ulo, vlo, uhi, vhi) a primitive samples; false when it cannot be bounded.
bool texel_rect(const u32 *setup, const Vertex *v, int n, u32 type, bool fst, int *rect);
// PS2_TEX_FILTER for this primitive: 1 bilinear, 0 nearest, -1 the game's filter.
int forced_filter(const State &state, u64 prim);
// Brings the batch's frame and depth ranges up to date with its frame rectangle.
void batch_ranges();
bool shares_frame(const u32 *setup, const Batch &batch);
bool drawn_under(const Batch &batch, const int *rect);

// ---- Commands and the frame's data --------------------------------------------------------------

enum PipelineKind : u32 {
    kUploadKind = 0, kCopyReadKind = 1, kCopyWriteKind = 2, kLoadClutKind = 3, kDisplayKind = 4,
    kRasterCmd = 5, kResolveKind = 6, kSnapshotKind = 7, kDecodeKind = 8,
};

// One dispatch to encode.
struct Command {
    u32 kind = 0;
    u32 groups_x = 0;
    u32 groups_y = 0;
    u32 params = 0;  // parameter record index
    bool mip = false;
};
extern std::vector<Command> g_commands;
// Per raster command of the submission being built, what the profile prints after its timing (kept
// while PS2_GPU_PROFILE is on): shapes, tiles, tile entries, snapshot samples, the first shape's kind,
// the first setup's formats and flags, textured shapes.
struct CommandInfo {
    u64 index;
    u32 values[8];
};
extern std::vector<CommandInfo> g_command_info;
// A new zeroed parameter record in g_param_records; its index.
u32 push_params();
inline u32 *params_of(u32 index) { return g_param_records.data() + u64{index} * kParamWords; }
// Appends a command of n workgroups of a one-dimensional kernel (or the raster kernel).
void push_command(u32 kind, u32 n, u32 params, bool mip = false);
// Appends `words` zeroed words to the arena; their offset.
u32 arena_alloc(u64 words);

// Texture decodes planned in the current submission.
struct Decode {
    u32 setup;
    u32 destination;
    u32 texels;
};
extern std::vector<Decode> g_decodes;
extern u32 g_decoded_used;
// Appends the decode records (the setups at word `setups` of the arena), their parameter record
// and, when they hold texels, the decode command.
void push_decodes(const std::vector<Decode> &decodes, u32 setups);
// Whether two setups read the same texture the same way (one decoded copy serves both).
bool same_texture(const u32 *a, const u32 *b);
// Whether a setup's texture can be converted into linear 32-bit form with g_decoded_used words
// handed out so far.
bool decodable(const u32 *setup);

// Binning.
extern std::vector<u64> g_spans;
// Sizes the binning arrays for this scale and tile side.
void set_tiling(u32 scale, u32 tile);

// Counters.
extern u64 g_submits, g_total_passes, g_dispatches[kPipelineKinds], g_serial;
extern u64 g_measured, g_measured_ns;
extern bool g_query_pending, g_query_ready;
// Per kind the commands and workgroups of the picture being built, the data bytes and submissions
// (kept while hitch reports are on).
struct HitchCounts {
    u64 commands[kPipelineKinds] = {};
    u64 groups[kPipelineKinds] = {};
    u64 bytes = 0;
    u64 submits = 0;
};
extern HitchCounts g_hitch_now;

// Closes the open batch: pre-operations, decodes, snapshot and raster command.
void emit_all();
// Sends the frame's data, parameters and commands; with a view also the present passes.
void submit(WGPUTextureView view);
// The pipeline a command runs on.
WGPUComputePipeline pipeline_of(const Command &command);
// The queued pre-operations go out as their dispatches (upload.cpp).
void emit_pre();
// A host-to-local transfer's waiting bytes are queued before a batch closes.
void image_handover();

// The WebGPU calls of a submission. The default one drives the device; tests put a recorder in.
struct Seam {
    // Sizes and writes the data and parameter buffers.
    void (*prepare)();
    void (*begin_pass)(bool measured);
    void (*set_pipeline)(const Command &command);
    void (*dispatch)(const Command &command);
    void (*end_pass)(bool measured);
    // Ends the encoding and submits; when measured, maps the timestamps for a later submission.
    void (*finish)(bool measured);
    // The two timestamps of the last measured pass, once mapped.
    bool (*read_times)(u64 &begin, u64 &end);
    // Nanoseconds per timestamp tick.
    double (*timestamp_period)();
    // Waits until the queue has finished all submitted work.
    void (*wait_done)();
};
extern Seam g_seam;
extern const Seam kWebGpuSeam;

// ---- The displayed picture (present.cpp) ---------------------------------------------------------

// The last picture given to `display` (or shown), and whether there is one.
extern DisplaySource g_last_shown;
extern bool g_last_shown_valid;
// The picture cut to at most `pixels` console pixels by dropping lines at the bottom; the first cut
// of the run is said once.
DisplaySource clip_to_area(const DisplaySource &source, u64 pixels);
// The display kernel's parameter record for `source`, writing at word `out` of the scratch buffer;
// its index. push_display queues its dispatch (nothing for an empty picture).
u32 display_params(const DisplaySource &source, u32 out);
void push_display(const DisplaySource &source, u32 out, u32 record);

// ---- The bench (bench.cpp) -----------------------------------------------------------------------

// What the bench keeps of one raster command it captured.
struct BenchRecord {
    u64 index = 0;
    u32 shapes = 0, tiles = 0, entries = 0, snapshot = 0;
    u32 kinds[4] = {};  // triangles, sprites, lines, points
    u32 tex = 0, blend = 0, ztest = 0, zwrite = 0, atest = 0, bilinear = 0, fog = 0, date = 0;
    u32 setups = 0, fpsm = 0, tpsm = 0;
    double area = 0, bbox = 0;
};
// The records of the submission being built (while capturing).
extern std::vector<BenchRecord> g_bench_info;
extern bool g_bench_capturing;
// One captured submission: its commands, parameter records, data and records.
struct CapturedPass {
    std::vector<Command> commands;
    std::vector<u32> params, data;
    std::vector<BenchRecord> records;
};
extern std::vector<CapturedPass> g_bench_passes;
// Per captured pass and command: a raster run of sprites only over more than 399 tiles.
extern std::vector<std::vector<bool>> g_bench_glow;
extern u64 g_vblanks;
// A captured pass's buffers for the replay.
struct BenchBuffers {
    WGPUBuffer params = nullptr;
    WGPUBuffer data = nullptr;
    WGPUBindGroup group = nullptr;
};
// A captured pass's parameter and data buffers and bind group for the replay; released again.
BenchBuffers bench_buffers(const std::vector<u32> &params, const std::vector<u32> &data);
void bench_release(BenchBuffers &buffers);
// The clock the replays are timed with, in milliseconds (a steady clock; tests put a fake one in).
extern double (*g_bench_clock)();
// Whether the raster filter keeps a command (other kinds pass every filter): 0 all, 1 runs of 9 or
// more workgroups, 2 fewer, 3 without the glow mark, 4 and above with it.
bool bench_keeps(const Command &command, int filter, bool glow);
// Milliseconds per repetition of the captured passes, kinds in `skip` left out.
double bench_time(const std::vector<BenchBuffers> &buffers, unsigned skip, unsigned repetitions, bool restore, int filter);
// Milliseconds of one submission of `dispatches` dispatches of one command.
double bench_one(const BenchBuffers &buffers, const Command &command, unsigned dispatches);
// Waits until the queue has finished all submitted work.
void wait_gpu();
// A submission is being captured (submit calls it before its reset).
void bench_capture();
// The bench's turn at the end of a frame (flush).
void bench_step();
// The hash the bench prints of GS memory words.
u64 bench_hash(const u32 *words, u64 count);

// ---- True colour (true_color.cpp) ---------------------------------------------------------------

// The remembered copy of a 32-bit picture into the displayed 16-bit buffer, and the picture that was
// shown when it was made.
struct TrueColor {
    bool active = false;
    u32 target = 0;  // the 16-bit buffer's base (blocks)
    u32 buffer_width = 0, dbx = 0, dby = 0, width = 0, height = 0;
    bool field_mode = false;
    u64 frame = 0;
};
extern TrueColor g_true;
// PS2_TRUE_COLOR is "1" (tests set it).
extern bool g_true_color;
// The scratch word where the converted 32-bit picture is kept (after presentation's field areas).
inline u32 true_color_slot_word() { return g_copy_words + 2 * g_field_words; }
// Whether the converted picture stands for `source` (shown in its place).
bool true_color_shows(const DisplaySource &source);

// Makes everything of this file new (tests).
void reset_batching();

}  // namespace ps2::gs::gpu
