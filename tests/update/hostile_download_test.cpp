// Download runs against a hostile server on loopback: bodies that are not the
// listed file, a server that falls silent, a redirect to plain http, and a
// run that cannot fit on its disk. Each run ends with its text, and a failed
// one leaves the version cache alone so that the next check looks again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mount.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "commands/task_commands.h"
#include "install/install_dir.h"
#include "records/records.h"
#include "support/test_bytes.h"
#include "update/detail/download_target_file.h"
#include "update/detail/free_space_check.h"
#include "update/download.h"
#include "update_check_fixture.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using records::DownloadUpdatesArgs;
using records::FileToDownload;
using testing::CheckTest;
using ::testing::HasSubstr;
using testing::pattern;
using testing::Reply;
using ::testing::StartsWith;
using testing::xxh32_text;

constexpr char kComplete[] = "download-complete";

std::string completion(std::optional<std::string> failure = std::nullopt) {
    records::DownloadComplete complete;
    complete.success = !failure;
    complete.error = std::move(failure);
    return records::write(complete);
}

std::string game_file_target(std::string const& path) {
    return "/launcher-files/game-files/" + path;
}

class HostileDownload : public CheckTest {
protected:
    HostileDownload() {
        publish_version("2.0.0");
        write_version_cache(install_.path(), "1.0.0");
    }
    ~HostileDownload() override { set_download_stall_limit_for_tests(60s); }

    Result<void> download(std::vector<FileToDownload> items) {
        DownloadUpdatesArgs args;
        args.files_to_download = std::move(items);
        return app_.run(download_updates(app_, std::move(args)));
    }
    // Starts a run and returns its outcome to come.
    std::future<Result<void>> start_download(std::vector<FileToDownload> items) {
        DownloadUpdatesArgs args;
        args.files_to_download = std::move(items);
        auto promise = std::make_shared<std::promise<Result<void>>>();
        auto outcome = promise->get_future();
        app_.runtime().spawn<void>(download_updates(app_, std::move(args)),
                                   [promise](Result<void> result) { promise->set_value(std::move(result)); });
        return outcome;
    }
    // The completion payloads sent after the first `from` events.
    std::vector<std::string> completions(size_t from = 0) const {
        std::vector<std::string> payloads;
        auto const events = app_.events();
        for (size_t index = from; index < events.size(); ++index)
            if (events[index].name == kComplete) payloads.push_back(events[index].payload);
        return payloads;
    }
    std::string cache() const { return read_version_cache(install_.path()).value_or("<none>"); }
};

template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds deadline = 60s) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

TEST_F(HostileDownload, TheChecksPassEachListedHashOnInLowerCase) {
    std::string const content = "listed content";
    std::string upper_hash = xxh32_text(content);
    for (char& c : upper_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    publish_list({testing::file_entry("data/a.pak", upper_hash, content.size())});
    auto result = app_.run(check_for_updates(app_));
    ASSERT_TRUE(result.ok()) << result.error_text();
    ASSERT_EQ(result->files_to_download.size(), 1u);
    EXPECT_EQ(result->files_to_download[0].hash, std::optional<std::string>(xxh32_text(content)));
    EXPECT_THAT(records::write(result->files_to_download[0]),
                HasSubstr(R"("size":14,"hash":")" + xxh32_text(content) + "\""));
}

TEST_F(HostileDownload, ABodyThatIsNotTheListedFileFailsTheRunAndLeavesTheCache) {
    std::string const listed = pattern(4000, 'l');
    std::string const stale = pattern(4000, 's');  // same length, other bytes
    ASSERT_NE(xxh32_text(listed), xxh32_text(stale));
    struct Case {
        char const* name;
        Reply reply;
        std::string actual_hash;
    };
    Case const cases[] = {
        {"a stale object of the listed length", Reply::ok(stale), xxh32_text(stale)},
        {"a truncated body", Reply::ok(listed.substr(0, 1000)), xxh32_text(listed.substr(0, 1000))},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        size_t const seen = app_.events().size();
        server_.set(game_file_target("data/a.pak"), c.reply);
        auto result = download({{"data/a.pak", "game-files", listed.size(), xxh32_text(listed)}});
        ASSERT_FALSE(result.ok());
        std::string const hashes = "expected " + xxh32_text(listed) + ", got " + c.actual_hash;
        EXPECT_EQ(result.error_text(), "Downloaded file does not match the list: data/a.pak (" + hashes + ")");
        EXPECT_EQ(completions(seen), std::vector<std::string>{completion("Hash mismatch for data/a.pak: " + hashes)});
        EXPECT_EQ(cache(), "1.0.0") << "the next start must look again";
    }
}

TEST_F(HostileDownload, ABodyPastTheListedSizeIsCutOffAtOnce) {
    Reply fifty_mebibytes;
    fifty_mebibytes.filler_bytes = 50u << 20;  // its Content-Length agrees with it
    server_.set(game_file_target("small.txt"), fifty_mebibytes);
    auto result = download({{"small.txt", "game-files", 5, xxh32_text("hello")}});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error_text(),
                StartsWith("Downloaded file does not match the list: small.txt (expected " + xxh32_text("hello")));
    ASSERT_EQ(completions().size(), 1u);
    EXPECT_THAT(completions()[0], HasSubstr("Hash mismatch for small.txt"));
    for (auto const& event : app_.events()) {
        auto progress = records::read<records::DownloadProgress>(event.payload);
        if (event.name == "download-progress" && progress.ok()) {
            EXPECT_LE(progress->overall_percent, 100.0) << event.payload;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(install_.path() / "small.txt")) << "a refused body stands at its name";
    EXPECT_FALSE(std::filesystem::exists(detail::download_temporary_path(install_.path() / "small.txt")));
    EXPECT_EQ(cache(), "1.0.0");
}

TEST_F(HostileDownload, AnItemWithoutAHashIsFetchedAsBefore) {
    server_.set(game_file_target("old.txt"), Reply::ok("whatever the server has"));
    auto result = download({{"old.txt", "game-files", 5}});
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_EQ(install_.read("old.txt"), "whatever the server has");
    EXPECT_EQ(completions(), std::vector<std::string>{completion()});
    EXPECT_EQ(cache(), "2.0.0");
}

TEST_F(HostileDownload, ACancelEndsTheRunWhileTheServerIsSilent) {
    std::string const content = pattern(100000, 'c');
    Reply before_head = Reply::ok(content);
    before_head.fault = Reply::Fault::StallBeforeHeaders;
    Reply mid_body = Reply::ok(content);
    mid_body.fault = Reply::Fault::StallMidBody;
    mid_body.fault_offset = 30000;
    struct Case {
        char const* name;
        Reply reply;
        std::optional<uint64_t> assembled;  // the bytes received before the cancel; nullopt: nothing yet
    };
    for (auto const& c : {Case{"no head yet", before_head, std::nullopt}, Case{"stalled mid-body", mid_body, 30000}}) {
        SCOPED_TRACE(c.name);
        size_t const seen = app_.events().size();
        std::filesystem::remove(install_.path() / "big.pak");
        server_.set(game_file_target("big.pak"), c.reply);
        int const asked_before = server_.requests(game_file_target("big.pak"));
        auto outcome = start_download({{"big.pak", "game-files", content.size(), xxh32_text(content)}});
        ASSERT_TRUE(eventually([&] {
            if (server_.requests(game_file_target("big.pak")) == asked_before) return false;
            std::error_code ignored;
            return !c.assembled ||
                   std::filesystem::file_size(detail::download_temporary_path(install_.path() / "big.pak"), ignored) ==
                       *c.assembled;
        }));
        app_.cancel_flag().store(true);
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the cancel did not end the run";
        auto result = outcome.get();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), "Download cancelled");
        EXPECT_EQ(completions(seen), std::vector<std::string>{completion("cancelled")});
        // Whatever had arrived went with the run: nothing at the name or beside it.
        EXPECT_FALSE(std::filesystem::exists(install_.path() / "big.pak"));
        EXPECT_FALSE(std::filesystem::exists(detail::download_temporary_path(install_.path() / "big.pak")));
        EXPECT_EQ(cache(), "1.0.0");
    }
}

TEST_F(HostileDownload, ABodySilentForTheStallLimitFailsWithTheTimeOutError) {
    set_download_stall_limit_for_tests(300ms);
    std::string const content = pattern(100000, 'x');
    Reply stalls = Reply::ok(content);
    stalls.fault = Reply::Fault::StallMidBody;
    stalls.fault_offset = 30000;
    server_.set(game_file_target("stalls.pak"), stalls);
    auto result = download({{"stalls.pak", "game-files", content.size(), xxh32_text(content)}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Stream error: Operation timed out: no data received for 300 milliseconds");
    EXPECT_EQ(cache(), "1.0.0");
}

TEST_F(HostileDownload, ASlowFileFinishesHoweverLongItTakesAndSpeedLimitPausesAreNoStall) {
    set_download_stall_limit_for_tests(300ms);
    std::string const trickled = pattern(24000, 't');
    Reply slow = Reply::ok(trickled);
    slow.bytes_per_second = 16000;  // about 1.5 s, five stall limits
    server_.set(game_file_target("slow.pak"), slow);
    std::string const paced = pattern(600000, 'p');
    server_.set(game_file_target("paced.pak"), Reply::ok(paced));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"paced.pak", "game-files", paced.size(), xxh32_text(paced)},
                              {"slow.pak", "game-files", trickled.size(), xxh32_text(trickled)}};
    // 0.4 MiB/s: the first file arrives at once and is written over about
    // 1.4 s of pauses, each longer than the stall limit.
    args.speed_limit_mbps = 0.4;
    auto result = app_.run(download_updates(app_, std::move(args)));
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(install_.read("slow.pak") == trickled);
    EXPECT_TRUE(install_.read("paced.pak") == paced);
    EXPECT_EQ(cache(), "2.0.0");
}

TEST_F(HostileDownload, AGameFileIsNeverTakenFromAPlainHttpRedirect) {
    server_.set("/plain/a.pak", Reply::ok("hello"));
    server_.set(game_file_target("a.pak"), Reply::redirect(server_.plain_url("/plain/a.pak")));
    auto result = download({{"a.pak", "game-files", 5, xxh32_text("hello")}});
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(result.error_text(), StartsWith("Failed to request " + server_.url(game_file_target("a.pak"))));
    EXPECT_EQ(server_.requests("/plain/a.pak"), 0);
    EXPECT_FALSE(std::filesystem::exists(install_.path() / "a.pak"));
    EXPECT_EQ(cache(), "1.0.0");
}

// Listed sizes come from outside: a size no disk holds is refused before any
// request, and sizes that would wrap a sum (with or without the free-space
// figure) never make a small total.
TEST_F(HostileDownload, SizesNoDiskHoldsAreRefusedBeforeAnyRequest) {
    server_.set(game_file_target("a.pak"), Reply::ok("hello"));
    server_.set(game_file_target("b.pak"), Reply::ok("hello"));
    struct Case {
        char const* name;
        std::vector<FileToDownload> items;
        std::string refused;
    } const cases[] = {
        {"one size near 2^64",
         {{"a.pak", "game-files", UINT64_MAX - 4, xxh32_text("hello")}},
         "Listed size too large for a.pak: 18446744073709551611 bytes"},
        {"a size past what any disk holds after a good one",
         {{"a.pak", "game-files", 5, xxh32_text("hello")},
          {"b.pak", "game-files", (uint64_t{1} << 53) + 1, xxh32_text("hello")}},
         "Listed size too large for b.pak: 9007199254740993 bytes"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const asked_before = server_.total_requests();
        auto result = download(c.items);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error_text(), c.refused);
        EXPECT_EQ(server_.total_requests(), asked_before);
        EXPECT_FALSE(std::filesystem::exists(install_.path() / "a.pak"));
    }
}

// The room a run needs, one file at a time and with a file behind: while a
// file is written, the one before it may still be waiting for its rename,
// and the file it replaces then still takes its room.
TEST_F(HostileDownload, SpaceNeededCountsWhatTheFileBehindHasNotFreedYet) {
    install_.write("a.pak", pattern(300, 'o'));
    install_.write("b.pak", pattern(200, 'p'));
    struct Case {
        char const* name;
        std::vector<FileToDownload> items;
        uint64_t one_at_a_time, with_file_behind;
    } const cases[] = {
        {"one file", {{"a.pak", "game-files", 200, "0"}}, 200, 200},
        // Writing b: a's 200 and b's 600 on top, a's old 300 freed once a is
        // renamed, which with a file behind may come after b is written.
        {"a shrinks, then b grows", {{"a.pak", "game-files", 200, "0"}, {"b.pak", "game-files", 600, "0"}}, 500, 800},
        // Writing c: 900 added, 500 freed, or only a's 300 while b is behind.
        {"then a new file",
         {{"a.pak", "game-files", 200, "0"}, {"b.pak", "game-files", 600, "0"}, {"c.pak", "game-files", 100, "0"}},
         500,
         800},
        {"new files only", {{"c.pak", "game-files", 100, "0"}, {"d.pak", "game-files", 100, "0"}}, 200, 200},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const needed = detail::space_needed(install_.path(), c.items);
        EXPECT_EQ(needed.one_at_a_time, c.one_at_a_time);
        EXPECT_EQ(needed.with_file_behind, c.with_file_behind);
    }
}

#ifndef _WIN32  // a small disk is a tmpfs mount, which only Linux has
// A tmpfs of 1 MiB mounted over the installation directory (the tests run as
// root; elsewhere they are skipped).
class FreeSpace : public HostileDownload {
protected:
    void SetUp() override {
        disk_ = install_.path();
        if (::mount("ql-free-space-test", disk_.c_str(), "tmpfs", 0, "size=1048576,mode=0755") != 0)
            GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN): " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_ && ::umount2(disk_.c_str(), 0) != 0) ::umount2(disk_.c_str(), MNT_DETACH);
    }
    std::filesystem::path disk_;
    bool mounted_ = false;
};

TEST_F(FreeSpace, ARunThatCannotFitFailsBeforeItsFirstRequest) {
    std::string const first = pattern(600 * 1024, 'a');
    std::string const second = pattern(600 * 1024, 'b');
    server_.set(game_file_target("a.pak"), Reply::ok(first));
    server_.set(game_file_target("b.pak"), Reply::ok(second));
    auto result = download({{"a.pak", "game-files", first.size(), xxh32_text(first)},
                            {"b.pak", "game-files", second.size(), xxh32_text(second)}});
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Not enough free space: 1.2 MiB needed, 1.0 MiB available in " + disk_.string());
    EXPECT_EQ(completions(), std::vector<std::string>{}) << "no request was made, as for any early failure";
    EXPECT_EQ(server_.total_requests(), 0) << "the run asked the server before it knew it could not fit";
}

// A file being replaced frees its room only once the new one, assembled
// beside it, is complete: a run needs room for the largest such moment.
TEST_F(FreeSpace, FilesBeingReplacedCountWithTheSpaceTheyFreeOnceReplaced) {
    // 300 KiB to 200 KiB frees 100 KiB; the next file then needs 600 KiB
    // while the earlier 200 KiB file it replaces still stands: it fits.
    install_.write("a.pak", pattern(300 * 1024, 'o'));
    install_.write("b.pak", pattern(200 * 1024, 'p'));
    std::string const first = pattern(200 * 1024, 'n'), second = pattern(600 * 1024, 'm');
    server_.set(game_file_target("a.pak"), Reply::ok(first));
    server_.set(game_file_target("b.pak"), Reply::ok(second));
    auto result = download({{"a.pak", "game-files", first.size(), xxh32_text(first)},
                            {"b.pak", "game-files", second.size(), xxh32_text(second)}});
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(install_.read("a.pak") == first);
    EXPECT_TRUE(install_.read("b.pak") == second);

    // 700 KiB replaced by 800 KiB takes 800 KiB more until the rename: the
    // 1 MiB disk, 700 KiB of it in use, cannot hold that.
    std::filesystem::remove(install_.path() / "a.pak");
    std::filesystem::remove(install_.path() / "b.pak");
    std::string const old_content = pattern(700 * 1024, 'o');
    install_.write("a.pak", old_content);
    std::string const larger = pattern(800 * 1024, 'l');
    server_.set(game_file_target("a.pak"), Reply::ok(larger));
    int const asked_before = server_.total_requests();
    auto refused = download({{"a.pak", "game-files", larger.size(), xxh32_text(larger)}});
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error_text(), StartsWith("Not enough free space: 800.0 KiB needed, "));
    EXPECT_EQ(server_.total_requests(), asked_before);
    EXPECT_TRUE(install_.read("a.pak") == old_content);
}

#endif

}  // namespace
}  // namespace ql
