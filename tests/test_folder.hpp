// A folder of the running test's own under the temporary directory: prefix, process id and test
// name, made empty at the start and removed at the end. The process id keeps two runs of the same
// test at once (from two build trees) out of each other's folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace test_support {

struct TestFolder {
    std::filesystem::path path;
    explicit TestFolder(const std::string &prefix)
        : path(std::filesystem::temp_directory_path() /
               (prefix + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
        make_empty();
    }
    ~TestFolder() {
        std::error_code ec;  // a destructor must not throw
        std::filesystem::remove_all(path, ec);
    }
    TestFolder(const TestFolder &) = delete;
    TestFolder &operator=(const TestFolder &) = delete;
    std::string operator/(const std::string &name) const { return (path / name).string(); }
    // For a test that starts its fixture again within itself.
    void make_empty() const {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
};

}  // namespace test_support
