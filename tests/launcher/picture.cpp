/*
 * Turns picture files into vectors of 0xRRGGBB values and back, and runs the launcher program as a
 * child process to paint a picture. render leaves a BMP on disk; its caller loads the bytes and
 * hands them to read_bmp, while read_png loads a PNG to compare with. Both readers fill the same
 * Rgb layout, row by row from the top, so two pictures of equal size can be compared index by
 * index. No state is shared between the functions: a failure comes back as a return value, with
 * the reason only from read_bmp.
 */
#include "launcher/picture.hpp"

#include <png.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

namespace launcher_test {

namespace {

// Little-endian: the bytes 36 00 00 00 give 54. Going through unsigned char keeps a byte of 0x80
// or more from spreading its sign bit over the upper bytes. The caller makes sure that at + 3 is
// inside the string.
std::uint32_t u32(const std::string &d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}

// Reads four bytes and keeps two, so the string must go on for two bytes after the field.
std::uint32_t u16(const std::string &d, std::size_t at) { return u32(d, at) & 0xFFFF; }

}  // namespace

bool write_png(const std::string &path, const Rgb &picture) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(picture.pixels.size() * 3);
    // 0x123456 goes out as 12 34 56, the order PNG_FORMAT_RGB asks for.
    for (std::uint32_t p : picture.pixels) {
        bytes.push_back(static_cast<std::uint8_t>(p >> 16));
        bytes.push_back(static_cast<std::uint8_t>(p >> 8));
        bytes.push_back(static_cast<std::uint8_t>(p));
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.width);
    image.height = static_cast<png_uint_32>(picture.height);
    image.format = PNG_FORMAT_RGB;
    // A row stride of 0 tells libpng that the rows follow each other without padding, as the loop
    // above packed them.
    const bool ok = png_image_write_to_file(&image, path.c_str(), 0, bytes.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

bool read_png(const std::string &path, Rgb &picture) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
    // Set after the header is read, because that call stores the file's own format here, and
    // before PNG_IMAGE_SIZE, which depends on it.
    image.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> bytes(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, bytes.data(), 0, nullptr) == 0) {
        png_image_free(&image);
        return false;
    }
    picture.width = static_cast<int>(image.width);
    picture.height = static_cast<int>(image.height);
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    for (std::size_t i = 0; i < picture.pixels.size(); ++i)
        picture.pixels[i] = static_cast<std::uint32_t>(bytes[i * 3]) << 16 |
                            static_cast<std::uint32_t>(bytes[i * 3 + 1]) << 8 | bytes[i * 3 + 2];
    return true;
}

bool read_bmp(const std::string &d, Rgb &picture, std::string &error) {
    const auto fail = [&error](const std::string &why) {
        error = why;
        return false;
    };
    // 14 bytes of file header and 40 of info header; every field read below lies within them.
    if (d.size() < 54) return fail("shorter than its headers");
    if (d.compare(0, 2, "BM") != 0) return fail("does not begin with BM");
    struct Field {
        const char *name;
        std::uint32_t at, size, want;
    };
    const std::uint32_t width = u32(d, 18), height = u32(d, 22);
    // Offsets from the start of the file. Width and height are left out, as they have no single
    // wanted value.
    const Field fields[] = {
        {"file size", 2, 4, static_cast<std::uint32_t>(d.size())},
        {"reserved", 6, 4, 0},
        {"pixel offset", 10, 4, 54},
        {"header size", 14, 4, 40},
        {"planes", 26, 2, 1},
        {"bits per pixel", 28, 2, 32},
        {"compression", 30, 4, 0},
    };
    for (const Field &f : fields) {
        const std::uint32_t v = f.size == 2 ? u16(d, f.at) : u32(d, f.at);
        if (v != f.want) return fail(std::string(f.name) + " is " + std::to_string(v));
    }
    // A top-down BMP has a negative height, which reads as a huge unsigned number and is refused
    // here too.
    if (width == 0 || height == 0 || width > 10000 || height > 10000) return fail("odd size");
    // For 540 x 766 pixels this is 54 + 413640 * 4 = 1654614 bytes. Rows of four-byte pixels need
    // no padding.
    if (d.size() != 54 + static_cast<std::size_t>(width) * height * 4) return fail("the pixels do not fill the file");
    picture.width = static_cast<int>(width);
    picture.height = static_cast<int>(height);
    picture.pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            // The file's last row is the top one: with a height of 766, y 0 reads stored row 765.
            const std::size_t at = 54 + (static_cast<std::size_t>(height - 1 - y) * width + x) * 4;
            if (d[at + 3] != 0)
                return fail("a fourth byte is not 0 at x " + std::to_string(x) + ", y " + std::to_string(y));
            // Blue is stored first, so the little-endian read already gives 0xRRGGBB.
            picture.pixels[static_cast<std::size_t>(y) * width + x] = u32(d, at) & 0xFFFFFF;
        }
    }
    return true;
}

Rgb gradient_cover() {
    Rgb p;
    p.width = 300;
    p.height = 420;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // Dividing by width - 1 lets the last column reach the end value: red runs from 40 to
            // 240, green from 30 to 150 and blue from 160 down to 60, all within one byte.
            const std::uint32_t r = static_cast<std::uint32_t>(40 + x * 200 / (p.width - 1));
            const std::uint32_t g = static_cast<std::uint32_t>(30 + y * 120 / (p.height - 1));
            const std::uint32_t b = static_cast<std::uint32_t>(160 - (x + y) * 100 / (p.width + p.height - 2));
            p.pixels.push_back(r << 16 | g << 8 | b);
        }
    return p;
}

std::string golden_name(const RenderCase &c) {
    return "render_" + std::to_string(c.tab) + "_" + std::to_string(c.device) + "_" + std::to_string(c.row) + ".png";
}

int render(const std::string &dir, const RenderCase &c, const std::string &bmp) {
    const std::string program = dir + "/Corvid";
    std::error_code ec;
    if (!std::filesystem::exists(program)) std::filesystem::copy_file(KESTREL_BINARY_DIR "/bin/Corvid", program, ec);
    if (ec) return -1;
    const std::vector<std::string> args = {
        program, "--render", std::to_string(c.tab), std::to_string(c.device), std::to_string(c.row), bmp};
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // execv returns only when it fails; _exit then ends the child without running the exit
    // handlers it inherited from the test.
    if (pid == 0) {
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit code and counts as -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace launcher_test
