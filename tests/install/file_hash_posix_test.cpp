// Hashing reads that fail through POSIX means: this process's memory file,
// and a FIFO whose blocked read a signal interrupts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "install/file_hash.h"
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

TEST(HashFile, FailsWhenTheFileCannotBeRead) {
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
    struct sigaction interrupt {
    }, previous{};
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
        {"out.dat", true, "missing"},         // a link to a file outside
        {"in.dat", false, "32d153ff"},        // a link to a file inside
        {"data/abc.dat", false, "32d153ff"},  // a file in a linked folder inside
        {"dangling.dat", true, "missing"},   {"pipe.dat", true, "missing"},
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
