// What the fuzz targets share: the input as a file, for readers that take a path.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// Writes `size` bytes to a file of this process named after `name` and answers its path; the file
// is rewritten for every input.
inline std::string as_file(const std::uint8_t *data, std::size_t size, const std::string &name) {
    static const std::string folder = [] {
        char pattern[] = "/tmp/kestrel-fuzz-XXXXXX";
        const char *made = mkdtemp(pattern);
        return std::string(made != nullptr ? made : "/tmp");
    }();
    const std::string path = folder + "/" + name;
    if (std::FILE *f = std::fopen(path.c_str(), "wb")) {
        if (size != 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

}  // namespace fuzz
