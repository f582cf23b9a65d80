// Files that another program holds while the download run replaces them: the
// run waits for them within its budget, gives up with the player's text and
// the old file intact, goes on once they are let go, and stops at once on a
// cancel. On Windows the holder is a second process (hold_file.exe, which
// opens the file with the sharing asked for) and the run finds it before its
// first request; Linux lets a rename replace an open file, so there the hold
// is a bind mount over the name, which the system refuses to replace or
// remove (EBUSY), met on the file's turn.
#include <gtest/gtest.h>
#include <xxhash.h>
#ifdef _WIN32
#include <winsock2.h>  // and windows.h through it, in the order Asio's headers need
#else
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.h"
#include "commands/task_commands.h"
#include "install/file_hash.h"
#include "platform/platform.h"
#include "records/records.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_server.h"
#include "update/detail/download_target_file.h"
#include "update/detail/in_use_retry.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using records::DownloadUpdatesArgs;
using records::FileToDownload;
using testing::Reply;
using testing::TempDir;
using testing::TestApplication;
using testing::TestServer;

std::string listed_hash(std::string_view content) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", XXH32(content.data(), content.size(), 0));
    return text;
}

// Waits for `done` with a generous guard.
template <typename Condition>
bool eventually(Condition done) {
    for (auto const deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

enum class Sharing { None, Read };

#ifdef _WIN32
// The holder: hold_file.exe beside the test's folder (tests/support),
// started with the sharing asked for and kept until released (killed).
std::filesystem::path hold_program() {
    auto const self = platform::executable_path();
    return self.ok() ? self->parent_path() / QL_HOLD_FILE : std::filesystem::path(QL_HOLD_FILE);
}

class HeldFile {
public:
    HeldFile(std::filesystem::path const& file, Sharing sharing, std::filesystem::path const& scratch) {
        static std::atomic<int> count{0};
        auto const ready = scratch / ("held-" + std::to_string(count++) + ".ready");
        std::wstring command = L"\"" + hold_program().wstring() + L"\" \"" + file.wstring() + L"\" " +
                               (sharing == Sharing::None ? L"none" : L"read") + L" forever \"" + ready.wstring() +
                               L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process)) {
            failure_ = "cannot start " + hold_program().string();
            return;
        }
        CloseHandle(process.hThread);
        process_ = process.hProcess;
        if (!eventually([&] { return std::filesystem::exists(ready); })) failure_ = "the holder never held the file";
    }
    ~HeldFile() { release(); }
    HeldFile(HeldFile const&) = delete;
    HeldFile& operator=(HeldFile const&) = delete;

    std::optional<std::string> const& failure() const { return failure_; }

    // Ends the holding program; its handle goes with it.
    void release() {
        if (!process_) return;
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 60000);
        CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE process_ = nullptr;
    std::optional<std::string> failure_;
};
#else
// The holder: another file bind-mounted over the name. The sharing is
// Windows' notion; here any hold refuses a replacement.
class HeldFile {
public:
    HeldFile(std::filesystem::path const& file, Sharing, std::filesystem::path const& scratch) {
        static std::atomic<int> count{0};
        auto const source = scratch / ("held-" + std::to_string(count++) + ".source");
        std::FILE* written = std::fopen(source.c_str(), "wb");
        if (written) std::fclose(written);
        if (::mount(source.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            failure_ = std::string("mounting over a file needs root (CAP_SYS_ADMIN): ") + std::strerror(errno);
            return;
        }
        mounted_ = file;
    }
    ~HeldFile() { release(); }
    HeldFile(HeldFile const&) = delete;
    HeldFile& operator=(HeldFile const&) = delete;

    std::optional<std::string> const& failure() const { return failure_; }

    void release() {
        if (mounted_.empty()) return;
        if (::umount2(mounted_.c_str(), 0) != 0) ::umount2(mounted_.c_str(), MNT_DETACH);
        mounted_.clear();
    }

private:
    std::filesystem::path mounted_;
    std::optional<std::string> failure_;
};
#endif

// An installation with one earlier file, data/held.pak, and a release whose
// list replaces it and adds data/fresh.pak before it.
class HeldFilesTest : public ::testing::Test {
protected:
    HeldFilesTest() {
        scratch.write("install/data/held.pak", kOld);
        server.set("/launcher-files/game-files/data/fresh.pak", Reply::ok(kFresh));
        server.set("/launcher-files/game-files/data/held.pak", Reply::ok(kNew));
        detail::set_in_use_budget_for_tests(500ms);
    }
    ~HeldFilesTest() override {
        detail::set_hold_observer_for_tests({});
        detail::set_in_use_budget_for_tests(10s);
    }

    static std::vector<FileToDownload> files() {
        return {{"data/fresh.pak", "game-files", kFresh.size(), listed_hash(kFresh)},
                {"data/held.pak", "game-files", kNew.size(), listed_hash(kNew)}};
    }

    Result<void> download() {
        DownloadUpdatesArgs args;
        args.files_to_download = files();
        return app.run(download_updates(app, std::move(args)));
    }

    std::filesystem::path held_path() const { return install_dir / "data" / "held.pak"; }
    std::string in_use_text() const {
        return platform::path_display_text(held_path()) +
               " is in use by another program. Close the game and try again.";
    }

    std::vector<std::string> completions() const {
        std::vector<std::string> payloads;
        for (auto const& event : app.events())
            if (event.name == "download-complete") payloads.push_back(event.payload);
        return payloads;
    }

    std::vector<std::string> leftover_temporaries() const {
        std::vector<std::string> found;
        for (auto const& entry : std::filesystem::recursive_directory_iterator(install_dir))
            if (entry.path().filename().string().ends_with(".ql-download")) found.push_back(entry.path().string());
        return found;
    }

    static inline std::string const kOld = "the earlier held.pak";
    static inline std::string const kNew = std::string(150000, 'n');
    static inline std::string const kFresh = "fresh";

    TempDir scratch;
    std::filesystem::path install_dir = scratch.path() / "install";
    TestServer server;
    TestApplication app{install_dir, server.settings()};
};

#define HOLD_OR_SKIP(held)                                       \
    do {                                                         \
        if ((held).failure()) GTEST_SKIP() << *(held).failure(); \
    } while (false)

// Held until the run gives up: the player's text, no completion event, the
// old file whole and nothing beside it. Windows finds the hold before the
// first request, whatever sharing the holder allows; Linux on the file's
// turn, after the files before it.
TEST_F(HeldFilesTest, AFileHeldUntilTheRunGivesUpEndsItWithThePlayersTextAndKeepsTheOldFile) {
    std::vector<Sharing> sharings = {Sharing::None};
#ifdef _WIN32
    sharings.push_back(Sharing::Read);
#endif
    for (Sharing sharing : sharings) {
        SCOPED_TRACE(sharing == Sharing::None ? "no sharing" : "read sharing");
        std::filesystem::remove(install_dir / "data" / "fresh.pak");
        int const requests_before = server.total_requests();
        HeldFile held(held_path(), sharing, scratch.path());
        HOLD_OR_SKIP(held);
        Result<void> outcome = download();
        held.release();
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error_text(), in_use_text());
        EXPECT_EQ(completions(), std::vector<std::string>{});
        EXPECT_EQ(scratch.read("install/data/held.pak"), kOld);
        EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
#ifdef _WIN32
        EXPECT_EQ(server.total_requests(), requests_before) << "found before the first request";
        EXPECT_FALSE(std::filesystem::exists(install_dir / "data" / "fresh.pak"));
#else
        EXPECT_EQ(server.total_requests() - requests_before, 2);
        EXPECT_EQ(scratch.read("install/data/fresh.pak"), kFresh);
#endif
    }
}

// Let go while the run waits (the game closed, the scanner done): the run
// goes on and replaces the file. The holder is let go when the run reports
// its first wait, so the wait is certain to have happened.
TEST_F(HeldFilesTest, AFileLetGoWhileTheRunWaitsIsReplaced) {
    HeldFile held(held_path(), Sharing::None, scratch.path());
    HOLD_OR_SKIP(held);
    detail::set_in_use_budget_for_tests(60s);
    std::atomic<int> waits{0};
    detail::set_hold_observer_for_tests([&](std::filesystem::path const& path) {
        if (path == held_path() && waits++ == 0) held.release();
    });
    Result<void> outcome = download();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_GE(waits.load(), 1);
    EXPECT_EQ(scratch.read("install/data/held.pak"), kNew);
    EXPECT_EQ(scratch.read("install/data/fresh.pak"), kFresh);
    EXPECT_EQ(completions(), std::vector<std::string>{R"({"success":true})"});
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
}

// A leftover temporary beside the name, held the way a virus scanner holds
// every new file for a moment: creating the new temporary waits too.
TEST_F(HeldFilesTest, ALeftoverTemporaryThatIsHeldIsWaitedFor) {
    auto const leftover = detail::download_temporary_path(held_path());
    scratch.write("install/data/" + leftover.filename().string(), "left by a killed run");
    HeldFile held(leftover, Sharing::None, scratch.path());
    HOLD_OR_SKIP(held);
    detail::set_in_use_budget_for_tests(60s);
    std::atomic<int> waits{0};
    detail::set_hold_observer_for_tests([&](std::filesystem::path const& path) {
        if (path == held_path() && waits++ == 0) held.release();
    });
    Result<void> outcome = download();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_GE(waits.load(), 1);
    EXPECT_EQ(scratch.read("install/data/held.pak"), kNew);
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
}

// A cancel during the wait ends the run at once as any cancel does, long
// before the full budget of 10 s would have.
TEST_F(HeldFilesTest, ACancelWhileTheRunWaitsEndsItAsACancelDoes) {
    detail::set_in_use_budget_for_tests(10s);
    HeldFile held(held_path(), Sharing::None, scratch.path());
    HOLD_OR_SKIP(held);
    detail::set_hold_observer_for_tests([&](std::filesystem::path const&) { app.cancel_flag().store(true); });
    Result<void> outcome = download();
    held.release();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Download cancelled");
    EXPECT_EQ(completions(), std::vector<std::string>{R"({"success":false,"error":"cancelled"})"});
    EXPECT_EQ(scratch.read("install/data/held.pak"), kOld);
    EXPECT_EQ(leftover_temporaries(), std::vector<std::string>{});
}

// The real budget, once: the run waits its 10 s for a file that stays held,
// then gives up with the same text.
TEST_F(HeldFilesTest, AtTheFullBudgetTheRunGivesUpWithTheSameText) {
    detail::set_in_use_budget_for_tests(10s);
    HeldFile held(held_path(), Sharing::None, scratch.path());
    HOLD_OR_SKIP(held);
    std::atomic<int> waits{0};
    detail::set_hold_observer_for_tests([&](std::filesystem::path const&) { ++waits; });
    Result<void> outcome = download();
    held.release();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), in_use_text());
    // Waits from 50 ms doubling to 1 s: more than five before 10 s are spent.
    EXPECT_GT(waits.load(), 5);
    EXPECT_EQ(scratch.read("install/data/held.pak"), kOld);
}

#ifdef _WIN32
// A check or repair while the game runs: a file the game holds with read
// sharing is still read and hashed; one held with no sharing at all cannot
// be opened, and counts as damaged ("error").
TEST_F(HeldFilesTest, AFileHeldWithReadSharingIsStillHashed) {
    records::FileEntry entry;
    entry.path = "data/held.pak";
    entry.hash = listed_hash(kOld);
    {
        HeldFile held(held_path(), Sharing::Read, scratch.path());
        HOLD_OR_SKIP(held);
        FileCheck const check = check_file(held_path(), entry, install_dir);
        EXPECT_FALSE(check.needs_update) << check.detail;
        EXPECT_EQ(check.detail, listed_hash(kOld));
    }
    {
        HeldFile held(held_path(), Sharing::None, scratch.path());
        HOLD_OR_SKIP(held);
        FileCheck const check = check_file(held_path(), entry, install_dir);
        EXPECT_TRUE(check.needs_update);
        EXPECT_EQ(check.detail, "error");
    }
}
#else
// Linux lets a rename replace a file that another program has open: the run
// neither waits nor fails, and the program goes on reading the file it
// opened, whole, while the name leads to the new one.
TEST_F(HeldFilesTest, AFileOpenElsewhereIsReplacedAndItsReaderKeepsTheOldBytes) {
    int const reader = ::open(held_path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<int> waits{0};
    detail::set_hold_observer_for_tests([&](std::filesystem::path const&) { ++waits; });
    Result<void> outcome = download();
    std::string seen(kOld.size() + 10, '\0');
    ssize_t const count = ::read(reader, seen.data(), seen.size());
    ::close(reader);
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_EQ(waits.load(), 0);
    ASSERT_GE(count, 0);
    seen.resize(static_cast<size_t>(count));
    EXPECT_EQ(seen, kOld);
    EXPECT_EQ(scratch.read("install/data/held.pak"), kNew);
}
#endif

}  // namespace
}  // namespace ql
