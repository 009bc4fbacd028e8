// An options object owned by one test, set by chained calls that expect
// each value to be taken.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "zophttp.h"

namespace testsupport {

struct Options {
    OptionsHandle handle = zopCreateOptions();
    Options() = default;
    Options(const Options&) = delete;
    Options& operator=(const Options&) = delete;
    ~Options() { zopDeleteOptions(handle); }
    Options& Number(int32_t option, int64_t value) {
        EXPECT_EQ(1, zopOptionsSetNumber(handle, option, value)) << "option " << option << " = " << value;
        return *this;
    }
    Options& Text(int32_t option, const std::string& value) {
        EXPECT_EQ(1, zopOptionsSetText(handle, option, value.c_str())) << "option " << option;
        return *this;
    }
    Options& Credentials(const std::string& user, const std::string& password) {
        return Text(ZOPOPT_USER, user).Text(ZOPOPT_PASSWORD, password);
    }
};

}  // namespace testsupport
