#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_sink.h"

namespace vexo::test {

// A log line the library must have written: the source file's base name and
// the text that follows "file:line ".
struct ExpectedLine {
    std::string file;
    std::string text;
};

// Checks that records are exactly the expected lines, in order, each at
// LOG_ERR in the user facility, with a line number that points at a logging
// call in that source file.
::testing::AssertionResult LogLinesAre(const std::vector<LogRecord> &records,
                                       const std::vector<ExpectedLine> &expected);

// Takes what the system log received and checks it.
#define EXPECT_LOG(...) \
    EXPECT_TRUE(::vexo::test::LogLinesAre(::vexo::test::SystemLog()->Take(), {__VA_ARGS__}))
#define EXPECT_NO_LOG() EXPECT_TRUE(::vexo::test::LogLinesAre(::vexo::test::SystemLog()->Take(), {}))

}  // namespace vexo::test
