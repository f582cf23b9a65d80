#include "install/file_hash.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "install/lower_case.h"
#include "support/pipe_guard.h"
#include "support/temp_dir.h"

namespace ql {
namespace {

using testing::finished_within_guard;
using testing::make_pipe;
using testing::TempDir;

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

TEST(HashFile, FailsWhenTheFileCannotBeOpenedOrRead) {
    TempDir dir;
    EXPECT_EQ(hash_file(dir.path() / "absent"), std::nullopt);
    // Reading this process's memory from offset 0 fails with an I/O error, even
    // for root, which ignores permission bits.
    EXPECT_EQ(hash_file("/proc/self/mem"), std::nullopt);
}

// A read that a signal interrupts ends the hash without a value: it is not
// retried. A FIFO stands in for a file whose read blocks, and the handler is
// installed without SA_RESTART, so the blocked read comes back interrupted.
// A reader that retried would wait for the writer, which stays open until the
// hash has come back or the deadline has passed.
TEST(HashFile, AnInterruptedReadIsAFailureAndIsNotRetried) {
    TempDir dir;
    auto const fifo = dir.path() / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct sigaction interrupt {}, previous {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    interrupt.sa_flags = 0;
    ASSERT_EQ(sigaction(SIGUSR1, &interrupt, &previous), 0);

    std::promise<std::optional<std::string>> hashed;
    auto outcome = hashed.get_future();
    std::thread reader([&] { hashed.set_value(hash_file(fifo)); });
    int const writer = ::open(fifo.c_str(), O_WRONLY);  // waits for the reader's open
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "abc", 3), 3);
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (outcome.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline)
        pthread_kill(reader.native_handle(), SIGUSR1);
    ::close(writer);
    reader.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(outcome.get(), std::nullopt);
}

// A sparse file just over 4 GiB: the reads go on past every 32-bit boundary.
// The expected value streams the same zeros through the library in 1 MiB
// pieces, then the tail.
TEST(HashFile, HashesFilesLargerThanFourGibibytes) {
    TempDir dir;
    std::string const tail = "end of a large file";
    uint64_t const zeros = (uint64_t{4} << 30) + 7;
    auto const path = dir.path() / "large.dat";
    {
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

TEST(ExpectedHashText, LowerCasesThenTrims) {
    struct Case {
        std::string_view hash;
        std::string_view expected;
    } const cases[] = {
        {"ABCDEF01", "abcdef01"},
        {" ABCDEF01 \n", "abcdef01"},
        {"\xC2\xA0" "02CC5D05" "\xE3\x80\x80", "02cc5d05"},  // U+00A0 and U+3000 are white space
        {"0xABCDEF01", "0xabcdef01"},
        {"\xC3\x84" "B", "\xC3\xA4" "b"},                    // Ä
        {"\xE2\x84\xAA", "k"},                              // KELVIN SIGN
        {"\xC4\xB0", "i\xCC\x87"},                          // İ becomes two code points
        {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                   // fullwidth A
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},           // ΣΑ
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},           // DESERET CAPITAL LONG I
        {"A\xFF" "B", "a\xFF" "b"},                         // invalid bytes stay
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.hash));
        EXPECT_EQ(expected_hash_text(c.hash), c.expected);
    }
}

TEST(CheckFile, ComparesTheHashTextWithTheExpectedOne) {
    TempDir dir;
    auto const empty = dir.write("empty.dat", "");   // 02cc5d05
    auto const abc = dir.write("abc.dat", "abc");    // 32d153ff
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

TEST(CheckFile, ReportsAnUnreadableFileAsError) {
    TempDir dir;
    // A link to this process's memory: a regular file that opens, whose first
    // read fails with an I/O error whoever runs the test.
    // The root is "/" so that the link leads inside it.
    std::filesystem::create_symlink("/proc/self/mem", dir.path() / "unreadable.dat");
    FileCheck const check = check_file(dir.path() / "unreadable.dat", entry_with_hash("02cc5d05"), "/");
    EXPECT_TRUE(check.needs_update);
    EXPECT_EQ(check.detail, "error");
}

TEST(CheckFile, OpensOnlyRegularFilesAndFollowsNoLinkOutOfTheRoot) {
    TempDir root;
    auto const install = root.path() / "install";
    root.write("outside.dat", "abc");
    root.write("install/store/data/abc.dat", "abc");
    std::filesystem::create_symlink(root.path() / "outside.dat", root.path() / "install" / "out.dat");
    std::filesystem::create_symlink(install / "store" / "data" / "abc.dat", install / "in.dat");
    std::filesystem::create_directory_symlink(install / "store" / "data", install / "data");
    std::filesystem::create_symlink(install / "nowhere.dat", install / "dangling.dat");
    make_pipe(install / "pipe.dat");
    struct Case {
        char const* name;
        bool needs_update;
        char const* detail;
    } const cases[] = {
        {"out.dat", true, "missing"},       // a link to a file outside
        {"in.dat", false, "32d153ff"},      // a link to a file inside
        {"data/abc.dat", false, "32d153ff"},  // a file in a linked folder inside
        {"dangling.dat", true, "missing"},
        {"pipe.dat", true, "missing"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = finished_within_guard(
            [&] { return check_file(install / c.name, entry_with_hash("32d153ff"), install); }, {install / "pipe.dat"});
        ASSERT_TRUE(check.has_value()) << "the check did not return";
        EXPECT_EQ(check->needs_update, c.needs_update);
        EXPECT_EQ(check->detail, c.detail);
    }
}

}  // namespace
}  // namespace ql
