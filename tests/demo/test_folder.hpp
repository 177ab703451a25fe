// A folder of the running test's own under the temporary directory, made empty at the start and
// removed at the end: prefix, process id and test name.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace demo_test {

struct TestFolder {
    std::filesystem::path path;
    explicit TestFolder(const std::string &prefix)
        : path(std::filesystem::temp_directory_path() /
               (prefix + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TestFolder() { std::filesystem::remove_all(path); }
    TestFolder(const TestFolder &) = delete;
    TestFolder &operator=(const TestFolder &) = delete;
    std::string operator/(const std::string &name) const { return (path / name).string(); }
};

}  // namespace demo_test
