// Helpers of the launcher tests: a scratch folder and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "launcher/fixture.hpp"

namespace launcher_test {

// A fresh folder, removed with everything in it when the object goes.
class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "corvid-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "cannot make a scratch folder";
        dir_ = pattern;
    }
    ~Scratch() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
    const std::string &dir() const { return dir_; }
    std::string operator/(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

inline void put(const std::string &path, const std::string &data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    ASSERT_EQ(std::fwrite(data.data(), 1, data.size(), f), data.size()) << path;
    ASSERT_EQ(std::fclose(f), 0) << path;
}

inline std::string get(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return "(missing)";
    std::string data;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, n);
    std::fclose(f);
    return data;
}

// The fixture installation in a scratch folder.
struct Installation : Scratch {
    Installation() {
        std::string error;
        EXPECT_TRUE(write_installation(dir(), error)) << error;
    }
};

}  // namespace launcher_test
