// The HTTP client against a hostile server on loopback: codings nobody asked
// for, bodies past their cap or without end, silence before the head and in
// the middle of a body, a cancel while the server says nothing, requests sent
// ahead that wait for their turn, and an https address that sends the client
// to plain http.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "support/test_application.h"
#include "support/test_server.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::Reply;
using ql::testing::TestApplication;
using ql::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// `plain` gzip-compressed, as a server would put it on the wire.
std::string gzipped(std::string const& plain) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// Polls `condition` until it holds or a generous deadline passes.
template <typename Condition>
bool eventually(Condition condition, std::chrono::seconds deadline = 60s) {
    auto const until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

asio::awaitable<Result<std::string>> read_whole(Runtime& runtime, Settings settings, std::string url,
                                                RequestLimits limits, uint64_t max_bytes) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, limits));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    co_return co_await response.read_all(max_bytes);
}

// Streams the body chunk batch by chunk batch, as a download does; the bytes
// taken, or the client's error text.
asio::awaitable<Result<std::string>> stream_body(Runtime& runtime, Settings settings, std::string url,
                                                 RequestLimits limits) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, limits));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    std::string body;
    BodyChunks chunks;
    for (;;) {
        QL_CO_CHECK(co_await response.next_chunks(chunks));
        body += chunks.bytes;
        if (chunks.body_ended) co_return body;
    }
}

class HostileAnswers : public ::testing::Test {
protected:
    Result<std::string> read(std::string const& path, uint64_t max_bytes = UINT64_MAX,
                             RequestLimits limits = {.total = 30s}) {
        return app.run(read_whole(app.runtime(), server.settings(), server.url(path), limits, max_bytes));
    }
    Result<std::string> stream(std::string const& path, RequestLimits limits) {
        return app.run(stream_body(app.runtime(), server.settings(), server.url(path), limits));
    }

    TestServer server;
    TestApplication app{{}, server.settings()};
};

TEST_F(HostileAnswers, AnUnrequestedTransferCodingIsRefusedNotInflated) {
    std::string const inflated(4 * 1024 * 1024, 'z');
    Reply bomb = Reply::ok(gzipped(inflated));
    bomb.length = Reply::Length::Omitted;
    bomb.headers = {{"Transfer-Encoding", "gzip"}};
    server.set("/bomb", bomb);
    // Read whole without a cap, the old client handed over the 4 MiB it inflated.
    auto body = read("/bomb");
    ASSERT_FALSE(body.ok()) << "inflated to " << body->size() << " bytes";
    EXPECT_EQ(body.error_text(), "Unrequested transfer coding: gzip");

    Reply listed_after_chunked = bomb;
    listed_after_chunked.headers = {{"Transfer-Encoding", "chunked, gzip"}};
    server.set("/chunked-bomb", listed_after_chunked);
    auto chunked_bomb = stream("/chunked-bomb", {.total = 30s});
    ASSERT_FALSE(chunked_bomb.ok());
    EXPECT_EQ(chunked_bomb.error_text(), "Unrequested transfer coding: gzip");
}

TEST_F(HostileAnswers, ChunkedTransferStillDecodesAndAContentCodingComesAsSent) {
    Reply chunked = Reply::ok("5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    chunked.length = Reply::Length::Omitted;
    chunked.headers = {{"Transfer-Encoding", "chunked"}};
    server.set("/chunked", chunked);
    auto body = read("/chunked");
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_EQ(*body, "hello world");

    // Nobody asked for a content coding either: the bytes stay as they came.
    std::string const packed = gzipped(std::string(100000, 'a'));
    Reply encoded = Reply::ok(packed);
    encoded.headers = {{"Content-Encoding", "gzip"}};
    server.set("/encoded", encoded);
    auto raw = read("/encoded");
    ASSERT_TRUE(raw.ok()) << raw.error_text();
    EXPECT_TRUE(*raw == packed) << "got " << raw->size() << " bytes, sent " << packed.size();
}

TEST_F(HostileAnswers, AWholeBodyPastItsCapFailsAsSoonAsItGrowsPastIt) {
    constexpr uint64_t kCap = 64 * 1024;
    struct Case {
        char const* name;
        Reply reply;
        bool fits;
    };
    Reply gigabyte;
    gigabyte.filler_bytes = uint64_t{1} << 30;
    Reply endless;
    endless.length = Reply::Length::Omitted;
    endless.endless_filler = true;
    Reply exactly;
    exactly.filler_bytes = kCap;
    Reply one_more;
    one_more.filler_bytes = kCap + 1;
    Case const cases[] = {
        {"a declared gigabyte", gigabyte, false},
        {"an endless body", endless, false},
        {"exactly the cap", exactly, true},
        {"one byte past the cap", one_more, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/body", c.reply);
        auto body = read("/body", kCap);
        if (c.fits) {
            ASSERT_TRUE(body.ok()) << body.error_text();
            EXPECT_EQ(body->size(), kCap);
        } else {
            ASSERT_FALSE(body.ok()) << "read " << body->size() << " bytes";
            EXPECT_EQ(body.error_text(), "Response body larger than 65536 bytes");
        }
    }
}

TEST_F(HostileAnswers, SilenceMidBodyFailsWithTheTimeOutErrorOnceTheStallLimitPasses) {
    Reply stalls = Reply::ok(std::string(200000, 's'));
    stalls.fault = Reply::Fault::StallMidBody;
    stalls.fault_offset = 70000;
    server.set("/stalls", stalls);
    // No total deadline: before, such a request waited for as long as the
    // server stayed silent.
    auto body = stream("/stalls", {.first_byte = 30s, .stall = 300ms});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error_text(), "Operation timed out: no data received for 300 milliseconds");
}

TEST_F(HostileAnswers, ASlowBodyThatNeverStallsOutlastsTheStallLimit) {
    // About 1.5 s of steady trickle with a stall limit of 300 ms: the whole
    // transfer may take as long as it needs.
    std::string const content(30000, 't');
    Reply slow = Reply::ok(content);
    slow.bytes_per_second = 20000;
    server.set("/slow", slow);
    auto body = stream("/slow", {.first_byte = 30s, .stall = 300ms});
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_TRUE(*body == content);
}

TEST_F(HostileAnswers, SilenceBeforeTheHeadFailsAtTheFirstByteDeadline) {
    Reply silent = Reply::ok("late");
    silent.fault = Reply::Fault::StallBeforeHeaders;
    server.set("/silent", silent);
    auto body = stream("/silent", {.first_byte = 300ms, .stall = 60s});
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error_text(), "Operation timed out: no response after 300 milliseconds");
}

TEST_F(HostileAnswers, ACancelEndsAWaitOnASilentServer) {
    Reply before_head = Reply::ok("never");
    before_head.fault = Reply::Fault::StallBeforeHeaders;
    Reply mid_body = Reply::ok(std::string(100000, 'm'));
    mid_body.fault = Reply::Fault::StallMidBody;
    mid_body.fault_offset = 1000;
    struct Case {
        char const* name;
        Reply reply;
    };
    for (auto const& c : {Case{"no head yet", before_head}, Case{"a body stalled part way", mid_body}}) {
        SCOPED_TRACE(c.name);
        server.set("/quiet", c.reply);
        int const requests_before = server.requests("/quiet");
        DownloadCancelFlag cancel{false};
        auto promise = std::make_shared<std::promise<Result<std::string>>>();
        auto outcome = promise->get_future();
        app.runtime().spawn<std::string>(
            stream_body(app.runtime(), server.settings(), server.url("/quiet"),
                        {.first_byte = 3600s, .stall = 3600s, .cancel_flag = &cancel}),
            [promise](Result<std::string> result) { promise->set_value(std::move(result)); });
        ASSERT_TRUE(eventually([&] { return server.requests("/quiet") > requests_before; }));
        cancel.store(true);
        ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << "the cancel did not end the wait";
        auto body = outcome.get();
        ASSERT_FALSE(body.ok());
        EXPECT_EQ(body.error_text(), "Request cancelled");
    }
}

// Sends requests for `first` and then `second` together, streams the first
// body to its end, and only then takes the second answer and streams its
// body: the second was sent ahead and waited for its turn. The second body,
// or the client's error text for either.
asio::awaitable<Result<std::string>> second_after_first(Runtime& runtime, Settings settings, std::string first,
                                                        std::string second, RequestLimits limits,
                                                        HttpClientOptions options) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, limits, options));
    HttpRequest first_request = co_await client->send(std::move(first));
    HttpRequest second_request = co_await client->send(std::move(second));
    auto stream_all = [](HttpResponse& response) -> asio::awaitable<Result<std::string>> {
        std::string body;
        BodyChunks chunks;
        for (;;) {
            QL_CO_CHECK(co_await response.next_chunks(chunks));
            body += chunks.bytes;
            if (chunks.body_ended) co_return body;
        }
    };
    QL_CO_TRY(auto first_response, co_await std::move(first_request).response());
    QL_CO_CHECK(co_await stream_all(first_response));
    QL_CO_TRY(auto second_response, co_await std::move(second_request).response());
    co_return co_await stream_all(second_response);
}

// The first body trickles for about 1.5 s while the second request waits
// for the one connection allowed: its head deadline (300 ms) must count from
// its turn, not from its sending. A head that never comes still fails at the
// deadline once the turn has come.
TEST_F(HostileAnswers, ARequestSentAheadIsOwedItsHeadFromItsTurnNotFromItsSending) {
    Reply slow = Reply::ok(std::string(30000, 'f'));
    slow.bytes_per_second = 20000;
    server.set("/first", slow);
    Reply late = Reply::ok("second body");
    late.fault = Reply::Fault::StallBeforeHeaders;
    late.stall_for = 100ms;  // well within the head deadline, counted from the turn
    server.set("/late", late);
    Reply silent = Reply::ok("never");
    silent.fault = Reply::Fault::StallBeforeHeaders;
    server.set("/silent", silent);
    // The first TLS connection of a process takes about as long as the head
    // limit below under Wine (its TLS and certificate stores start then): a
    // request to another server first, so that the limit measures only this
    // server's answers.
    TestServer warm_up;
    auto warmed = app.run(read_whole(app.runtime(), warm_up.settings(), warm_up.url("/"), {.total = 30s}, UINT64_MAX));
    ASSERT_TRUE(warmed.ok()) << warmed.error_text();

    RequestLimits const limits{.first_byte = 300ms, .stall = 60s};
    HttpClientOptions options;
    options.max_connections_per_server = 1;
    auto body = app.run(second_after_first(app.runtime(), server.settings(), server.url("/first"), server.url("/late"),
                                           limits, options));
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_EQ(*body, "second body");
    EXPECT_EQ(server.most_connections_at_once(), 1) << "the second request had to wait for the connection";

    auto never = app.run(second_after_first(app.runtime(), server.settings(), server.url("/first"),
                                            server.url("/silent"), limits, options));
    ASSERT_FALSE(never.ok());
    EXPECT_EQ(never.error_text(), "Operation timed out: no response after 300 milliseconds");
}

// The second body arrives ahead and pauses on the client's full buffer while
// the first trickles for about 1.5 s, five times the stall limit: that is no
// stall, and the whole body is read on its turn. Once read, a body that then
// goes silent still fails at the stall limit.
TEST_F(HostileAnswers, ABodyReceivedAheadAndPausedIsNoStallUntilItIsRead) {
    Reply slow = Reply::ok(std::string(30000, 'f'));
    slow.bytes_per_second = 20000;
    server.set("/first", slow);
    std::string const big = std::string(2u << 20, 'b');
    server.set("/big", Reply::ok(big));
    Reply stalls = Reply::ok(std::string(200000, 's'));
    stalls.fault = Reply::Fault::StallMidBody;
    stalls.fault_offset = 70000;
    server.set("/stalls", stalls);

    RequestLimits const limits{.first_byte = 30s, .stall = 300ms};
    auto body = app.run(
        second_after_first(app.runtime(), server.settings(), server.url("/first"), server.url("/big"), limits, {}));
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_TRUE(*body == big);

    auto stalled = app.run(
        second_after_first(app.runtime(), server.settings(), server.url("/first"), server.url("/stalls"), limits, {}));
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error_text(), "Operation timed out: no data received for 300 milliseconds");
}

TEST_F(HostileAnswers, AnHttpsAddressIsNeverRedirectedToPlainHttp) {
    server.set("/plain", Reply::ok("unauthenticated bytes"));
    server.set("/downgrade", Reply::redirect(server.plain_url("/plain")));
    auto body = read("/downgrade");
    ASSERT_FALSE(body.ok()) << "followed to http and read: " << *body;
    EXPECT_THAT(body.error_text(), HasSubstr("http"));
    EXPECT_EQ(server.requests("/plain"), 0) << "the plain address was asked";

    // An address the operator gave as http keeps working, and may go on to https.
    server.set("/upgrade", Reply::redirect(server.url("/secure")));
    server.set("/secure", Reply::ok("secure bytes"));
    auto plain =
        app.run(read_whole(app.runtime(), server.settings(), server.plain_url("/plain"), {.total = 30s}, UINT64_MAX));
    ASSERT_TRUE(plain.ok()) << plain.error_text();
    EXPECT_EQ(*plain, "unauthenticated bytes");
    auto upgraded =
        app.run(read_whole(app.runtime(), server.settings(), server.plain_url("/upgrade"), {.total = 30s}, UINT64_MAX));
    ASSERT_TRUE(upgraded.ok()) << upgraded.error_text();
    EXPECT_EQ(*upgraded, "secure bytes");
}

}  // namespace
}  // namespace ql
