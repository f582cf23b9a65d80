// Many page calls at once through the real dispatcher and the real commands,
// against the HTTPS test server on loopback: update checks, quick and full
// repair checks, news fetches and install-directory look-ups interleaved.
// Run under ThreadSanitizer as part of the concurrency set; here every call
// must be answered exactly once, with its own command's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatch.h"
#include "install/install_dir.h"
#include "records/records.h"
#include "update/update_check_fixture.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using records::UpdateCheckResult;
using testing::Reply;

constexpr char kArticlesPath[] = "/launcher-files/articles.qx";
constexpr int kCalls = 50;

// Every reply one call received, in order.
struct CallRecord {
    std::mutex mutex;  // guards replies
    std::vector<std::string> replies;
    std::atomic<int> count{0};
};

std::string outcome_text(Result<std::string> const& result) {
    return result.ok() ? "ok " + *result : "error " + result.error_text();
}

class ConcurrentCommands : public testing::CheckTest {};

TEST_F(ConcurrentCommands, FiftyMixedCallsAtOnceEachGetTheirOwnAnswerExactlyOnce) {
    // An intact installation: whichever way the update checks and the repair
    // checks interleave on the shared version cache (a repair deletes it, a
    // verifying check writes it again), each command's answer is fixed.
    std::vector<records::FileEntry> entries = {install_file("system/ef.exe", "the game client"),
                                               install_file("data/a.dat", std::string(70000, 'a')),
                                               install_file("data/b.dat", "bbb")};
    publish_list(entries);
    publish_version("2.0.0");
    write_version_cache(install_.path(), "2.0.0");
    std::vector<records::Article> articles = {{"Patch", "First", "https://x/1", 1, "a"},
                                              {"", "Second", "https://x/2", 2, "b"}};
    server_.set(kArticlesPath, Reply::ok(records::write(records::ArticlesFile{articles})));

    UpdateCheckResult full;
    full.up_to_date = false;
    full.files_needing_update = entries.size();
    for (auto const& entry : entries)
        full.files_to_download.push_back({entry.path, "game-files", entry.size, entry.hash});
    struct Kind {
        char const* command;
        char const* payload;
        std::string expected;
    } const kinds[] = {
        {"check_for_updates", "{}", "ok " + records::write(UpdateCheckResult{})},
        {"repair_check", R"({"args":{"mode":"quick"}})", "ok " + records::write(UpdateCheckResult{})},
        {"repair_check", R"({"args":{"mode":"full"}})", "ok " + records::write(full)},
        {"fetch_articles", "{}", "ok " + records::write(articles)},
        {"get_install_dir", "{}", "ok " + records::write_string(install_.path().string())},
    };
    constexpr int kKinds = sizeof kinds / sizeof kinds[0];

    std::vector<std::unique_ptr<CallRecord>> calls;
    for (int i = 0; i < kCalls; ++i) calls.push_back(std::make_unique<CallRecord>());
    {
        // A host of its own, so that its workers are joined (and any late
        // second reply would have arrived) before the counts are read.
        testing::TestApplication app(install_.path(), server_.settings(), 4);
        std::atomic<bool> go{false};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCalls; ++i) {
            callers.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                Kind const& kind = kinds[i % kKinds];
                CallRecord* record = calls[i].get();
                dispatch(app, kind.command, kind.payload, [record](Result<std::string> result) {
                    std::lock_guard lock(record->mutex);
                    record->replies.push_back(outcome_text(result));
                    record->count.fetch_add(1);
                });
            });
        }
        go.store(true);
        for (auto& caller : callers) caller.join();

        auto const deadline = std::chrono::steady_clock::now() + 180s;
        auto all_answered = [&] {
            for (auto const& call : calls)
                if (call->count.load() == 0) return false;
            return true;
        };
        while (!all_answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(all_answered()) << "some calls were never answered";
    }

    for (int i = 0; i < kCalls; ++i) {
        Kind const& kind = kinds[i % kKinds];
        SCOPED_TRACE("call " + std::to_string(i) + ": " + kind.command + " " + kind.payload);
        std::lock_guard lock(calls[i]->mutex);
        ASSERT_EQ(calls[i]->replies.size(), 1u) << "answered more than once";
        EXPECT_EQ(calls[i]->replies.front(), kind.expected);
    }
    // Every news call and every repair reached the server.
    EXPECT_EQ(server_.requests(kArticlesPath), kCalls / kKinds);
    EXPECT_GE(server_.requests(testing::kListPath), 2 * kCalls / kKinds);
}

}  // namespace
}  // namespace ql
