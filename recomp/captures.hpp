// What a run leaves in the game folder for the next ahead-of-time build: captured code windows
// (named by their address and the CRC-32 of their bytes) and entries.txt, the addresses at which
// code was entered.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <vector>

namespace recomp {

// The content of entries.txt: program addresses in file order (duplicates kept), and offsets into
// captured images by image name, each list in file order.
struct Entries {
    std::vector<std::uint32_t> addresses;
    std::map<std::string, std::vector<std::uint32_t>> offsets;
};

// Reads entries.txt: white-space separated tokens; a token that begins with "#" skips the rest of
// its line; "NAME:OFFSET" is an offset into an image; anything else a program address. Numbers are
// hexadecimal with an optional "0x" and end at the first other character; a token whose number
// does not fit in 32 bits, or that has no digits, is skipped. A file that cannot be opened gives
// empty lists.
Entries read_entries(const std::string &path);
// The same from a stream of the file's text.
Entries read_entries(std::istream &in);

// An image's name: its window address and the CRC-32 of its bytes (the ISO-HDLC CRC, as zip and
// Ethernet use it) as "%08X_%08X".
std::string window_name(std::uint32_t address, const std::uint8_t *bytes, std::uint64_t count);

}  // namespace recomp
