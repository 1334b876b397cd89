/*
 * Tests the core layer through its C interface: the error record, the path test, and the string
 * list with its tokenizer. Lists are made as raw pointers because the tokenizer takes the address
 * of one and may fill it in; a unique_ptr then takes over, so a later failed assertion does not
 * leak them. The tokenizer's splitting rules run as a table of named cases, while growth,
 * appending, refusals and the list's binary layout have tests of their own.
 */
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "vexocore/vexocore.h"

namespace {

struct ListDeleter {
    void operator()(KESTLSzList *list) const { KESTLSzListFree(list); }
};

// Copies the items through the public getter, so a comparison covers the index lookup and the
// terminators too.
std::vector<std::string> Items(const KESTLSzList *list)
{
    std::vector<std::string> items;
    for (int32_t i = 0; i < list->nCount; ++i) {
        items.emplace_back(KESTLSzListGet(list, i));
    }
    return items;
}

TEST(ErrorRecord, KeepsCodeFileAndLine)
{
    KESTLErrSetEx(0x0D00, "caller.cpp", 42);
    EXPECT_EQ(KESTLErrGet(), 0x0D00);
    EXPECT_STREQ(KESTLErrorGetFile(), "caller.cpp");
    EXPECT_EQ(KESTLErrorGetLine(), 42);

    // A null name must clear the one stored by the call before, not leave it beside the new code.
    KESTLErrSetEx(0x0200, nullptr, 7);
    EXPECT_EQ(KESTLErrGet(), 0x0200);
    EXPECT_STREQ(KESTLErrorGetFile(), "");
}

TEST(ErrorRecord, IsHeldPerThread)
{
    KESTLErrSetEx(0x0900, "main.cpp", 1);
    std::vector<std::thread> threads;
    // Plain ints, not vector<bool>, whose packed elements would make threads write to the same
    // byte.
    std::vector<int> seen_own_code(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &seen_own_code] {
            const std::string file = "thread" + std::to_string(t) + ".cpp";
            EXPECT_EQ(KESTLErrGet(), 0) << "a new thread starts with an empty record";
            // Many rounds of set and read back give the threads time to overlap. A mismatch
            // returns early and leaves the thread's slot at 0, which fails the check after the
            // joins.
            for (int i = 0; i < 2000; ++i) {
                KESTLErrSetEx(t, file.c_str(), i);
                if (KESTLErrGet() != t || KESTLErrorGetLine() != i || file != KESTLErrorGetFile()) {
                    return;
                }
            }
            seen_own_code[static_cast<std::size_t>(t)] = 1;
        });
    }
    for (auto &thread : threads) {
        thread.join();
    }
    for (int seen : seen_own_code) {
        EXPECT_EQ(seen, 1);
    }
    // The main thread's record must still hold what it set before the others ran.
    EXPECT_EQ(KESTLErrGet(), 0x0900);
    EXPECT_STREQ(KESTLErrorGetFile(), "main.cpp");
}

TEST(ErrorRecord, LongFileNameIsCutNotOverrun)
{
    const std::string long_name(1000, 'f');
    KESTLErrSetEx(1, long_name.c_str(), 2);
    const std::string stored = KESTLErrorGetFile();
    // The exact limit is left open: the stored name need only be non-empty, shorter than the
    // original and a prefix of it.
    EXPECT_FALSE(stored.empty());
    EXPECT_LT(stored.size(), long_name.size());
    EXPECT_EQ(long_name.compare(0, stored.size(), stored), 0);
}

TEST(FileExist, FollowsTheFileSystemAtEachCall)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char dir[] = "/tmp/vexocore-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/flag";
    // The same path is tested before the file is made, while it exists and after it is removed, so
    // a remembered answer would fail.
    EXPECT_EQ(KESTLFileExist(path.c_str()), 0);
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    (void)fclose(file);
    // The interface promises only a non-zero value, so the test does not insist on 1.
    EXPECT_NE(KESTLFileExist(path.c_str()), 0);
    EXPECT_NE(KESTLFileExist(dir), 0) << "a directory exists too";
    (void)unlink(path.c_str());
    EXPECT_EQ(KESTLFileExist(path.c_str()), 0);
    (void)rmdir(dir);
    EXPECT_EQ(KESTLFileExist(nullptr), 0);
}

struct TokCase {
    const char *name;  // the case's test name, the same on every run
    const char *text;
    const char *delims;
    std::vector<std::string> items;
};

// Printed in place of the case's bytes, whose pointers differ between runs.
void PrintTo(const TokCase &c, std::ostream *out)
{
    *out << c.name;
}

class StrTok : public ::testing::TestWithParam<TokCase> {};

TEST_P(StrTok, SplitsIntoItemsInOrder)
{
    const TokCase &c = GetParam();
    KESTLSzList *raw = KESTLSzListAlloc(1024);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->nCount, 0);
    int32_t result = KESTLStrTok(c.text, c.delims, &raw);
    std::unique_ptr<KESTLSzList, ListDeleter> list(raw);
    ASSERT_GE(result, 0);
    EXPECT_EQ(result, static_cast<int32_t>(c.items.size()));
    EXPECT_EQ(list->nCount, static_cast<int32_t>(c.items.size()));
    EXPECT_EQ(Items(list.get()), c.items);
    // The count itself is the first index out of range.
    EXPECT_EQ(KESTLSzListGet(list.get(), list->nCount), nullptr);
    EXPECT_EQ(KESTLSzListGet(list.get(), -1), nullptr);
}

// The newline is not a delimiter in ProcessStatLine, so it stays in the last item. The final
// argument names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrTok,
    ::testing::Values(TokCase{"ThreeWords", "a b c", " ", {"a", "b", "c"}}, TokCase{"EmptyText", "", " ", {}},
                      TokCase{"OnlyDelimiters", "   ", " ", {}},
                      TokCase{"LeadingDoubleAndTrailingDelimiters",
                              " lead  double trail ",
                              " ",
                              {"lead", "double", "trail"}},
                      TokCase{"ProcessStatLine", "1 (x) S 2\n", " ", {"1", "(x)", "S", "2\n"}},
                      TokCase{"TwoDelimiterKinds", "a,b;c", ",;", {"a", "b", "c"}},
                      TokCase{"NoDelimiterInText", "nodelim", " ", {"nodelim"}}),
    [](const ::testing::TestParamInfo<TokCase> &param) { return std::string(param.param.name); });

TEST(StringList, GrowsPastItsFirstCapacity)
{
    // A size of 2 gives 2 bytes of text and 16 slots. The 500 numbers need 1890 bytes with their
    // NULs, so the store doubles up to 2048 and the array up to 512.
    KESTLSzList *raw = KESTLSzListAlloc(2);
    ASSERT_NE(raw, nullptr);
    std::string text;
    for (int i = 0; i < 500; ++i) {
        text += std::to_string(i) + " ";
    }
    ASSERT_EQ(KESTLStrTok(text.c_str(), " ", &raw), 500);
    std::unique_ptr<KESTLSzList, ListDeleter> list(raw);
    ASSERT_EQ(list->nCount, 500);
    // The first item has been moved by each growth of the store; the last was added after them.
    EXPECT_STREQ(KESTLSzListGet(list.get(), 0), "0");
    EXPECT_STREQ(KESTLSzListGet(list.get(), 499), "499");
}

TEST(StringList, TokenizeAppendsToAnExistingList)
{
    KESTLSzList *raw = nullptr;
    ASSERT_EQ(KESTLStrTok("a b", " ", &raw), 2) << "a missing list is made";
    ASSERT_NE(raw, nullptr);
    // The result counts the one new item, while the list then holds three.
    ASSERT_EQ(KESTLStrTok("c", " ", &raw), 1);
    std::unique_ptr<KESTLSzList, ListDeleter> list(raw);
    EXPECT_EQ(Items(list.get()), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(StringList, RefusesBadArgumentsWithTheErrorRecord)
{
    KESTLSzList *raw = KESTLSzListAlloc(4);
    std::unique_ptr<KESTLSzList, ListDeleter> list(raw);
    // Each case breaks one argument and keeps the others valid, so a refusal can only come from
    // that argument.
    struct {
        const char *text;
        const char *delims;
        KESTLSzList **target;
    } cases[] = {{nullptr, " ", &raw}, {"a", nullptr, &raw}, {"a", "", &raw}, {"a", " ", nullptr}};
    for (const auto &c : cases) {
        // Clears the record so that a code left by the previous case cannot satisfy the checks.
        KESTLErrSetEx(0, "", 0);
        EXPECT_LT(KESTLStrTok(c.text, c.delims, c.target), 0);
        EXPECT_EQ(KESTLErrGet(), KESTL_ERR_BAD_PARAMETER);
        // The record names the library's source file without its directory, whatever path it was
        // built from.
        EXPECT_STREQ(KESTLErrorGetFile(), "string_list.cpp");
        EXPECT_GT(KESTLErrorGetLine(), 0);
    }
    // The refused calls must not have added anything to the list.
    EXPECT_EQ(raw->nCount, 0);
}

TEST(StringList, FreeAndGetTolerateNoList)
{
    EXPECT_EQ(KESTLSzListFree(nullptr), 0);
    EXPECT_EQ(KESTLSzListGet(nullptr, 0), nullptr);
}

TEST(StringList, ItemCountIsTheSecondMember)
{
    // Callers built against the platform library read the count at this offset.
    static_assert(offsetof(KESTLSzList, nCount) == sizeof(char **));
    static_assert(sizeof(KESTLSzList::nCount) == 4);
    KESTLSzList *raw = KESTLSzListAlloc(1024);
    ASSERT_NE(raw, nullptr);
    std::unique_ptr<KESTLSzList, ListDeleter> list(raw);
    ASSERT_EQ(KESTLStrTok("x y z", " ", &raw), 3);
    // Reads the count by its raw offset, as a separately built caller would: byte 8 where pointers
    // take 8 bytes.
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw);
    int32_t count = 0;
    std::memcpy(&count, bytes + sizeof(char **), sizeof count);
    EXPECT_EQ(count, 3);
}

}  // namespace
