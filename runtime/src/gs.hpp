// The Graphics Synthesizer: its register file with the two drawing contexts and the vertex queue,
// the drawing kick, SIGNAL/FINISH/LABEL with their interrupts, the privileged registers, the host
// copy of GS memory in the console's swizzled layout, and what the EE side and the runner shell
// use of it.
//
// Threads: the register file, the vertex queue and GS memory belong to the thread that runs the GS
// (the window thread while the render ring is active, else the emulation thread). The privileged
// registers, SIGNAL/FINISH/LABEL and the vblank stay on the emulation thread, so that their
// interrupts keep its timeline.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "ps2/cpu.hpp"

namespace ps2::state {
class Stream;
}

namespace ps2::gs {

// ---- Register file ---------------------------------------------------------------------------

// General register numbers (the A+D address of each register).
enum Reg : u32 {
    kPrim = 0x00,
    kRgbaq = 0x01,
    kSt = 0x02,
    kUv = 0x03,
    kXyzf2 = 0x04,
    kXyz2 = 0x05,
    kTex0_1 = 0x06,
    kTex0_2 = 0x07,
    kClamp1 = 0x08,
    kClamp2 = 0x09,
    kFog = 0x0A,
    kXyzf3 = 0x0C,
    kXyz3 = 0x0D,
    kAd = 0x0E,  // PACKED descriptor only
    kNop = 0x0F,
    kTex1_1 = 0x14,
    kTex1_2 = 0x15,
    kTex2_1 = 0x16,
    kTex2_2 = 0x17,
    kXyoffset1 = 0x18,
    kXyoffset2 = 0x19,
    kPrmodecont = 0x1A,
    kPrmode = 0x1B,
    kTexclut = 0x1C,
    kScanmsk = 0x22,
    kMiptbp1_1 = 0x34,
    kMiptbp1_2 = 0x35,
    kMiptbp2_1 = 0x36,
    kMiptbp2_2 = 0x37,
    kTexa = 0x3B,
    kFogcol = 0x3D,
    kTexflush = 0x3F,
    kScissor1 = 0x40,
    kScissor2 = 0x41,
    kAlpha1 = 0x42,
    kAlpha2 = 0x43,
    kDimx = 0x44,
    kDthe = 0x45,
    kColclamp = 0x46,
    kTest1 = 0x47,
    kTest2 = 0x48,
    kPabe = 0x49,
    kFba1 = 0x4A,
    kFba2 = 0x4B,
    kFrame1 = 0x4C,
    kFrame2 = 0x4D,
    kZbuf1 = 0x4E,
    kZbuf2 = 0x4F,
    kBitbltbuf = 0x50,
    kTrxpos = 0x51,
    kTrxreg = 0x52,
    kTrxdir = 0x53,
    kHwreg = 0x54,
    kSignal = 0x60,
    kFinish = 0x61,
    kLabel = 0x62,
};

// One drawing context; context n+1 is chosen by bit 9 (CTXT) of the primitive attributes.
struct Context {
    u64 tex0;
    u64 clamp;
    u64 tex1;
    u64 tex2;  // never written: TEX2 writes merge into tex0
    u64 xyoffset;
    u64 miptbp1;
    u64 miptbp2;
    u64 scissor;
    u64 alpha;
    u64 test;
    u64 fba;
    u64 frame;
    u64 zbuf;
};
static_assert(sizeof(Context) == 104);

// One queued vertex.
struct Vertex {
    u32 x;     // 12.4 screen coordinates, zero-extended
    u32 y;
    u32 z;
    u32 rgba;  // R in bits 0-7, G 8-15, B 16-23, A 24-31
    float q;
    float s;
    float t;
    u32 u;     // 14-bit texel coordinates in 1/16 texel
    u32 v;
    u8 f;      // fog
    u8 zero[3];
};
static_assert(sizeof(Vertex) == 40);

// The register file. It goes raw into save states, so its layout is part of that file format.
struct State {
    u64 prim;
    u64 prmode;
    u64 prmodecont;
    u64 rgbaq;
    u64 st;
    u64 uv;
    u64 fog;
    u64 texclut;
    u64 scanmsk;
    u64 texa;
    u64 fogcol;
    u64 dimx;
    u64 dthe;
    u64 colclamp;
    u64 pabe;
    u64 bitbltbuf;
    u64 trxpos;
    u64 trxreg;
    u64 trxdir;
    Context ctx[2];
    u32 packed_q;  // float bits: the Q of the last ST written in PACKED format
    Vertex vertex[3];
    s32 count;     // queued vertices, 0 to 3
    u32 clut[512]; // host copy of the colour lookup table
};
static_assert(sizeof(State) == 2536);
static_assert(offsetof(State, prim) == 0x000);
static_assert(offsetof(State, prmode) == 0x008);
static_assert(offsetof(State, prmodecont) == 0x010);
static_assert(offsetof(State, rgbaq) == 0x018);
static_assert(offsetof(State, st) == 0x020);
static_assert(offsetof(State, uv) == 0x028);
static_assert(offsetof(State, fog) == 0x030);
static_assert(offsetof(State, texclut) == 0x038);
static_assert(offsetof(State, scanmsk) == 0x040);
static_assert(offsetof(State, texa) == 0x048);
static_assert(offsetof(State, fogcol) == 0x050);
static_assert(offsetof(State, dimx) == 0x058);
static_assert(offsetof(State, dthe) == 0x060);
static_assert(offsetof(State, colclamp) == 0x068);
static_assert(offsetof(State, pabe) == 0x070);
static_assert(offsetof(State, bitbltbuf) == 0x078);
static_assert(offsetof(State, trxpos) == 0x080);
static_assert(offsetof(State, trxreg) == 0x088);
static_assert(offsetof(State, trxdir) == 0x090);
static_assert(offsetof(State, ctx) == 0x098);
static_assert(offsetof(State, ctx) + sizeof(Context) == 0x100);
static_assert(offsetof(State, packed_q) == 0x168);
static_assert(offsetof(State, vertex) == 0x16C);
static_assert(offsetof(State, count) == 0x1E4);
static_assert(offsetof(State, clut) == 0x1E8);

// The register file, owned by the thread that runs the GS.
extern State g_state;
// Counts the writes that may change a primitive's setup; a prepared setup stays valid while it
// does not move.
extern u32 g_setup_generation;

// Primitive attribute bits (PRIM, PRMODE).
inline constexpr u64 kAttrIip = 1u << 3;
inline constexpr u64 kAttrTme = 1u << 4;
inline constexpr u64 kAttrFge = 1u << 5;
inline constexpr u64 kAttrAbe = 1u << 6;
inline constexpr u64 kAttrAa1 = 1u << 7;
inline constexpr u64 kAttrFst = 1u << 8;
inline constexpr u64 kAttrCtxt = 1u << 9;

// One general register write.
void write(u32 reg, u64 value);
// One register of a PACKED GIF packet; `reg` is the tag's 4-bit descriptor.
void write_packed(u32 reg, const Reg128 &data);
// A GIF tag was read: the current Q (RGBAQ's and the one PACKED RGBAQ takes) becomes 1.0.
void reset_q();
// After every queued vertex: draws the primitive when enough vertices are queued (`draw` false
// for XYZ3 and XYZF3), then advances the queue.
void kick(bool draw);
// SIGNAL (0x60), FINISH (0x61) or LABEL (0x62): on the emulation thread.
void signal(u32 reg, u64 value);
// The action of the FINISH event (17).
void raise_finish();
// The interlace field, toggled at every vblank.
u32 interlaced_odd_field();

// ---- GS memory -------------------------------------------------------------------------------

inline constexpr u32 kMemoryBytes = 4u << 20;
inline constexpr u32 kBlockBytes = 256;
inline constexpr u32 kPageBytes = 8192;

// Pixel formats (PSM values).
enum Psm : u32 {
    kCt32 = 0x00,
    kCt24 = 0x01,
    kCt16 = 0x02,
    kCt16s = 0x0A,
    kT8 = 0x13,
    kT4 = 0x14,
    kT8h = 0x1B,
    kT4hl = 0x24,
    kT4hh = 0x2C,
    kZ32 = 0x30,
    kZ24 = 0x31,
    kZ16 = 0x32,
    kZ16s = 0x3A,
};

// The host copy of GS memory, 4 MiB.
u8 *memory();
// Builds the per-format offset tables; once per process.
void build_tables();
// The pixel of format psm in the buffer at block bp, bw x 64 pixels wide, at (x, y), zero-extended.
u32 read_pixel(u32 psm, u32 bp, u32 bw, u32 x, u32 y);
// Stores the low bits of value as the format keeps them (CT24 and Z24 keep bits 24-31).
void write_pixel(u32 psm, u32 bp, u32 bw, u32 x, u32 y, u32 value);
// The byte address of a CT32 pixel.
u32 address32(u32 bp, u32 bw, u32 x, u32 y);
// The block (0 to 16383) that holds the pixel.
u32 pixel_block(u32 psm, u32 bp, u32 bw, u32 x, u32 y);
u32 bits_per_pixel(u32 psm);
// The three 5-bit channels of a 16-bit pixel widened to bytes (shifted left by 3), red lowest; its
// bit 15 is left out.
inline u32 widen16(u32 v) { return (v & 0x1F) << 3 | ((v >> 5) & 0x1F) << 11 | ((v >> 10) & 0x1F) << 19; }
// The eight offset tables one after another (45,056 values), as the GPU program reads them.
void swizzle_tables(std::vector<u32> &out);
// Where the tables start in what swizzle_tables gives.
inline constexpr u32 kTableOff32 = 0;
inline constexpr u32 kTableOffZ32 = 2048;
inline constexpr u32 kTableOff16 = 4096;
inline constexpr u32 kTableOff16s = 8192;
inline constexpr u32 kTableOffZ16 = 12288;
inline constexpr u32 kTableOffZ16s = 16384;
inline constexpr u32 kTableOff8 = 20480;
inline constexpr u32 kTableOff4 = 28672;
inline constexpr u32 kTableWords = 45056;
// Base blocks and widths of mipmap levels 0 to 6.
void mip_levels(const Context &ctx, u32 *bp, u32 *bw);

// ---- Transfers, CLUT loads and downloads ------------------------------------------------------

// The host transfer in progress (20 bytes, stored raw in save states): the position inside the
// transfer rectangle. GS thread.
struct HostTransfer {
    u8 active;
    u8 zero[3];
    u32 x;
    u32 y;
    u32 unused[2];
};
static_assert(sizeof(HostTransfer) == 20);
extern HostTransfer g_transfer;
// Up to three bytes of one 24-bit pixel (uploads: the bytes so far; downloads: those still to be
// handed out, first in g_carry[0]) and how many there are.
extern u8 g_carry[4];
extern u64 g_carried;

// A TRXDIR write starts a transfer.
void start_transfer(u64 trxdir);
// Host-to-local bytes, whatever brought them.
void feed_image(const u8 *data, u32 bytes);
// Host-to-local data of a GIF IMAGE packet.
void write_image(const u8 *data, u32 quadwords);
// A HWREG write: the value's 8 bytes as host-to-local data.
void write_hwreg(u64 value);
// The CLUT load that follows every TEX0 write and TEX2 merge.
void load_clut(u64 tex0);
// Emulation thread: the GIF scan saw a BITBLTBUF, TRXPOS, TRXREG or TRXDIR write.
void note_transfer(u32 reg, u64 value);
// Emulation thread: the next quadwords of the current GS-to-host transfer. With the render ring
// it asks the GS thread (or answers from the download cache).
void read_image(u8 *out, u32 quadwords);
// GS thread: produces that data from GS memory.
void render_read_image(u8 *out, u32 quadwords);
// Emulation thread, at a GS reset: the downloads it remembers are forgotten.
void forget_downloads();
// GS thread, at a full reset: the running transfer ends and the GPU read-back ranges are forgotten.
void end_transfers();
// GS thread, when a state is loaded: the cache is emptied and the GPU read-back ranges forgotten.
void downloads_loaded();
// GS thread: the "download" and "download-async" messages.
void serve_download(u8 *out, u32 quadwords);
void serve_download_async(const void *key, u32 quadwords);
// Emulation thread, threaded runs: waits until the GS thread has handled everything posted so far
// (a download of nothing).
void drain_render();

// The key of a download: the transfer registers the GIF scan saw, the bytes already read since the
// TRXDIR write, and the quadword count. Also the payload of a "download-async" message.
struct DownloadKey {
    u64 bitbltbuf;
    u64 trxpos;
    u64 trxreg;
    u32 offset;
    u32 quadwords;
    bool operator==(const DownloadKey &) const = default;
};
static_assert(sizeof(DownloadKey) == 32);
// Stores a download's data under its key (at most 16 keys; the least recently used goes).
void remember(const DownloadKey &key, const u8 *data, u32 bytes);
// The cached keys in the cache's order (tests and reports).
std::vector<DownloadKey> cached_downloads();

// ---- Service and presentation ----------------------------------------------------------------

// The display registers of one picture: the payload of a "present" message.
struct DisplayRegs {
    u64 pmode;
    u64 smode2;
    u64 dispfb[2];   // DISPFB1, DISPFB2
    u64 display[2];  // DISPLAY1, DISPLAY2
};
static_assert(sizeof(DisplayRegs) == 48);

// Builds the GS tables and chooses the renderer, once per process.
void init();
// Starts the render ring; from then on GS work goes to the window thread.
void start_thread();
// The full reset of the register file and memory, and the soft reset that keeps the CLUT, as the
// GS thread performs them.
void render_reset();
void soft_reset();
// On the window thread: runs the render ring's messages, calling `on_present` for each picture.
// 0 when the ring was empty, 1 right after a picture, 2 when `budget_ms` was spent.
int render_pending(const std::function<void(const DisplayRegs &)> &on_present, double budget_ms);
// Emulation thread, threaded layouts: posts the current display registers as a picture and waits
// while more than 2 posted pictures are not yet presented.
void post_present();
// Pictures handed to the present callback, and "present" messages posted.
extern std::atomic<u32> g_presented;
extern std::atomic<u32> g_posted_presents;
// The GS thread's side of a "state" message: runs the "gs" chunk on the stream whose address the
// payload holds; an error comes back as text.
void serve_state(const void *payload);
// The "gs" section of a machine state; with the render ring the GS thread reads or writes it.
// Throws std::runtime_error when the section cannot be used.
void state(state::Stream &s);
// The current display registers.
DisplayRegs display_regs();
// Shows a picture on the window surface: the current display registers (one-thread layouts) or
// the given ones. False when there is no surface.
bool present();
bool present(const DisplayRegs &regs);
// The displayed picture as RGBA pixels (red in the low byte); false when there is none.
bool display(std::vector<u32> &pixels, u32 &width, u32 &height);
bool display(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height);
// The same for the window's own drawing path. On the GPU it does not wait: the picture is the
// newest read-back that has come back, an earlier picture's, and none before the first has; with
// `settled` it waits for the read-back of this picture.
bool copy_frame(std::vector<u32> &pixels, u32 &width, u32 &height);
bool copy_frame(const DisplayRegs &regs, std::vector<u32> &pixels, u32 &width, u32 &height, bool settled = false);
// Hands the window to the GPU renderer for a surface; non-zero when it now presents there.
int attach_window(int kind, void *instance, u64 window_number, void *window, const char *name, u32 width, u32 height);
void resize_window(u32 width, u32 height);
// Frame number of the last picture the window thread presented.
u32 present_frame();
// Waits until the GPU has finished all submitted work (frame timing).
void flush_and_wait();
// GPU time per frame in milliseconds.
double gpu_busy_ms();
// Primitives drawn so far; any thread may read it.
u64 primitives_drawn();

// The GS's side of the EE hardware registers and the vblank.
// Resets the GS register model; the hardware reset calls it first.
void reset();
// The 64-bit privileged register at this address (0x12000000 block; the low 13 bits are used).
u64 read_privileged(u32 address);
void write_privileged(u32 address, u64 value);
// The vblank's start (true); false does nothing.
void vblank(bool start);

// Prints the GS end-of-run report, after the memory dumps PS2_DUMP_VRAM and PS2_DUMP_VRAM_RAW ask
// for.
void stats();
// Writes a region of GS memory as a P6 picture: spec "base block (hex),buffer width,format,width,
// height,file".
void dump_region(const char *spec);
// GS thread, GPU modes: GS memory bytes [offset, offset + len) (whole words) read back from the GPU
// into the host copy. A failure leaves the host copy as it was; the first of the run is reported,
// the rest counted for the end-of-run line.
bool download_from_gpu(u32 offset, u32 len);
extern u64 g_failed_downloads;
// Prints the hash of the 4 MiB of GS memory and writes them raw to the file.
void dump_raw(const char *path);
// Writes width x height pixels of a buffer of GS memory, row by row, as a P6 picture (bits 0-7,
// 8-15 and 16-23 of each pixel) or, grey, as a P5 picture of bits 0-7. False when the file cannot
// be opened.
bool write_picture(const std::string &path, u32 psm, u32 bp, u32 bw, u32 width, u32 height, bool grey);

// ---- Trace -----------------------------------------------------------------------------------

// PS2_TRACE_DISPLAY: display register changes and transfer starts are printed.
bool trace_display();

// The developer trace of what the GS draws (PS2_TRACE_DRAWS and its companions): one line per group
// of alike draws, with their numbers, box and register settings; draws can be vetoed by number and
// a texture or VU1 dumped at a given draw.
namespace trace {
// The frame number given to the last frame_start.
extern u64 g_frame;
// The PS2_TRACE_DRAWS text, null when it is unset.
const char *spec();
// Whether that frame is traced.
bool traced(u64 frame);
// At each vblank: prints the pending group and starts numbering the frame's draws.
void frame_start(u64 frame);
// From the kick while drawing traces run; false vetoes the draw.
bool draw(const State &state, int vertices);
// From each TRXDIR write.
void transfer(const State &state, u64 trxdir);
// The register settings of a draw with these attributes, as one text.
std::string registers(const State &state, u64 attributes);
// Writes the texture of the attributes' context and the CLUT to files named by the text after the
// spec's first comma.
void dump_texture(const State &state, u64 attributes, const char *spec);
// Prints the pending group of draws.
void flush();
// A CLUT load in a traced frame: the TEX0 value, the two compare slots after it, loaded or skipped.
void clut(u64 tex0, u32 cbp0, u32 cbp1, bool loaded);
}  // namespace trace

}  // namespace ps2::gs
