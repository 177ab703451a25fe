// The RPC servers that the console's IOP gives the EE, built in: module loading (LOADFILE), file
// I/O (FILEIO, in its synchronous and asynchronous protocols) and the IOP heap (IOPHEAP). Each reads
// its request from EE memory at the data marker's address and writes its results at the call's
// receive address; a module load holds its reply until the module's start is done.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "io.hpp"
#include "cdvd.hpp"
#include "iop/hw.hpp"
#include "iop/libs.hpp"
#include "sif_link.hpp"
#include "watch.hpp"

namespace ps2::sif {

// Answers RPC calls by turning request words in EE memory into module loads, file operations and
// IOP heap calls, then storing the results in EE memory. The handlers share one signature: true
// lets the reply go out now, while false, which comes from a started load alone, leaves the call
// open until load_done completes it. Every result written here passes through put_ee, which masks
// the address, cuts the span at the end of EE memory and reports it to the watch. g_fileio_async
// picks the file protocol for each call, and function 255 of the asynchronous one sets
// g_fileio_result for the later replies.
void put_ee(const char *what, const char *watch, u32 address, const void *data, u64 size) {
    const u32 at = address & kEeMask;
    u64 count = size;
    if (count > kEeBytes - at) {
        iop::bad_span(what, address, size, "cut at the end of EE memory");
        count = kEeBytes - at;
    }
    if (count == 0) return;
    std::memcpy(g_ram + at, data, count);
    watch_span(at, static_cast<u32>(count), watch);
}

void put_ee_words(const char *what, const char *watch, u32 address, std::initializer_list<u32> words) {
    put_ee(what, watch, address, words.begin(), 4 * words.size());
}

// The scan stops at limit or at the end of EE memory, whichever is nearer, so text with no zero
// byte comes back cut instead of being read past the array. The result is a copy that later EE
// writes don't change.
std::string ee_string(u32 address, u32 limit) {
    const u32 at = address & kEeMask;
    const u32 most = static_cast<u32>(std::min<u64>(limit, kEeBytes - at));
    const char *chars = reinterpret_cast<const char *>(g_ram + at);
    return std::string(chars, strnlen(chars, most));
}

namespace {

namespace kernel = iop::kernel;

constexpr u32 kLoadfile = 0x80000006;
constexpr u32 kFileio = 0x80000001;
constexpr u32 kIopheap = 0x80000003;

constexpr u32 kPathLimit = 4096;
constexpr u32 kModuleNameLimit = 252;
// A module name read at +8 with its limit of 252 ends at 8 + 252 = 260, just where the argument
// text starts.
constexpr u32 kArgsAt = 260;
constexpr u32 kArgsLimit = 252;
constexpr s32 kNoSuchModule = -202;
constexpr s32 kNoSuchDevice = -19;
constexpr u32 kStatBytes = 40;
constexpr u32 kHeapPiece = 0x10000;

u32 word(u32 address) { return ee_word(address); }

void answer_word(u32 recv, u32 value, const char *what) { put_ee_words(what, "sif:rpc_result", recv, {value}); }

void answer_version(u32 recv) { put_ee("loadfile version", "sif:loadfile_version", recv, g_loadfile_version.data(), 4); }

// The argument text of a load: the first min(length, 252) bytes at +260.
std::string load_args(u32 send, u32 length) {
    const u32 at = (send + kArgsAt) & kEeMask;
    const u32 count = static_cast<u32>(std::min<u64>({length, kArgsLimit, kEeBytes - at}));
    return std::string(reinterpret_cast<const char *>(g_ram + at), count);
}

// The completion of a module load: the id and start result, then the reply of the call it belongs to.
iop::ModuleDone load_done(u32 recv) {
    // The client is taken now and captured by value, because the completion may run after the
    // server has moved on to another call.
    const u32 client = serving_client();
    return [recv, client](s32 id, s32 result) {
        // Both words must be in place before complete_call releases the reply, as the caller may
        // read them once it arrives.
        put_ee_words("loadfile result", "sif:rpc_result", recv, {static_cast<u32>(id), static_cast<u32>(result)});
        complete_call(kLoadfile, client);
    };
}

// A load's immediate answer: a refusal replies now with its error, a start holds the reply.
bool load_answer(s32 result, u32 recv) {
    if (result >= 0) return false;
    put_ee_words("loadfile result", "sif:rpc_result", recv, {static_cast<u32>(result), 0});
    return true;
}

u32 iop_word(u32 address) { return iop::read32(address); }
u16 iop_half(u32 address) { return iop::read16(address); }

// The bytes a module image in IOP memory at `a` spans (its headers and the sections and segments they
// name), or 0 when it is no ELF or its headers do not fit IOP memory.
u64 measure_image(u32 a) {
    const u64 room = kIopBytes - a;
    // The address test comes first so that the four magic bytes can be compared within memory:
    // 0x1FFFFC + 4 = 0x200000.
    if (a > 0x1FFFFC || std::memcmp(iop::g_ram + a, "\x7F" "ELF", 4) != 0) return 0;
    // The last header field read is the half at +0x30, which ends at +0x32. The highest address
    // that passes is thus 0x1FFFCE, as 0x1FFFCE + 0x32 = 0x200000.
    if (a >= 0x1FFFCF) {
        // The word at +0x20 is reported only if it can be read: from 0x1FFFDC it ends at exactly
        // 0x200000, and above that 0 is reported.
        iop::bad_span("loadfile module headers", a, a > 0x1FFFDC ? 0 : iop_word(a + 0x20), "module refused");
        return 0;
    }
    const u64 phoff = iop_word(a + 0x1C);
    const u64 shoff = iop_word(a + 0x20);
    const u64 phentsize = iop_half(a + 0x2A);
    const u64 phnum = iop_half(a + 0x2C);
    const u64 shentsize = iop_half(a + 0x2E);
    const u64 shnum = iop_half(a + 0x30);
    // Starts from the end of the section header table, which often closes the file: an offset of
    // 0x5000 with 10 entries of 40 bytes gives 0x5190. The loops below can only raise it.
    u64 extent = shoff + shentsize * shnum;
    const auto refuse = [&] {
        iop::bad_span("loadfile module headers", a, extent, "module refused");
        return u64{0};
    };
    for (u64 i = 0; i < phnum; ++i) {
        const u64 at = phoff + i * phentsize;
        // 20 bytes reach the end of the file size at +16, the last field used here. Offsets are
        // kept in 64 bits, so large header values can't wrap round and pass the test.
        if (at + 20 > room) return refuse();
        extent = std::max(extent, u64{iop_word(a + static_cast<u32>(at) + 4)} + iop_word(a + static_cast<u32>(at) + 16));
    }
    for (u64 j = 0; j < shnum; ++j) {
        const u64 at = shoff + j * shentsize;
        // Only the type at +4 is needed at first, so a section without file data passes with just
        // 8 bytes of its header in memory. The others need 24, up to the end of the size at +20.
        if (at + 8 > room) return refuse();
        const u32 header = a + static_cast<u32>(at);
        // Such a section has a size but takes no room in the image; counting it would stretch the
        // extent over unrelated memory.
        if (iop_word(header + 4) == 8) continue;  // no bits in the file
        if (at + 24 > room) return refuse();
        extent = std::max(extent, u64{iop_word(header + 16)} + iop_word(header + 20));
    }
    return extent;
}

bool loadfile(u32 function, u32 send, u32, u32 recv, u32) {
    switch (function) {
        case 0: {
            const std::string path = ee_string(send + 8, kPathLimit);
            const std::string args = load_args(send, word(send));
            std::fprintf(stderr, "[loadfile] %s\n", path.c_str());
            return load_answer(iop::load_module(path, args, load_done(recv)), recv);
        }
        case 6: {
            const u32 a = word(send) & kIopMask;
            const u64 room = kIopBytes - a;
            const u64 size = measure_image(a);
            // measure_image checks that the headers fit, not the data they name, so the extent may
            // pass the end of memory and is cut here before the copy.
            const u64 count = std::min(size, room);
            std::fprintf(stderr, "[loadfile] buffer at 0x%X, %u bytes\n", a, static_cast<u32>(count));
            if (size == 0) return load_answer(-1, recv);
            // The loader gets its own copy, so IOP memory that changes during the load doesn't
            // alter the image being read.
            const std::vector<u8> image(iop::g_ram + a, iop::g_ram + a + count);
            const std::string args = load_args(send, word(send + 4));
            return load_answer(iop::load_module_buffer(image, "buffer", args, load_done(recv)), recv);
        }
        case 9: {
            const std::string name = ee_string(send + 8, kModuleNameLimit);
            s32 id = kNoSuchModule;
            for (const auto &[module_id, m] : kernel::modules()) {
                // The sizes must be compared first: std::equal takes no end for the second name
                // and would read past a shorter one. Case is ignored, and the first match in table
                // order wins.
                const bool same = m.name.size() == name.size() &&
                                  std::equal(name.begin(), name.end(), m.name.begin(), [](char x, char y) {
                                      // tolower is undefined for negative values, which a plain
                                      // char above 0x7F can be, hence the casts.
                                      return std::tolower(static_cast<unsigned char>(x)) ==
                                             std::tolower(static_cast<unsigned char>(y));
                                  });
                if (same) {
                    id = module_id;
                    break;
                }
            }
            answer_word(recv, static_cast<u32>(id), "loadfile result");
            return true;
        }
        case 255: answer_version(recv); return true;
        default:
            std::fprintf(stderr, "[loadfile] method %u\n", function);
            answer_word(recv, 0, "loadfile result");
            return true;
    }
}

// --- FILEIO ---------------------------------------------------------------------------------------

// Reads from a descriptor into EE memory, cut at its end: the count.
s32 file_read(s32 fd, u32 buffer, u32 size) {
    const u32 at = buffer & kEeMask;
    u32 n = size;
    if (n > kEeBytes - at) {
        iop::bad_span("fileio read", buffer, size, "cut at the end of EE memory");
        // The cut also limits what is asked of the file, so its position moves no further than the
        // bytes delivered: 0x200 bytes wanted with 0x100 left reads 0x100.
        n = kEeBytes - at;
    }
    std::vector<u8> scratch(n);
    const s32 count = iop::io::read(fd, scratch.data(), n);
    if (count > 0) put_ee("fileio read", "sif:file_read", at, scratch.data(), static_cast<u32>(count));
    return count;
}

// Descriptors 1 and 2 print on the IOP console (whole lines, the text up to its first zero byte,
// cut at the end of EE memory) and answer the size; the others answer what ioman's write does,
// since nothing else is written anywhere.
s32 file_write(s32 fd, u32 buffer, u32 size) {
    const u32 at = buffer & kEeMask;
    const u32 n = static_cast<u32>(std::min<u64>(size, kEeBytes - at));
    const s32 result = iop::io::write(fd, g_ram + at, n);
    // The console answer is the size asked for, not the cut one: 64 bytes with 16 left before the
    // end of memory print at most 16 and still answer 64.
    return fd == 1 || fd == 2 ? static_cast<s32>(size) : result;
}

s32 file_open(const std::string &path, u32 flags) {
    const s32 fd = iop::io::open(path, flags);
    std::fprintf(stderr, "[fileio] open %s -> %d\n", path.c_str(), fd);
    return fd;
}

// Arguments start at +0 of the request, and the outcome is a single word at recv, written after
// the operation is done.
bool fileio_sync(u32 function, u32 send, u32 recv) {
    s32 result = 0;
    switch (function) {
        case 0: result = file_open(ee_string(send + 4, kPathLimit), word(send)); break;
        case 1: result = iop::io::close(static_cast<s32>(word(send))); break;
        case 2: result = file_read(static_cast<s32>(word(send)), word(send + 4), word(send + 8)); break;
        case 3: result = file_write(static_cast<s32>(word(send)), word(send + 4), word(send + 8)); break;
        case 4:
            result = static_cast<s32>(iop::io::seek(static_cast<s32>(word(send)), static_cast<s32>(word(send + 4)),
                                                    static_cast<s32>(word(send + 8))));
            break;
        case 12: {
            u32 mode = 0;
            u32 size = 0;
            if (!iop::io::stat(ee_string(send + 4, kPathLimit), mode, size)) {
                result = iop::io::kNoSuchFile;
                break;
            }
            // The record has 10 words, with the mode in word 0, the size in word 2 and the rest
            // zero. It goes to the address in the request's first word, and only when the file
            // exists.
            u32 record[kStatBytes / 4] = {};
            record[0] = mode;
            record[2] = size;
            put_ee("fileio getstat", "sif:fileio_stat", word(send), record, sizeof record);
            break;
        }
        case 255: break;
        default:
            std::fprintf(stderr, "[fileio] method %u\n", function);
            result = -1;
            break;
    }
    answer_word(recv, static_cast<u32>(result), "fileio result");
    return true;
}

// The asynchronous protocol's result: the header and body at the result block the game gave, then
// the file-result packet, which reaches the EE before the call's end packet.
void fileio_reply(u32 send, u32 function, const std::vector<u32> &body) {
    // The block address is 0 until function 255 gives one; until then the results are dropped, but
    // the packet is still queued.
    if (g_fileio_result != 0) {
        // Three request words are echoed with the function number, so the game can match the
        // result to its request. They fill 16 bytes, which is why the body starts at +16.
        put_ee_words("fileio result block", "sif:fileio_hdr", g_fileio_result,
                     {word(send), function, word(send + 4), word(send + 8)});
        put_ee("fileio result block", "sif:fileio_body", g_fileio_result + 16, body.data(), 4 * body.size());
    }
    std::vector<u8> packet(kHeaderBytes, 0);
    const u32 header[3] = {kHeaderBytes, 0, kCmdFileResult};
    std::memcpy(packet.data(), header, sizeof header);
    queue_packet(std::move(packet));
}

// The result depends on the path alone: one starting with "cdrom" gives 0, others -19. The
// commands with output store their word in either case.
s32 devctl(const std::string &path, u32 command, u32 output) {
    const s32 result = path.size() >= 5 && path.starts_with("cdrom") ? 0 : kNoSuchDevice;
    switch (command) {
        case 0x430C: break;
        case 0x4320: put_ee_words("fileio devctl", "sif:fileio_devctl", output, {0}); break;
        case 0x4322: put_ee_words("fileio devctl", "sif:fileio_devctl", output, {10}); break;
        case 0x4325: put_ee_words("fileio devctl", "sif:fileio_devctl", output, {2}); break;
        default: std::fprintf(stderr, "[fileio] devctl %s 0x%X\n", path.c_str(), command); break;
    }
    return result;
}

bool fileio_async(u32 function, u32 send, u32 recv) {
    // This 1 only acknowledges the call; the real outcome travels through fileio_reply. The work
    // itself is still done before the handler returns.
    answer_word(recv, 1, "fileio result");
    const auto one = [](s32 v) { return std::vector<u32>{static_cast<u32>(v), 0, 0, 0}; };
    std::vector<u32> body;
    switch (function) {
        case 0: body = one(file_open(ee_string(send + 20, kPathLimit), word(send + 12))); break;
        case 1: body = one(iop::io::close(static_cast<s32>(word(send + 12)))); break;
        case 2: body = one(file_read(static_cast<s32>(word(send + 12)), word(send + 16), word(send + 20))); break;
        case 3: body = one(file_write(static_cast<s32>(word(send + 12)), word(send + 16), word(send + 20))); break;
        case 4:
            body = one(static_cast<s32>(iop::io::seek(static_cast<s32>(word(send + 12)),
                                                      static_cast<s32>(word(send + 16)),
                                                      static_cast<s32>(word(send + 20)))));
            break;
        case 12: {
            u32 mode = 0;
            u32 size = 0;
            const bool found = iop::io::stat(ee_string(send + 16, kPathLimit), mode, size);
            // Two words, the status and the EE address from the request, come before a stat record
            // of 10 words, hence 12. Mode and size sit at 2 + 0 and 2 + 2, as in the synchronous
            // record, but nothing is written to that address here.
            body.assign(12, 0);
            body[0] = static_cast<u32>(found ? 0 : iop::io::kNoSuchFile);
            body[1] = word(send + 12);
            body[2] = found ? mode : 0;
            body[4] = found ? size : 0;
            break;
        }
        case 23: body = one(devctl(ee_string(send + 12, kPathLimit), word(send + 2060), word(send + 2068))); break;
        case 255:
            // This call only sets up the protocol: the version overwrites the 1 stored above, and
            // returning here skips the result block and its packet.
            g_fileio_result = word(send) & kEeMask;
            answer_version(recv);
            return true;
        default:
            std::fprintf(stderr, "[fileio] async method %u\n", function);
            body = one(-1);
            break;
    }
    fileio_reply(send, function, body);
    return true;
}

bool fileio(u32 function, u32 send, u32, u32 recv, u32) {
    return g_fileio_async ? fileio_async(function, send, recv) : fileio_sync(function, send, recv);
}

// --- IOPHEAP --------------------------------------------------------------------------------------

// Loads a disc file into IOP memory at `destination`, wrapping over its end: 0 or the open's error.
s32 heap_load(const std::string &path, u32 destination) {
    const s32 fd = iop::io::open(path, 1);
    if (fd < 0) return fd;
    std::vector<u8> piece(kHeapPiece);
    for (;;) {
        const s32 n = iop::io::read(fd, piece.data(), kHeapPiece);
        if (n <= 0) break;
        // Masking each byte's address makes the wrap work at any point within a piece, which one
        // block copy could not do.
        for (s32 i = 0; i < n; ++i) iop::g_ram[destination++ & kIopMask] = piece[static_cast<std::size_t>(i)];
    }
    iop::io::close(fd);
    return 0;
}

// Each function is answered at once with one word. Freeing and unknown functions leave it 0; a
// file load takes its destination at +0 and its path at +4.
bool iopheap(u32 function, u32 send, u32, u32 recv, u32) {
    u32 result = 0;
    switch (function) {
        case 1:
        case 4: result = kernel::alloc(word(send), 0, 0); break;
        case 2: kernel::free(word(send)); break;
        case 3: result = static_cast<u32>(heap_load(ee_string(send + 4, kPathLimit), word(send))); break;
        case 5: result = kIopBytes; break;
        case 6: result = kernel::free_max(); break;
        case 7: result = kernel::free_total(); break;
        default: std::fprintf(stderr, "[iopheap] method %u\n", function); break;
    }
    answer_word(recv, result, "iopheap result");
    return true;
}

}  // namespace

// Saved states name built-in servers by these ids and take the handlers from the running table, so
// a changed id makes older states fail to load. load_done also completes its calls under
// kLoadfile, which must stay the id registered here.
void install_servers() {
    register_hle_server(kLoadfile, loadfile);
    register_hle_server(kFileio, fileio);
    register_hle_server(kIopheap, iopheap);
}

}  // namespace ps2::sif
