// What the host-query suites share: the three queries, their request frames,
// the caller's storage with marks in it, and a fixture that also watches the
// core error record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <tuple>

#include "sandboxed_test.h"
#include "vexocore/vexocore.h"
#include "vexopexa/vexopexa.h"

namespace vexo::test::queries {

enum class Query { kSerial, kVersion, kHibernation };

inline const char *QueryName(Query query)
{
    switch (query) {
        case Query::kSerial:
            return "Serial";
        case Query::kVersion:
            return "Version";
        case Query::kHibernation:
            return "Hibernation";
    }
    return "?";
}

inline void PrintTo(Query query, std::ostream *out)
{
    *out << QueryName(query);
}

inline constexpr Query kAllQueries[] = {Query::kSerial, Query::kVersion, Query::kHibernation};

// Test name for a case crossed with a query: "<case>_<query>".
struct CaseAndQueryName {
    template <typename Info>
    std::string operator()(const Info &info) const
    {
        return std::string(std::get<0>(info.param).name) + "_" + QueryName(std::get<1>(info.param));
    }
};

// The request text each query sends, without its NUL.
inline std::string RequestText(Query query)
{
    switch (query) {
        case Query::kSerial:
            return "{\"api\":\"PEXA.CONTAINER.SYSTEM\",\"method\":\"hostserial\"}";
        case Query::kVersion:
            return "{\"api\":\"PEXA.CONTAINER.SYSTEM\",\"method\":\"hostversion\"}";
        case Query::kHibernation:
            return "{\"api\":\"PEXA.CONTAINER.TIRSA\",\"method\":\"status\",\"type\":\"hibernation\"}";
    }
    return {};
}

// A native-order 32-bit length header.
inline std::string NativeHeader(std::uint32_t length)
{
    return std::string(reinterpret_cast<const char *>(&length), sizeof length);
}

// The whole request frame a query puts on the wire: header, text, NUL.
inline std::string RequestFrame(Query query)
{
    const std::string text = RequestText(query);
    return NativeHeader(static_cast<std::uint32_t>(text.size() + 1)) + text + std::string(1, '\0');
}

// The answer members of all three queries in one "data" object.
inline constexpr const char kAllMembers[] =
    "{\"serialnumber\":\"S-1\",\"majorversion\":1,\"minorversion\":2,\"buildnumber\":3,"
    "\"smallfixnumber\":4,\"is_hibernation\":true}";

// A reply envelope around the given JSON texts.
inline std::string Reply(const std::string &success, const std::string &data)
{
    return "{\"success\":" + success + ",\"data\":" + data + "}";
}

inline std::string GoodReply(const std::string &data)
{
    return Reply("true", data);
}

inline constexpr char kFill = static_cast<char>(0xA5);
inline constexpr std::size_t kSerialBuffer = 1100;  // more than any reply holds
inline constexpr HostVersionInfo kVersionMarks = {111, 222, 333, 444};
inline constexpr int32_t kHibernationMark = 77;

inline bool SameVersion(const HostVersionInfo &a, const HostVersionInfo &b)
{
    return a.nMajor == b.nMajor && a.nMinor == b.nMinor && a.nBuildNumber == b.nBuildNumber &&
           a.nSmallfixNumber == b.nSmallfixNumber;
}

inline std::string Describe(const HostVersionInfo &v)
{
    return "{" + std::to_string(v.nMajor) + ", " + std::to_string(v.nMinor) + ", " +
           std::to_string(v.nBuildNumber) + ", " + std::to_string(v.nSmallfixNumber) + "}";
}

// The caller's storage of all three queries, every byte marked before a call
// so that anything written shows.
struct CallerStorage {
    std::string serial = std::string(kSerialBuffer, kFill);
    HostVersionInfo version = kVersionMarks;
    int32_t hibernation = kHibernationMark;

    int Call(Query query, std::size_t cb_serial = 64)
    {
        switch (query) {
            case Query::kSerial:
                return VEXOPEXAGetHostSerial(serial.data(), cb_serial);
            case Query::kVersion:
                return VEXOPEXAGetHostVersion(&version);
            case Query::kHibernation:
                return VEXOPEXAIsHostHibernation(&hibernation);
        }
        return -2;
    }

    ::testing::AssertionResult Untouched() const
    {
        if (serial != std::string(kSerialBuffer, kFill)) {
            const std::size_t first = serial.find_first_not_of(kFill);
            return ::testing::AssertionFailure() << "serial buffer written at byte " << first;
        }
        if (!SameVersion(version, kVersionMarks)) {
            return ::testing::AssertionFailure() << "version record now " << Describe(version);
        }
        if (hibernation != kHibernationMark) {
            return ::testing::AssertionFailure() << "hibernation flag now " << hibernation;
        }
        return ::testing::AssertionSuccess();
    }
};

inline constexpr int32_t kMarkCode = 0x1234;

// Marks the calling thread's core error record.
inline void MarkErrorRecord()
{
    KESTLErrSetEx(kMarkCode, "x", 1);
}

// The calling thread's core error record still holds the mark.
inline ::testing::AssertionResult ErrorRecordKept()
{
    const char *file = KESTLErrorGetFile();
    if (KESTLErrGet() != kMarkCode || file == nullptr || std::strcmp(file, "x") != 0 ||
        KESTLErrorGetLine() != 1) {
        return ::testing::AssertionFailure()
               << "error record changed to code " << KESTLErrGet() << " at "
               << (file != nullptr ? file : "(null)") << ":" << KESTLErrorGetLine();
    }
    return ::testing::AssertionSuccess();
}

// A sandboxed test whose error record carries a mark for the whole test; the
// queries must leave it as it is.
class QueryTest : public SandboxedTest {
protected:
    void SetUp() override
    {
        SandboxedTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        MarkErrorRecord();
        marked_ = true;
    }

    void TearDown() override
    {
        if (marked_) {
            EXPECT_TRUE(ErrorRecordKept());
        }
        SandboxedTest::TearDown();
    }

private:
    bool marked_ = false;
};

}  // namespace vexo::test::queries
