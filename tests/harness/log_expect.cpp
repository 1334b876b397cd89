/*
 * Compares received log records with the lines a test expects, stopping at the first mismatch. The
 * number of records is checked first, then for each pair the priority, the file name, the text and
 * the line number. That number is looked up in the library's source tree, which
 * VEXO_LIB_SOURCE_DIR must name at build time. Most failures also print every received record, so
 * a mismatch can be understood from the test output alone.
 */
#include "log_expect.h"

#include <syslog.h>

#include <fstream>
#include <sstream>

#ifndef VEXO_LIB_SOURCE_DIR
#error "VEXO_LIB_SOURCE_DIR must name the library's source directory"
#endif

namespace vexo::test {
namespace {

std::string SourceLine(const std::string &file, int line)
{
    std::ifstream in(std::string(VEXO_LIB_SOURCE_DIR) + "/" + file);
    std::string text;
    for (int i = 1; i <= line && std::getline(in, text); ++i) {
        if (i == line) {
            return text;
        }
    }
    return {};
}

std::string Describe(const std::vector<LogRecord> &records)
{
    std::ostringstream out;
    out << records.size() << " line(s) received:";
    for (const auto &record : records) {
        out << "\n  [" << record.severity << "/" << record.facility << "] " << record.message;
    }
    return out.str();
}

}  // namespace

::testing::AssertionResult LogLinesAre(const std::vector<LogRecord> &records,
                                       const std::vector<ExpectedLine> &expected)
{
    if (records.size() != expected.size()) {
        return ::testing::AssertionFailure()
               << "expected " << expected.size() << " line(s); " << Describe(records);
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const LogRecord &record = records[i];
        const ExpectedLine &want = expected[i];
        // Records hold the facility already shifted down by three bits, while LOG_USER is defined
        // in its shifted-up form, so it is shifted here too.
        if (record.severity != LOG_ERR || record.facility != (LOG_USER >> 3)) {
            return ::testing::AssertionFailure()
                   << "line " << i << " not at LOG_ERR/LOG_USER; " << Describe(records);
        }
        const std::string prefix = want.file + ":";
        const std::string &message = record.message;
        std::size_t space = message.find(' ');
        if (message.compare(0, prefix.size(), prefix) != 0 || space == std::string::npos ||
            message.substr(space + 1) != want.text) {
            return ::testing::AssertionFailure() << "line " << i << " should be \"" << want.file << ":<line> "
                                                 << want.text << "\"; " << Describe(records);
        }
        // For "comm_to_host.cpp:42 Failed" the prefix is 17 characters long and the first space is
        // at 19, so the two characters from 17 on, "42", are the number.
        const std::string number = message.substr(prefix.size(), space - prefix.size());
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) {
            return ::testing::AssertionFailure()
                   << "line " << i << " has no line number; " << Describe(records);
        }
        const std::string source = SourceLine(want.file, std::stoi(number));
        if (source.find("VEXO_") == std::string::npos && source.find("syslog") == std::string::npos) {
            return ::testing::AssertionFailure() << "line " << i << " names " << want.file << ":" << number
                                                 << ", which is not a logging call: \"" << source << "\"";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace vexo::test
