/*
 * Checks a file's hash from three sides: the XXH32 text computed from its content, the normalising
 * of a listed hash, and the verdict that compares the two. Each test that needs files puts them in
 * its own temporary folder, which also serves as the root for check_file. Expected hashes come
 * either from calling the xxhash library directly or from fixed values for empty input and "abc".
 * Those two values return in the check tests, so a change in the hash format shows up in several
 * places at once.
 */
#include "install/file_hash.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "install/lower_case.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using testing::TempDir;

// The path "x.dat" matches no file these tests create, so a passing check shows that the file read
// is the one given as an argument, not the one the entry names.
records::FileEntry entry_with_hash(std::string hash) {
    records::FileEntry entry;
    entry.path = "x.dat";
    entry.hash = std::move(hash);
    return entry;
}

// Contents around the 64 KiB block size, hashed in one piece by the library.
TEST(HashFile, GivesTheLibraryValueOfTheWholeContentAsEightLowerCaseDigits) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string content;
    } const cases[] = {
        {"empty", ""},
        {"abc", "abc"},
        {"one-block", std::string(65536, 'a')},
        {"block-and-one", std::string(65537, 'b')},
        {"three-blocks-less-one", std::string(3 * 65536 - 1, '\xff')},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir.write(c.name, c.content);
        // Eight hex digits and the terminating zero. The %08x padding matters: the hash of empty
        // input is 02cc5d05, which would lose its leading zero without it.
        char expected[9];
        std::snprintf(expected, sizeof expected, "%08x", XXH32(c.content.data(), c.content.size(), 0));
        EXPECT_EQ(hash_file(path), std::optional<std::string>(expected));
    }
}

TEST(HashFile, MatchesThePublishedValues) {
    TempDir dir;
    // XXH32 with seed 0 of no input and of "abc", as published with the algorithm.
    EXPECT_EQ(hash_file(dir.write("empty", "")), "02cc5d05");
    EXPECT_EQ(hash_file(dir.write("abc", "abc")), "32d153ff");
}

// A missing file and a folder both give an empty optional, so a caller of hash_file cannot tell
// the two apart.
TEST(HashFile, FailsWhenTheFileCannotBeOpened) {
    TempDir dir;
    EXPECT_EQ(hash_file(dir.path() / "absent"), std::nullopt);
    EXPECT_EQ(hash_file(dir.path()), std::nullopt);  // a folder
}

// A sparse file just over 4 GiB: the reads go on past every 32-bit boundary.
// The expected value streams the same zeros through the library in 1 MiB
// pieces, then the tail.
TEST(HashFile, HashesFilesLargerThanFourGibibytes) {
    TempDir dir;
    std::string const tail = "end of a large file";
    // The count is built in 64 bits because 4 << 30 does not fit a 32-bit int. It comes to
    // 4294967303 zeros, and the 19 bytes of tail follow them.
    uint64_t const zeros = (uint64_t{4} << 30) + 7;
    auto const path = dir.path() / "large.dat";
    {
        // Seeking past the end and writing only the tail leaves the zeros as a gap. The inner
        // scope closes the stream, so the tail is on disk before the size is checked and the file
        // is hashed.
        std::ofstream out(path, std::ios::binary);
        out.seekp(static_cast<std::streamoff>(zeros));
        out << tail;
        ASSERT_TRUE(out.good());
    }
    ASSERT_EQ(std::filesystem::file_size(path), zeros + tail.size());

    XXH32_state_t* state = XXH32_createState();
    XXH32_reset(state, 0);
    std::string const megabyte(1 << 20, '\0');
    for (uint64_t left = zeros; left > 0;) {
        // 4096 full pieces are followed by one of 7 bytes, since the zeros are not a multiple of 1
        // MiB.
        size_t piece = left < megabyte.size() ? static_cast<size_t>(left) : megabyte.size();
        XXH32_update(state, megabyte.data(), piece);
        left -= piece;
    }
    XXH32_update(state, tail.data(), tail.size());
    char expected[9];
    std::snprintf(expected, sizeof expected, "%08x", XXH32_digest(state));
    XXH32_freeState(state);

    EXPECT_EQ(hash_file(path), std::optional<std::string>(expected));
}

// The result may differ in byte length from the input: KELVIN SIGN shrinks from three bytes to
// one, İ grows from two to three. A 0x prefix is kept, which is why such a hash never matches in
// the check test below.
TEST(ExpectedHashText, LowerCasesThenTrims) {
    struct Case {
        std::string_view hash;
        std::string_view expected;
    } const cases[] = {
        {"ABCDEF01", "abcdef01"},
        {" ABCDEF01 \n", "abcdef01"},
        {"\xC2\xA0"
         "02CC5D05"
         "\xE3\x80\x80",
         "02cc5d05"},  // U+00A0 and U+3000 are white space
        {"0xABCDEF01", "0xabcdef01"},
        {"\xC3\x84"
         "B",
         "\xC3\xA4"
         "b"},                                     // Ä
        {"\xE2\x84\xAA", "k"},                     // KELVIN SIGN
        {"\xC4\xB0", "i\xCC\x87"},                 // İ becomes two code points
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},          // fullwidth A
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},  // ΣΑ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // DESERET CAPITAL LONG I
        {"A\xFF"
         "B",
         "a\xFF"
         "b"},  // invalid bytes stay
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.hash));
        EXPECT_EQ(expected_hash_text(c.hash), c.expected);
    }
}

// The comparison is between texts, not numbers: 0x32d153ff names the same value as 32d153ff and
// still asks for an update. An empty listed hash matches nothing. The detail carries the hash
// computed from the file whether or not it matches, and "missing" when there is no regular file to
// hash.
TEST(CheckFile, ComparesTheHashTextWithTheExpectedOne) {
    TempDir dir;
    auto const empty = dir.write("empty.dat", "");  // 02cc5d05
    auto const abc = dir.write("abc.dat", "abc");   // 32d153ff
    struct Case {
        std::filesystem::path path;
        std::string hash;
        bool needs_update;
        std::string detail;
    } const cases[] = {
        {empty, "02cc5d05", false, "02cc5d05"},
        {empty, "02CC5D05\n", false, "02cc5d05"},
        {empty, "  02Cc5d05 ", false, "02cc5d05"},
        {abc, "32d153ff", false, "32d153ff"},
        {abc, "02cc5d05", true, "32d153ff"},
        {abc, "0x32d153ff", true, "32d153ff"},
        {abc, "2d153ff", true, "32d153ff"},
        {abc, "", true, "32d153ff"},
        {dir.path() / "absent.dat", "02cc5d05", true, "missing"},
        {dir.path(), "02cc5d05", true, "missing"},  // a directory where a file is listed
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + c.hash);
        FileCheck const check = check_file(c.path, entry_with_hash(c.hash), dir.path());
        EXPECT_EQ(check.needs_update, c.needs_update);
        EXPECT_EQ(check.detail, c.detail);
    }
}

// The size of 999 contradicts the three bytes on disk, and the name and date are wrong too, yet no
// update is needed. The detail is the computed lower-case text, not the entry's spelling.
TEST(CheckFile, IgnoresEverythingOfTheEntryButTheHash) {
    TempDir dir;
    auto const path = dir.write("abc.dat", "abc");
    records::FileEntry entry = entry_with_hash("32D153FF");
    entry.size = 999;
    entry.name = "other.dat";
    entry.modified = "1999-01-01T00:00:00Z";
    FileCheck const check = check_file(path, entry, dir.path());
    EXPECT_FALSE(check.needs_update);
    EXPECT_EQ(check.detail, "32d153ff");
}

}  // namespace
}  // namespace ql
