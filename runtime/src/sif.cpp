// The SIF link's EE face: the four SIF registers, the EE's SIF DMA (a list of transfers from EE
// memory into the IOP, performed at once), its status query, the IOP reset request that arrives as
// a transfer to IOP address 0, and the queue of packets from the IOP, handed to the EE one at a time
// in its receive buffer with the SIF0 DMA interrupt. Transfers to the IOP's command buffer are
// command packets, interpreted by sif_rpc.cpp.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "clock.hpp"
#include "disc.hpp"
#include "hw.hpp"
#include "iop.hpp"
#include "iop/hw.hpp"
#include "sif_link.hpp"
#include "watch.hpp"

namespace ps2::sif {

u32 g_mainaddr = 0;
u32 g_msflag = 0;
u32 g_smflag = kBootBits;
u64 g_boot_end = 0;
u32 g_data_addr = 0;
u32 g_ee_recv = 0;
bool g_processed = true;
u32 g_ee_dma_id = 1;
u64 g_ee_dma_done = 0;
std::deque<std::vector<u8>> g_outgoing;

u32 g_iop_rpc_packets = 0;
u32 g_iop_rpc_next_packet = 0;
std::array<bool, kSlots> g_iop_rpc_packet_busy{};
std::array<u32, kSlots> g_iop_rpc_packet_reply{};
u32 g_iop_rpc_id = 1;
u32 g_iop_dma_id = 1;

bool g_fileio_async = false;
u32 g_fileio_result = 0;
std::array<char, 4> g_loadfile_version = {'3', '0', '0', '0'};

namespace {

constexpr u32 kEntryBytes = 16;
constexpr u32 kSizeMask = 0x7FFFFFFF;  // bit 31 of a transfer's size is not part of it
constexpr u32 kSif0 = 5;               // the EE DMA channel that brings IOP packets
constexpr u32 kResetTextMax = 80;
constexpr u32 kResetTextAt = 24;
constexpr std::string_view kLoader = "rom0:UDNL";
// A replacement image is read whole for its scan; a directory record claiming more is damaged.
constexpr u64 kScanLimit = 64ull << 20;
constexpr u32 kTraceWords = 16;

const char *kEeRead = "SIF packet from EE";

u32 word_at(const u8 *p) {
    u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

// --- Transfers ------------------------------------------------------------------------------------

void release_slot(u32 destination) {
    if (g_iop_rpc_packets == 0) return;
    const u32 base = g_iop_rpc_packets & kIopMask;
    const u32 at = destination & kIopMask;
    if (at >= base && at - base < kSlots * kSlotBytes && (at - base) % kSlotBytes == 0) {
        const u32 slot = (at - base) / kSlotBytes;
        g_iop_rpc_packet_busy[slot] = false;
        g_iop_rpc_packet_reply[slot] = 0;
        return;
    }
    for (u32 slot = 0; slot < kSlots; ++slot) {
        if (!g_iop_rpc_packet_busy[slot] || g_iop_rpc_packet_reply[slot] == 0) continue;
        if (g_iop_rpc_packet_reply[slot] != destination) continue;
        g_iop_rpc_packet_busy[slot] = false;
        g_iop_rpc_packet_reply[slot] = 0;
        const u32 packet = base + slot * kSlotBytes;
        iop::write32(packet + 16, 0);
        iop::write32(packet + 24, 0);
        return;
    }
}

namespace {

void copy_to_iop(u32 source, u32 destination, u32 size_word) {
    const u32 size = size_word & kSizeMask;
    iop::watch_copy("EE DMA (sceSifSetDma)", destination, source, size, 0);
    const u32 room = std::min(kIopBytes - (destination & kIopMask), kEeBytes - source);
    u32 count = 0;
    if (size > room) {
        iop::bad_span("EE sceSifSetDma", source, size, "cut to fit");
        count = room;
    } else {
        // The DMA moves whole quadwords.
        count = std::min((size_word + 15) & 0x7FFFFFF0u, room);
    }
    std::memcpy(iop::g_ram + (destination & kIopMask), g_ram + source, count);
    release_slot(destination);
}

// --- The reset request ------------------------------------------------------------------------------

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The first offset of `tag` in the bytes that leaves at least 16 bytes from there, if any.
std::optional<std::size_t> find_tag(const std::vector<u8> &bytes, std::string_view tag) {
    const auto it = std::search(bytes.begin(), bytes.end(), tag.begin(), tag.end());
    if (it == bytes.end()) return std::nullopt;
    const auto at = static_cast<std::size_t>(it - bytes.begin());
    if (bytes.size() - at < 16) return std::nullopt;
    return at;
}

// A replacement IOP image names its FILEIO and LOADFILE versions; the FILEIO protocol follows them.
void scan_image(const std::string &path) {
    const std::optional<disc::Entry> entry = disc::find(path);
    if (!entry || entry->directory) return;
    if (entry->size > kScanLimit) {
        std::fprintf(stderr, "[sif] %s: %u bytes is too large to scan (damaged image?)\n", path.c_str(), entry->size);
        return;
    }
    const u64 bytes = (static_cast<u64>(entry->size) + disc::kSectorSize - 1) / disc::kSectorSize * disc::kSectorSize;
    if (bytes == 0) return;
    std::vector<u8> image(bytes, 0);
    if (!disc::read(entry->sector, static_cast<u32>(bytes / disc::kSectorSize), image.data())) return;

    // The image's table of modules: 16-byte entries up to the first that starts with a zero.
    for (std::size_t at = 0; at < image.size() && image[at] != 0; at += 16)
        if (std::memcmp(image.data() + at, "FILEIO\0", 7) == 0) g_fileio_async = true;

    if (const auto at = find_tag(image, "PsIIfileio  ")) {
        const char *version = reinterpret_cast<const char *>(image.data() + *at + 12);
        const bool digits = std::all_of(version, version + 4, [](char c) { return c >= '0' && c <= '9'; });
        if (digits && std::memcmp(version, "2000", 4) < 0) g_fileio_async = false;
        std::fprintf(stderr, "[sif] FILEIO from %s reports %.4s, %s protocol\n", path.c_str(), version,
                     g_fileio_async ? "asynchronous" : "synchronous");
    }
    if (const auto at = find_tag(image, "PsIIloadfile")) {
        std::memcpy(g_loadfile_version.data(), image.data() + *at + 12, 4);
        std::fprintf(stderr, "[sif] LOADFILE from %s reports %.4s\n", path.c_str(), g_loadfile_version.data());
    }
}

void reset_request(u32 source) {
    const u32 length = ee_word(source + 16);
    const EeBytes packet(source, kResetTextAt + std::min(length, kResetTextMax));
    const u32 command = packet.word(8);
    const u32 mode = packet.word(20);
    const char *chars = reinterpret_cast<const char *>(packet.data() + kResetTextAt);
    const std::string text(chars, strnlen(chars, std::min(length, kResetTextMax)));
    std::fprintf(stderr, "[sif] IOP reboot requested with \"%s\"\n", text.c_str());

    if (contains(text, "IOPRP")) g_fileio_async = true;
    if (const std::size_t blank = text.find(' '); blank != std::string::npos) scan_image(text.substr(blank + 1));

    std::string_view rest = text;
    if (rest.starts_with(kLoader)) rest.remove_prefix(kLoader.size());
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);

    if (command != kCmdReset) {
        std::fprintf(stderr, "[sif] that transfer to IOP address 0 carries command 0x%08X, not a reset\n", command);
        return;
    }
    if (rest.empty()) {
        // The IOP starts again from its own modules: the game's modules and threads are gone, the
        // EE's side of the link stays.
        const std::size_t modules = iop::kernel::g_modules.size();
        const std::size_t threads = iop::kernel::g_threads.size();
        const u32 mainaddr = g_mainaddr;
        const u32 msflag = g_msflag;
        const u32 ee_recv = g_ee_recv;
        iop::soft_reset();
        g_mainaddr = mainaddr;
        g_msflag = msflag;
        g_ee_recv = ee_recv;
        g_boot_end = iop::kernel::now() + iop::kernel::usec_to_cycles(kBootDelayUs);
        std::fprintf(stderr,
                     "[sif] the IOP starts from its own modules (mode %u): %zu modules and %zu threads of the game "
                     "are gone\n",
                     mode, modules, threads);
        return;
    }
    // A replacement image: the IOP keeps its modules and threads; only the boot delay starts.
    g_boot_end = iop::kernel::now() + iop::kernel::usec_to_cycles(kBootDelayUs);
}

void trace_to_ee(const std::vector<u8> &packet) {
    if (packet.empty()) {
        std::fprintf(stderr, "[sif] to EE: SIF0 interrupt of an IOP sceSifSetDma\n");
        return;
    }
    if (packet.size() >= 12 && word_at(packet.data() + 8) == kCmdEnd) return;
    const u32 command = packet.size() >= 12 ? word_at(packet.data() + 8) : 0;
    std::fprintf(stderr, "[sif] to EE: command 0x%08X:", command);
    for (std::size_t i = 0; i < kTraceWords && 4 * i + 4 <= packet.size(); ++i)
        std::fprintf(stderr, " %08X", word_at(packet.data() + 4 * i));
    std::fprintf(stderr, "\n");
}

}  // namespace

// --- Reading EE memory ---------------------------------------------------------------------------------

EeBytes::EeBytes(u32 address, u32 size) : data_(nullptr) {
    const u32 at = address & kEeMask;
    if (static_cast<u64>(at) + size <= kEeBytes) {
        data_ = g_ram + at;
        return;
    }
    // EE addresses wrap at 32 MiB everywhere else too.
    iop::bad_span(kEeRead, address, size, "read round to the start");
    copy_.resize(size);
    for (u32 i = 0; i < size; ++i) copy_[i] = g_ram[(address + i) & kEeMask];
    data_ = copy_.data();
}

u32 EeBytes::word(u32 offset) const { return word_at(data_ + offset); }

u32 ee_word(u32 address) {
    u32 v = 0;
    for (u32 i = 0; i < 4; ++i) v |= static_cast<u32>(g_ram[(address + i) & kEeMask]) << (8 * i);
    return v;
}

// --- Registers -------------------------------------------------------------------------------------------

u32 smflag() {
    if (g_boot_end == 0) return g_smflag;
    if (iop::kernel::now() < g_boot_end) return g_smflag & ~kBootBits;
    g_boot_end = 0;
    g_smflag |= kBootBits;
    return g_smflag;
}

u32 get_reg(u32 which) {
    switch (which) {
        case 1: return g_mainaddr;
        case 2: return kCommandBuffer;
        case 3: return g_msflag;
        case 4: return smflag();
        case 0x80000002: return 1;
        default: return 0;
    }
}

void set_reg(u32 which, u32 value) {
    if (which == 1) g_mainaddr = value;
    if (which == 3) g_msflag |= value;
}

// --- EE DMA ------------------------------------------------------------------------------------------------

u32 set_dma(u32 list, u32 count) {
    if (count == 0) count = 1;
    // A list longer than EE memory is not a list: refused whole, as id 0 (no transfer).
    if (count > kEeBytes / kEntryBytes) {
        std::fprintf(stderr,
                     "[sif] EE sceSifSetDma of %u transfers at 0x%08X refused: the list is larger than EE memory\n",
                     count, list);
        return 0;
    }
    u64 total = 0;
    for (u32 i = 0; i < count; ++i) {
        const EeBytes entry(list + kEntryBytes * i, kEntryBytes);
        const u32 source = entry.word(0) & kEeMask;
        const u32 destination = entry.word(4);
        const u32 size_word = entry.word(8);
        const u32 size = size_word & kSizeMask;
        if (destination == kCommandBuffer) {
            interpret(source, size);
        } else if (destination == kResetRequest) {
            reset_request(source);
        } else if (destination == kDataMarker) {
            g_data_addr = source;
        } else {
            copy_to_iop(source, destination, size_word);
        }
        total += size;
    }
    // Two EE cycles per byte and a start-up cost.
    g_ee_dma_done = std::max(now(), g_ee_dma_done) + 2 * total + 256;
    return g_ee_dma_id++;
}

s32 dma_stat(u32 id) {
    if (id + 1 != g_ee_dma_id) return -1;
    return now() < g_ee_dma_done ? 0 : -1;
}

// --- Packets to the EE ------------------------------------------------------------------------------------

void queue_packet(std::vector<u8> packet) {
    g_outgoing.push_back(std::move(packet));
    pump();
}

void packet_processed() {
    g_processed = true;
    pump();
}

void pump() {
    // Binds whose server never came are answered with server 0.
    for (auto it = g_binds.begin(); it != g_binds.end();) {
        if (it->second.deadline >= now()) {
            ++it;
            continue;
        }
        std::fprintf(stderr, "[sif] bind to 0x%08X timed out\n", it->first);
        std::array<u32, kEndBytes / 4> reply = it->second.reply;
        reply[9] = 0;
        std::vector<u8> bytes(kEndBytes);
        std::memcpy(bytes.data(), reply.data(), kEndBytes);
        g_outgoing.push_back(std::move(bytes));
        it = g_binds.erase(it);
    }
    if (iop::kernel::g_trace_hle && !g_outgoing.empty() && !g_processed)
        std::fprintf(stderr, "[sif] %zu packets wait for the EE\n", g_outgoing.size());
    if (!g_processed || g_outgoing.empty() || g_ee_recv == 0) return;

    const std::vector<u8> packet = std::move(g_outgoing.front());
    g_outgoing.pop_front();
    if (iop::kernel::g_trace_modules) trace_to_ee(packet);
    if (!packet.empty()) {
        const u32 room = kEeBytes - g_ee_recv;
        u32 count = static_cast<u32>(packet.size());
        if (count > room) {
            iop::bad_span("SIF packet to EE", g_ee_recv, packet.size(), "cut at the end of EE memory");
            count = room;
        }
        std::memcpy(g_ram + g_ee_recv, packet.data(), count);
        watch_span(g_ee_recv, count, "sif:pump");
    }
    g_processed = false;
    hw::dmac_raise(kSif0);
}

// --- Reset --------------------------------------------------------------------------------------------------

void reset() {
    g_mainaddr = 0;
    g_msflag = 0;
    g_smflag = kBootBits;
    g_boot_end = 0;
    g_data_addr = 0;
    g_ee_recv = 0;
    g_processed = true;
    g_ee_dma_id = 1;
    g_ee_dma_done = 0;
    g_outgoing.clear();

    g_servers.clear();
    g_guest_servers.clear();
    g_server_order.clear();
    g_binds.clear();
    g_held_calls.clear();
    g_hle_replies.clear();
    g_requests.clear();
    g_queue_threads.clear();
    g_cmd_handlers.clear();
    g_exec_return.clear();
    g_iop_binds.clear();
    g_iop_clients.clear();
    g_taken.clear();
    g_sreg.fill(0);

    g_iop_rpc_packets = 0;
    g_iop_rpc_next_packet = 0;
    g_iop_rpc_packet_busy.fill(false);
    g_iop_rpc_packet_reply.fill(0);
    g_iop_rpc_id = 1;
    g_iop_dma_id = 1;
    g_fileio_async = false;
    g_fileio_result = 0;
}

}  // namespace ps2::sif

namespace ps2::iop::kernel {

void install_sif() {
    sif::install();
    sif::install_libraries();
    sif::install_servers();
    install_cdvdfsv();
}

}  // namespace ps2::iop::kernel
