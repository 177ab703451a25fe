// libFuzzer target over the memory card: the card file the player names (any size and contents,
// with or without a "fresh" sibling), then card packets as a game's driver sends them, then the
// write-back. A file that cannot be a card is never changed; a card that is written back is a
// whole card.
//
// Input: one byte of choices (1: the file is a card's size, 2: a "fresh" sibling is there, 4: the
// card is written back), two bytes giving the length of the packet stream, the stream (each
// packet: its length n, the reply length m, then n bytes), then the file's bytes.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "options.hpp"
#include "sio2.hpp"

namespace {

constexpr std::size_t kCardBytes = 0x840000;

// The card files live in a folder of this process, in memory where the machine allows (a card
// written back is 8 MiB, synced to disk), made for each input and removed after it.
std::filesystem::path folder() {
    const std::string name = "kestrel-card-fuzz-" + std::to_string(getpid());
    std::error_code ec;
    const bool in_memory = std::filesystem::is_directory("/dev/shm", ec);
    return std::filesystem::path(in_memory ? "/dev/shm" : "/tmp") / name;
}

void put(const std::filesystem::path &path, const std::uint8_t *data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
}

std::string contents(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    namespace sio2 = ps2::iop::sio2;
    if (size < 3) return 0;
    const std::uint8_t choices = data[0];
    const std::size_t stream = std::min<std::size_t>(data[1] | data[2] << 8, size - 3);
    const std::uint8_t *packets = data + 3;
    const std::string file(reinterpret_cast<const char *>(packets + stream), size - 3 - stream);
    const std::filesystem::path dir = folder();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    const std::string path = dir / "card.ps2";
    put(path, packets + stream, file.size());
    if (choices & 1) std::filesystem::resize_file(path, kCardBytes, ec);  // a card with these first bytes
    const std::uintmax_t file_size = std::filesystem::file_size(path, ec);
    const std::string fresh = dir / "card.fresh.ps2";
    std::filesystem::remove(fresh, ec);
    if (choices & 2) put(fresh, data, std::min<std::size_t>(size, 64));
    const std::string fresh_before = (choices & 2) ? contents(fresh) : std::string();

    sio2::forget_card();
    ps2::g_options.memcard = path;
    sio2::open_card();
    std::vector<std::uint8_t> reply;
    for (std::size_t at = 0; at + 2 <= stream;) {
        const std::size_t n = std::min<std::size_t>(packets[at], stream - at - 2);
        const std::size_t m = packets[at + 1];
        const std::vector<std::uint8_t> request(packets + at + 2, packets + at + 2 + n);
        reply.assign(m, 0xFF);
        sio2::card_packet(request, reply.data(), m, 0);
        at += 2 + n;
    }
    if (choices & 4) sio2::flush_cards_now(false);  // a whole card written safely takes a while

    // What is on disk now.
    const bool usable = file_size == 0 || file_size == kCardBytes;
    const std::uintmax_t after = std::filesystem::file_size(path, ec);
    if (!usable && contents(path) != file) __builtin_trap();
    if (usable && after != kCardBytes && after != file_size) __builtin_trap();
    // A fresh sibling of a few bytes cannot be a card either: it stays as it was.
    if ((choices & 2) && contents(fresh) != fresh_before) __builtin_trap();
    if (!(choices & 2) && std::filesystem::exists(fresh) && std::filesystem::file_size(fresh, ec) != kCardBytes)
        __builtin_trap();
    std::vector<std::uint8_t> image;
    if (sio2::card_image(image, true) && image.size() != kCardBytes) __builtin_trap();
    sio2::forget_card();
    std::filesystem::remove_all(dir, ec);
    return 0;
}
