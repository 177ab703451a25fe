// A small disc for the file-service tests, built with the disc tests' ISO writer and opened in
// memory: DATA\BIG.BIN (three sectors and a bit, each byte a function of its offset), DATA\A.TXT,
// a file with a long name, and MODULES\HELLO.IRX (the gcc-built IRX fixture).
#pragma once

#include <string>
#include <vector>

#include "disc.hpp"
#include "disc/iso_writer.hpp"
#include "runtime/iop/harness.hpp"

namespace iop_test {

inline constexpr u32 kBigSize = 3 * 2048 + 700;

inline u8 big_byte(u32 offset) { return static_cast<u8>(offset * 7 + offset / 2048); }

inline void open_test_disc() {
    std::string big(kBigSize, '\0');
    for (u32 i = 0; i < kBigSize; ++i) big[i] = static_cast<char>(big_byte(i));
    const std::vector<u8> hello = irx("iop_fixture");
    disc_test::Node root = disc_test::dir("", {
        disc_test::dir("DATA", {disc_test::file("A.TXT;1", "hello"), disc_test::file("BIG.BIN;1", big),
                                disc_test::file("LONGER_NAME_FILE.BIN;1", "x")}),
        disc_test::dir("MODULES", {disc_test::file("HELLO.IRX;1", std::string(hello.begin(), hello.end()))}),
    });
    disc_test::Image image;
    disc_test::write_volume(image, 0, root);
    ps2::disc::open("test.iso", image.bytes.size(), disc_test::memory_reader(image.bytes));
}

}  // namespace iop_test
