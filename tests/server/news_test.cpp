// fetch_articles against the real HTTPS server on loopback: the articles in
// document order, an empty list for every failure after the client is built,
// and eight stalled calls on two worker threads that do not hold up a ninth.
#include "server/news.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/application.h"
#include "runtime/runtime.h"
#include "support/test_application.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::kTestContentKey;
using ql::testing::Reply;
using ql::testing::TestApplication;
using ql::testing::TestServer;
using ::testing::StartsWith;

constexpr char kArticlesPath[] = "/launcher-files/articles.qx";
// The order members run 3, 1, 2, so sorting by them would change the sequence and be noticed. The
// second article's empty badge is valid, unlike the null one in the failure table.
constexpr char kThreeArticles[] =
    R"({"articles":[)"
    R"({"badge":"Patch","title":"Third","link":"https://x/3","order":3,"description":"c"},)"
    R"({"badge":"","title":"First","link":"https://x/1","order":1,"description":"a"},)"
    R"({"badge":"Event","title":"Second","link":"https://x/2","order":2,"description":"b"}]})";

// Reduces articles to their titles so that one comparison checks both their number and their
// sequence.
std::vector<std::string> titles(std::vector<records::Article> const& articles) {
    std::vector<std::string> out;
    for (auto const& article : articles) out.push_back(article.title);
    return out;
}

class NewsTest : public ::testing::Test {
protected:
    // The settings are taken from app when this runs, so a test that changes them through
    // mutable_settings must do so before calling it.
    Result<std::vector<records::Article>> articles() { return app.run(fetch_articles(app)); }

    // Declared first because app's initializer reads its settings, and destroyed last for the same
    // reason.
    TestServer server;
    TestApplication app{{}, server.settings()};
};

TEST_F(NewsTest, ArticlesComeInDocumentOrder) {
    // Blanks and line breaks around the document are accepted. The text is served as plain JSON,
    // without the sealed envelope that the version and the file list need.
    server.set(kArticlesPath, Reply::ok(std::string(" \n") + kThreeArticles + "\r\n\t"));
    auto fetched = articles();
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(titles(*fetched), (std::vector<std::string>{"Third", "First", "Second"}));
    // The order member is read as a number but does not decide the position: the first article
    // carries 3.
    EXPECT_EQ((*fetched)[0].order, 3u);
    EXPECT_EQ((*fetched)[0].badge, "Patch");
    EXPECT_EQ((*fetched)[2].link, "https://x/2");
}

TEST_F(NewsTest, EveryFailureAfterTheClientIsBuiltGivesAnEmptyList) {
    // The body is valid but breaks off at offset 30, inside the first article, and no partial list
    // is returned.
    Reply dropped = Reply::ok(kThreeArticles);
    dropped.fault = Reply::Fault::DropMidBody;
    dropped.fault_offset = 30;
    // Two cases carry complete articles and still give nothing: the 404, since the status counts
    // before the body, and the trailing text, since the document must end after its closing brace.
    struct Case {
        char const* name;
        Reply reply;
    } const cases[] = {
        {"404", Reply::with_status(404, kThreeArticles)},
        {"redirect loop", Reply::redirect(kArticlesPath)},
        {"no articles member", Reply::ok(R"({"news":[]})")},
        {"trailing text", Reply::ok(std::string(kThreeArticles) + " and more")},
        {"an encrypted envelope", Reply::ok(ql::testing::seal_envelope(kThreeArticles, kTestContentKey))},
        {"an article with a null badge",
         Reply::ok(R"({"articles":[{"badge":null,"title":"t","link":"l","order":1,"description":"d"}]})")},
        {"body dropped", dropped},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set(kArticlesPath, c.reply);
        // The counter keeps growing across the cases, so each one compares with its own starting
        // value. The check is "greater" and not "one more" because the redirect loop asks for the
        // same path repeatedly.
        int before = server.requests(kArticlesPath);
        auto fetched = articles();
        ASSERT_TRUE(fetched.ok()) << fetched.error_text();
        EXPECT_TRUE(fetched->empty());
        EXPECT_GT(server.requests(kArticlesPath), before);  // the request did happen
    }
}

TEST_F(NewsTest, AnUnreachableServerGivesAnEmptyList) {
    // Points the app at a loopback port other than the test server's, so the connection itself
    // fails and there is no reply to judge.
    app.mutable_settings().file_server_base_url = "https://127.0.0.1:1/launcher-files";
    auto fetched = articles();
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_TRUE(fetched->empty());
}

TEST_F(NewsTest, AClientThatCannotBeBuiltIsTheOnlyError) {
    // A missing authority file makes building the client fail. The server holds a valid reply, so
    // the zero count at the end shows that the call stopped before any request.
    app.mutable_settings().ca_file = "/nonexistent/authority.pem";
    server.set(kArticlesPath, Reply::ok(kThreeArticles));
    auto fetched = articles();
    ASSERT_FALSE(fetched.ok());
    EXPECT_THAT(fetched.error_text(), StartsWith("Failed to create HTTP client: "));
    EXPECT_EQ(server.requests(kArticlesPath), 0);
}

// A host whose settings are fixed per instance, sharing one runtime, so that
// calls with different settings run side by side on the same two workers.
class SharedRuntimeHost final : public Application {
public:
    // Takes a Result so that a host can also stand for settings that failed to load.
    SharedRuntimeHost(Runtime& runtime, Result<Settings> settings)
        : runtime_(runtime), settings_(std::move(settings)) {}
    Result<std::filesystem::path> resolve_install_dir() override { return error("not used"); }
    // Returns a copy of a value that does not change after construction, so calls on both workers
    // can read it at once without a lock.
    Result<Settings> settings() override { return settings_; }
    void emit(std::string_view, std::string) override {}
    Runtime& runtime() override { return runtime_; }
    DownloadCancelFlag& cancel_flag() override { return cancel_flag_; }

private:
    // Not owned: the runtime must outlive the host, which is why the tests declare it first.
    Runtime& runtime_;
    Result<Settings> settings_;
    DownloadCancelFlag cancel_flag_{false};
};

TEST(NewsHost, InvalidSettingsErrorIsPassedOnAsItIs) {
    Runtime runtime(2, 1);
    SharedRuntimeHost host(runtime, error("Invalid settings file: expected value at line 1 column 1"));
    // Carries the outcome from the runtime's callback to the test thread. The callback captures it
    // by reference, so it has to live until the callback has run.
    std::promise<Result<std::vector<records::Article>>> reply;
    runtime.spawn<std::vector<records::Article>>(
        fetch_articles(host),
        [&](Result<std::vector<records::Article>> outcome) { reply.set_value(std::move(outcome)); });
    auto future = reply.get_future();
    // A bounded wait turns a call that never replies into a failed test instead of a hang.
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    auto outcome = future.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Invalid settings file: expected value at line 1 column 1");
}

// If a stalled call held its thread, two of them would occupy both workers and the remaining six,
// like the ninth call, could not start. The test passes only when waiting calls give their thread
// back.
TEST(NewsConcurrency, EightStalledCallsDoNotHoldUpANinth) {
    TestServer server;
    Reply stall = Reply::ok(kThreeArticles);
    stall.fault = Reply::Fault::StallBeforeHeaders;
    server.set("/stalling/articles.qx", stall);
    server.set("/quick/articles.qx", Reply::ok(kThreeArticles));

    Runtime runtime(2, 1);
    SharedRuntimeHost stalling_host(runtime, server.settings("/stalling"));
    SharedRuntimeHost quick_host(runtime, server.settings("/quick"));

    constexpr int kStalled = 8;
    std::mutex results_mutex;  // guards stalled_results
    std::vector<Result<std::vector<records::Article>>> stalled_results;
    // May be fulfilled once, since a second set_value would throw.
    std::promise<void> all_stalled_done;
    for (int i = 0; i < kStalled; ++i)
        runtime.spawn<std::vector<records::Article>>(fetch_articles(stalling_host),
                                                     [&](Result<std::vector<records::Article>> outcome) {
                                                         std::lock_guard lock(results_mutex);
                                                         stalled_results.push_back(std::move(outcome));
                                                         // Checked under the same lock as the push, so
                                                         // exactly one callback sees the count reach 8.
                                                         if (stalled_results.size() == kStalled)
                                                             all_stalled_done.set_value();
                                                     });
    // Waits until the eight requests have reached the server, so that they really are in progress
    // when the ninth starts. The limit is 1000 rounds of 10 ms, about ten seconds.
    for (int waited = 0; server.requests("/stalling/articles.qx") < kStalled && waited < 1000; ++waited)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests("/stalling/articles.qx"), kStalled);

    std::promise<Result<std::vector<records::Article>>> quick;
    runtime.spawn<std::vector<records::Article>>(
        fetch_articles(quick_host),
        [&](Result<std::vector<records::Article>> outcome) { quick.set_value(std::move(outcome)); });
    auto quick_future = quick.get_future();
    // Eight seconds is less than the stalled calls' deadline of ten.
    ASSERT_EQ(quick_future.wait_for(8s), std::future_status::ready);
    auto quick_outcome = quick_future.get();
    ASSERT_TRUE(quick_outcome.ok()) << quick_outcome.error_text();
    EXPECT_EQ(titles(*quick_outcome), (std::vector<std::string>{"Third", "First", "Second"}));
    {
        // The inner scope releases the lock before the long wait below. Holding it there would
        // block the callbacks, and all_stalled_done would never be set.
        std::lock_guard lock(results_mutex);
        EXPECT_TRUE(stalled_results.empty()) << "a stalled call ended before the quick one";
    }

    // The stalled calls end at their 10-second deadline, each with no news.
    auto done = all_stalled_done.get_future();
    ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
    // The promise is fulfilled while the last callback still holds the mutex, so taking it here
    // also waits for that callback to let go.
    std::lock_guard lock(results_mutex);
    for (auto const& outcome : stalled_results) {
        ASSERT_TRUE(outcome.ok()) << outcome.error_text();
        EXPECT_TRUE(outcome->empty());
    }
}

}  // namespace
}  // namespace ql
