// A test with the library started and a directory of its own: `base`, an
// absolute path under the working directory named after the test's token,
// removed with everything in it once the library has shut down.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "platform/Platform.h"
#include "support/TestServers.h"
#include "zophttp.h"

namespace testsupport {

class DirectoryTest : public ::testing::Test {
public:
    // prefix: the start of the directory's name ("zop-trace-"), the token
    // follows.
    explicit DirectoryTest(std::string prefix) : prefix(std::move(prefix)) {}

    void SetUp() override {
        token = UniqueToken();
        base = std::filesystem::absolute(std::filesystem::u8path(prefix + token)).u8string();
        std::filesystem::create_directories(std::filesystem::u8path(base));
        zopHttpStartup();
    }
    void TearDown() override {
        zopHttpShutdown();
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::u8path(base), ignored);
    }
    // A name inside the test's directory.
    std::string Path(const std::string& name) const { return base + platform::PathSeparator() + name; }

    std::string token, base;

private:
    std::string prefix;
};

}  // namespace testsupport
