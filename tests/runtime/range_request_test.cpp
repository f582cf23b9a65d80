// Range requests: what the client asks for and how it reports the part a
// server answered with, against the test server on loopback; and the reading
// of Content-Range values, which come from outside.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "runtime/byte_range.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "support/test_application.h"
#include "support/test_server.h"

namespace ql {
namespace {

using ql::testing::Reply;
using ql::testing::TestApplication;
using ql::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Pairs header text with the parsed value, or with nothing where the text must be refused. Both
// ends of a range are inclusive, so 0-99 is 100 bytes, and the last usable position is one below
// the complete length. A complete length of * is accepted and reported as unknown.
TEST(ContentRange, ReadsOnlyASinglePartExactly) {
    struct Case {
        char const* value;
        std::optional<ContentRange> expected;
    } const cases[] = {
        {"bytes 0-99/1000", ContentRange{{0, 99}, 1000}},
        {" bytes 5-5/6\t", ContentRange{{5, 5}, 6}},
        {"bytes 10-19/*", ContentRange{{10, 19}, std::nullopt}},
        {"bytes 0-18446744073709551614/18446744073709551615",
         ContentRange{{0, 18446744073709551614u}, 18446744073709551615u}},
        {"bytes */1000", std::nullopt},                     // the range could not be satisfied
        {"bytes 100-99/1000", std::nullopt},                // first past last
        {"bytes 0-1000/1000", std::nullopt},                // last at the complete length
        {"bytes 0-99/18446744073709551616", std::nullopt},  // past 64 bits
        {"bytes 0-99", std::nullopt},
        {"bytes -5-99/1000", std::nullopt},
        {"bytes +0-99/1000", std::nullopt},
        {"bytes 0 -99/1000", std::nullopt},
        {"bytes 0-99/1000 trailing", std::nullopt},
        {"items 0-99/1000", std::nullopt},
        {"bytes 0-9/100, 20-29/100", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(parse_content_range(c.value), c.expected);
    }
    // Blanks around a value are accepted, as the second row of the table shows, so it is the
    // length of this text that gets it refused.
    EXPECT_EQ(parse_content_range("bytes 0-1/2" + std::string(200, ' ')), std::nullopt) << "longer than any real one";
    // Both ends are inclusive here too: 1048582 - 7 + 1 asks for 1048576 bytes.
    EXPECT_EQ(range_header_value({7, 1048582}), "bytes=7-1048582");
}

// Holds what the tests compare after the coroutine has ended and its response object is gone.
struct Answer {
    long status = 0;
    std::optional<ContentRange> range;
    std::string body;
};

// The settings and the URL are taken by value so that they live in the coroutine frame across
// suspensions. The runtime is a reference and must outlive the task.
asio::awaitable<Result<Answer>> fetch_part(Runtime& runtime, Settings settings, std::string url, ByteRange range) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, std::chrono::seconds(10)));
    HttpRequest request = co_await client->send(std::move(url), SendOptions{.range = range});
    // response() is called on an rvalue, so the request is used up here and must not be touched
    // afterwards.
    QL_CO_TRY(auto response, co_await std::move(request).response());
    // Status and range are taken before the body is read; the body starts empty and is filled by
    // the next step.
    Answer answer{response.status(), response.content_range(), {}};
    QL_CO_TRY(answer.body, co_await response.read_all());
    co_return answer;
}

// Passes no range and leaves the body empty, since its caller looks at the range and the request
// head alone.
asio::awaitable<Result<Answer>> fetch_whole(Runtime& runtime, Settings settings, std::string url) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, std::chrono::seconds(10)));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    co_return Answer{response.status(), response.content_range(), {}};
}

// Asks for bytes 5 to 9 of a 20-byte body while the server answers in four ways. An answer that
// differs from the request is still a success for the client: it reports what came, and the caller
// has to compare. For the wrong part that is 6 to 10, "6789a".
TEST(RangeRequest, AsksForThePartAndReportsWhatTheServerSent) {
    // Declared before the application, so it is destroyed after it and outlasts the client side.
    TestServer server;
    TestApplication app{{}, server.settings()};
    std::string const body = "0123456789abcdefghij";
    struct Case {
        char const* name;
        Reply::Ranges ranges;
        long status;
        // Nothing for both the whole body and the multipart answer; the status, 200 or 206, tells
        // these two apart.
        std::optional<ContentRange> range;
        std::string part;
    } const cases[] = {
        {"honoured", Reply::Ranges::Honoured, 206, ContentRange{{5, 9}, 20}, "56789"},
        {"ignored: the whole body", Reply::Ranges::Ignored, 200, std::nullopt, body},
        {"another part than asked", Reply::Ranges::WrongPart, 206, ContentRange{{6, 10}, 20}, "6789a"},
        {"split into a multipart answer", Reply::Ranges::MultiPart, 206, std::nullopt, ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Reply reply = Reply::ok(body);
        reply.ranges = c.ranges;
        server.set("/file.pak", reply);
        auto answer = app.run(fetch_part(app.runtime(), server.settings(), server.url("/file.pak"), {5, 9}));
        ASSERT_TRUE(answer.ok()) << answer.error_text();
        EXPECT_EQ(answer->status, c.status);
        EXPECT_EQ(answer->range, c.range);
        // The multipart row carries an empty part as a filler, so its body is not compared.
        if (c.ranges != Reply::Ranges::MultiPart) {
            EXPECT_EQ(answer->body, c.part);
        }
        auto seen = server.last_request("/file.pak");
        ASSERT_TRUE(seen.has_value());
        // The line breaks on both sides pin the whole header line; a value such as bytes=5-90
        // would not match.
        EXPECT_THAT(seen->head, HasSubstr("\r\nRange: bytes=5-9\r\n"));
    }
    // Without a range nothing is asked for and a plain answer has none.
    server.set("/file.pak", Reply::ok(body));
    auto whole = app.run(fetch_whole(app.runtime(), server.settings(), server.url("/file.pak")));
    ASSERT_TRUE(whole.ok()) << whole.error_text();
    EXPECT_EQ(whole->range, std::nullopt);
    // The same path received ranged requests in the loop, so this has to look at the latest
    // request, the one fetch_whole sent.
    EXPECT_THAT(server.last_request("/file.pak")->head, Not(HasSubstr("Range:")));
}

}  // namespace
}  // namespace ql
