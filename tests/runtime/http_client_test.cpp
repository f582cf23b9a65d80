// The HTTP client against the real HTTPS server on loopback: what it sends,
// redirects, deadlines, broken bodies, streaming, connection reuse, TLS trust,
// and many requests in flight on two worker threads.
#include "runtime/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_server.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::CertificateName;
using ql::testing::Reply;
using ql::testing::TempDir;
using ql::testing::TestApplication;
using ql::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Fetched {
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string body;
};

// Builds a client with `timeout`, GETs `url` and reads the body whole.
asio::awaitable<Result<Fetched>> fetch(Runtime& runtime, Settings settings, std::string url,
                                       std::chrono::seconds timeout) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, timeout));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    Fetched fetched{response.status(), response.content_length(), {}};
    QL_CO_TRY(fetched.body, co_await response.read_all());
    co_return fetched;
}

class HttpClientTest : public ::testing::Test {
protected:
    Result<Fetched> fetch_path(std::string const& path, std::chrono::seconds timeout = 10s) {
        return app.run(fetch(app.runtime(), server.settings(), server.url(path), timeout));
    }

    TestServer server;
    TestApplication app{{}, server.settings()};
};

TEST(StatusText, CodeAndReasonPhrase) {
    struct Case {
        long status;
        char const* expected;
    } const cases[] = {
        {200, "200 OK"},
        {301, "301 Moved Permanently"},
        {404, "404 Not Found"},
        {500, "500 Internal Server Error"},
        {503, "503 Service Unavailable"},
        {203, "203 Non-Authoritative Information"},
        {418, "418 I'm a teapot"},
        {599, "599 <unknown status code>"},
        {0, "0 <unknown status code>"},
        {299, "299 <unknown status code>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.status);
        EXPECT_EQ(status_text(c.status), c.expected);
    }
}

TEST_F(HttpClientTest, ReadsAWholeBodyAndSendsOnlyTheAcceptHeader) {
    server.set("/doc", Reply::ok("hello body"));
    auto fetched = fetch_path("/doc");
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->content_length, 10u);
    EXPECT_EQ(fetched->body, "hello body");

    auto request = server.last_request("/doc");
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->method, "GET");
    EXPECT_THAT(request->head, StartsWith("GET /doc HTTP/1.1\r\n"));
    EXPECT_THAT(request->head, HasSubstr("\r\nAccept: */*\r\n"));
    for (char const* absent : {"User-Agent", "Accept-Encoding", "Cookie", "Authorization"}) {
        SCOPED_TRACE(absent);
        EXPECT_THAT(request->head, ::testing::Not(HasSubstr(absent)));
    }
}

TEST_F(HttpClientTest, FailureStatusIsAResponseNotAnError) {
    server.set("/gone", Reply::with_status(599, "nope"));
    auto fetched = fetch_path("/gone");
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(fetched->status, 599);
    EXPECT_EQ(fetched->body, "nope");
    auto missing = fetch_path("/not-primed");
    ASSERT_TRUE(missing.ok()) << missing.error_text();
    EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClientTest, FollowsARedirectToTheFinalResponse) {
    server.set("/old", Reply::redirect(server.url("/new")));
    server.set("/new", Reply::ok("moved here"));
    auto fetched = fetch_path("/old");
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(fetched->status, 200);
    EXPECT_EQ(fetched->body, "moved here");
    EXPECT_EQ(server.requests("/old"), 1);
    EXPECT_EQ(server.requests("/new"), 1);
}

TEST_F(HttpClientTest, GivesUpAfterTenRedirects) {
    // A redirect whose body runs past its length sends each next step out on
    // a fresh connection; the limit stays the request's.
    Reply overrunning_loop = Reply::redirect("/loop", 302);
    overrunning_loop.body = "declared+bytes nobody asked for";
    overrunning_loop.declared_length = 8;
    struct Case {
        char const* name;
        Reply loop;
    } const cases[] = {
        {"plain loop", Reply::redirect("/loop", 302)},
        {"loop with bodies past their length", overrunning_loop},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/loop", c.loop);
        int const before = server.requests("/loop");
        auto fetched = fetch_path("/loop");
        ASSERT_FALSE(fetched.ok());
        EXPECT_THAT(fetched.error_text(), HasSubstr("Maximum (10) redirects followed"));
        EXPECT_EQ(server.requests("/loop"), before + 11);  // the first request and ten redirects
    }
}

TEST_F(HttpClientTest, StallBeforeTheHeadFailsTheRequestAtTheDeadline) {
    Reply stall;
    stall.fault = Reply::Fault::StallBeforeHeaders;
    server.set("/stall", stall);
    auto fetched = fetch_path("/stall", 1s);
    ASSERT_FALSE(fetched.ok());
    EXPECT_THAT(fetched.error_text(), HasSubstr("timed out"));
}

TEST_F(HttpClientTest, TheDeadlineCoversEveryRedirectOfTheRequest) {
    // Each hop alone fits in the deadline; together they do not.
    Reply slow_redirect = Reply::redirect("/hop-2", 302);
    slow_redirect.fault = Reply::Fault::StallBeforeHeaders;
    slow_redirect.stall_for = 1200ms;
    Reply slow_answer = Reply::ok("arrived");
    slow_answer.fault = Reply::Fault::StallBeforeHeaders;
    slow_answer.stall_for = 1200ms;
    server.set("/hop-1", slow_redirect);
    server.set("/hop-2", slow_answer);
    auto fetched = fetch_path("/hop-1", 2s);
    ASSERT_FALSE(fetched.ok()) << "the body arrived: " << fetched->body;
    EXPECT_THAT(fetched.error_text(), HasSubstr("timed out"));
    EXPECT_EQ(server.requests("/hop-2"), 1);
}

TEST_F(HttpClientTest, ARedirectFollowedOnAFreshConnectionKeepsItsDeadlineAndAsksNoStepTwice) {
    // A slow redirect whose body runs past its Content-Length: its target
    // cannot be asked on that connection and is asked on a fresh one, within
    // the deadline the request started with, without asking the redirect
    // again.
    Reply slow_overrun = Reply::redirect("/start-over-target", 302);
    slow_overrun.body = "declared+bytes nobody asked for";
    slow_overrun.declared_length = 8;
    slow_overrun.fault = Reply::Fault::StallBeforeHeaders;
    slow_overrun.stall_for = 1200ms;
    server.set("/start-over", slow_overrun);
    Reply quick_target = Reply::ok("arrived");
    Reply slow_target = quick_target;
    slow_target.fault = Reply::Fault::StallBeforeHeaders;
    slow_target.stall_for = 1200ms;
    struct Case {
        char const* name;
        Reply target;
        bool arrives;
    } const cases[] = {
        {"target in time", quick_target, true},
        {"target past the deadline", slow_target, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/start-over-target", c.target);
        int const redirects_before = server.requests("/start-over");
        int const targets_before = server.requests("/start-over-target");
        auto fetched = fetch_path("/start-over", 2s);
        if (c.arrives) {
            ASSERT_TRUE(fetched.ok()) << fetched.error_text();
            EXPECT_EQ(fetched->body, "arrived");
        } else {
            ASSERT_FALSE(fetched.ok()) << "the body arrived: " << fetched->body;
            EXPECT_THAT(fetched.error_text(), HasSubstr("timed out"));
        }
        EXPECT_EQ(server.requests("/start-over"), redirects_before + 1);
        EXPECT_EQ(server.requests("/start-over-target"), targets_before + 1);
    }
}

// What failed: building, the request (head), or the body.
enum class Step { Build, Request, Body };
struct StepFailure {
    Step step;
    std::string text;
};

asio::awaitable<Result<StepFailure>> failing_step(Runtime& runtime, Settings settings, std::string url,
                                                  std::chrono::seconds timeout) {
    auto client = HttpClient::build(runtime, settings, timeout);
    if (!client) co_return StepFailure{Step::Build, client.error_text()};
    auto response = co_await (*client)->get(std::move(url));
    if (!response) co_return StepFailure{Step::Request, response.error_text()};
    auto body = co_await response->read_all();
    if (!body) co_return StepFailure{Step::Body, body.error_text()};
    co_return error("nothing failed; body: " + *body);
}

TEST_F(HttpClientTest, BrokenBodiesFailTheBodyReadAfterTheHeadArrived) {
    Reply stall_mid_body = Reply::ok(std::string(4000, 'a'));
    stall_mid_body.fault = Reply::Fault::StallMidBody;
    stall_mid_body.fault_offset = 1000;
    Reply drop_mid_body = stall_mid_body;
    drop_mid_body.fault = Reply::Fault::DropMidBody;
    Reply short_body = Reply::ok("12345");
    short_body.declared_length = 50;
    server.set("/stall-mid", stall_mid_body);
    server.set("/drop-mid", drop_mid_body);
    server.set("/short", short_body);

    // The short body's server ends with a TLS close and waits a second for
    // the client's before it closes the connection. Wine's WinHTTP takes
    // only the connection's close as the end (its data query then completes
    // with 0 bytes), so the limit leaves room for that second; a dropped
    // connection ends at once on both systems.
    struct Case {
        char const* path;
        std::chrono::seconds limit;
        char const* expected_text;
    } const cases[] = {
        {"/stall-mid", 1s, "timed out"},
        {"/drop-mid", 10s, "transfer closed with 3000 bytes remaining to read"},
        {"/short", 10s, "transfer closed with 45 bytes remaining to read"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto failure = app.run(failing_step(app.runtime(), server.settings(), server.url(c.path), c.limit));
        ASSERT_TRUE(failure.ok()) << failure.error_text();
        EXPECT_EQ(failure->step, Step::Body);
        EXPECT_THAT(failure->text, HasSubstr(c.expected_text));
    }
}

TEST_F(HttpClientTest, RequestsThatCannotBeCompletedFailAtTheRequest) {
    Settings public_roots = server.settings();
    public_roots.ca_file.clear();  // the test authority is not a public root
    struct Case {
        char const* name;
        Settings settings;
        std::string url;
        char const* expected_text;
    } const cases[] = {
#ifdef _WIN32
        // Wine reports every failure of WinHTTP's own check as a secure
        // channel error that does not say what was wrong.
        {"untrusted certificate", public_roots, server.url("/x"), "SSL"},
#else
        {"untrusted certificate", public_roots, server.url("/x"), "SSL certificate problem"},
#endif
        {"invalid URL", server.settings(), "not a url/version.xq", "URL"},
        {"unsupported scheme", server.settings(), "ftp://127.0.0.1/x", "Protocol \"ftp\" not supported"},
        {"nothing listening", server.settings(), "https://127.0.0.1:1/x", "Failed to connect"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = app.run(failing_step(app.runtime(), c.settings, c.url, 5s));
        ASSERT_TRUE(failure.ok()) << failure.error_text();
        EXPECT_EQ(failure->step, Step::Request);
        EXPECT_THAT(failure->text, HasSubstr(c.expected_text));
    }
    EXPECT_EQ(server.requests("/x"), 0);
}

#ifdef _WIN32
// The C runtime's environment, which the client reads with getenv.
int setenv(char const* name, char const* value, int) {
    return _putenv_s(name, value);
}
int unsetenv(char const* name) {
    return _putenv_s(name, "");
}
#endif

// Sets the proxy variables of one case and puts the previous values back.
class ProxyEnvironment {
public:
    static constexpr char const* kNames[] = {"HTTPS_PROXY", "https_proxy", "ALL_PROXY",  "all_proxy",
                                             "NO_PROXY",    "no_proxy",    "HTTP_PROXY", "http_proxy"};
    explicit ProxyEnvironment(std::vector<std::pair<char const*, char const*>> const& values) {
        for (char const* name : kNames) {
            char const* old = std::getenv(name);
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(name);
        }
        for (auto const& [name, value] : values) setenv(name, value, 1);
    }
    ~ProxyEnvironment() {
        for (auto const& [name, value] : saved_) {
            if (value)
                setenv(name, value->c_str(), 1);
            else
                unsetenv(name);
        }
    }

private:
    std::vector<std::pair<char const*, std::optional<std::string>>> saved_;
};

TEST_F(HttpClientTest, ProxiesComeFromTheEnvironment) {
    server.set("/via", Reply::ok("direct"));
    // Nothing listens on port 1: a request that goes to the proxy fails to connect.
    constexpr char kDeadProxy[] = "http://127.0.0.1:1";
    // The server's host as its address names it (localhost on Windows).
    std::string const url = server.url("/");
    std::string const host = url.substr(url.find("://") + 3, url.rfind(':') - url.find("://") - 3);
    struct Case {
        char const* name;
        std::vector<std::pair<char const*, char const*>> environment;
        bool direct;
    } const cases[] = {
        {"no proxy variables", {}, true},
        {"HTTPS_PROXY", {{"HTTPS_PROXY", kDeadProxy}}, false},
        {"https_proxy", {{"https_proxy", kDeadProxy}}, false},
        {"ALL_PROXY", {{"ALL_PROXY", kDeadProxy}}, false},
        {"all_proxy", {{"all_proxy", kDeadProxy}}, false},
        {"NO_PROXY names the host", {{"HTTPS_PROXY", kDeadProxy}, {"NO_PROXY", host.c_str()}}, true},
        {"no_proxy names the host", {{"ALL_PROXY", kDeadProxy}, {"no_proxy", host.c_str()}}, true},
        // A plain-http proxy variable is not used for https addresses.
        {"http_proxy", {{"http_proxy", kDeadProxy}}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        int const before = server.requests("/via");
        ProxyEnvironment environment(c.environment);
        auto fetched = fetch_path("/via", 5s);
        if (c.direct) {
            ASSERT_TRUE(fetched.ok()) << fetched.error_text();
            EXPECT_EQ(fetched->body, "direct");
            EXPECT_EQ(server.requests("/via"), before + 1);
        } else {
            ASSERT_FALSE(fetched.ok());
            EXPECT_THAT(fetched.error_text(), HasSubstr("127.0.0.1 port 1"));
            EXPECT_EQ(server.requests("/via"), before);
        }
    }
}

TEST_F(HttpClientTest, BuildFailsWhenTheCaBundleCannotBeRead) {
    Settings settings = server.settings();
    settings.ca_file = "/nonexistent/authority.pem";
    auto client = HttpClient::build(app.runtime(), settings, 10s);
    ASSERT_FALSE(client.ok());
    EXPECT_THAT(client.error_text(), StartsWith("Failed to create HTTP client: "));
    EXPECT_THAT(client.error_text(), HasSubstr("/nonexistent/authority.pem"));
}

std::string file_text(std::filesystem::path const& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST_F(HttpClientTest, EveryServerOfARequestIsCheckedAgainstTheCaFile) {
    // Each test server has an authority of its own. A request that starts at
    // `server` and is redirected reaches a second server on a connection of
    // its own: that server's certificate is judged by the CA file as the
    // first one was, and a refused one ends the request before its answer.
    TestServer other_authority;
    TestServer other_name(CertificateName::OtherName);
    other_authority.set("/landing", Reply::ok("from another authority"));
    other_name.set("/landing", Reply::ok("from a certificate for another host"));
    server.set("/to-other-authority", Reply::redirect(other_authority.url("/landing"), 302));
    server.set("/to-other-name", Reply::redirect(other_name.url("/landing"), 302));
    TempDir folder;
    Settings trusting_all = server.settings();
    trusting_all.ca_file =
        folder
            .write("authorities.pem",
                   file_text(server.ca_file()) + file_text(other_authority.ca_file()) + file_text(other_name.ca_file()))
            .string();
    constexpr char kUnknownAuthority[] = "SSL certificate problem: unable to get local issuer certificate";
#ifdef _WIN32
    // WinHTTP checks the host name itself during the handshake; Wine reports
    // that failure as a secure channel error without saying what was wrong.
    constexpr char kOtherHost[] = "SSL";
    // The loop's own check of a CA file's authorities refuses the connection
    // before the request goes out, but Wine's WinHTTP sends the request's
    // head anyway (docs/windows.md): only a refusal in the handshake is seen
    // to keep the request from the server there.
    constexpr bool kCaFileRefusalKeepsTheRequest = false;
#else
    constexpr char kOtherHost[] = "no alternative certificate subject name matches target host name";
    constexpr bool kCaFileRefusalKeepsTheRequest = true;
#endif
    struct Case {
        char const* name;
        Settings settings;
        std::string url;
        TestServer const* landing;
        char const* refusal;        // null: the landing page arrives
        bool request_kept_from_it;  // the refused server never saw the request
    } const cases[] = {
        {"a server of another authority", server.settings(), other_authority.url("/landing"), &other_authority,
         kUnknownAuthority, kCaFileRefusalKeepsTheRequest},
        {"a redirect to a server of another authority", server.settings(), server.url("/to-other-authority"),
         &other_authority, kUnknownAuthority, kCaFileRefusalKeepsTheRequest},
        {"a redirect to a server whose authority the file also holds", trusting_all, server.url("/to-other-authority"),
         &other_authority, nullptr, false},
        {"a redirect to a trusted certificate for another host", trusting_all, server.url("/to-other-name"),
         &other_name, kOtherHost, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.refusal) {
            auto fetched = app.run(fetch(app.runtime(), c.settings, c.url, 10s));
            ASSERT_TRUE(fetched.ok()) << fetched.error_text();
            EXPECT_EQ(fetched->body, "from another authority");
            continue;
        }
        int const landings_before = c.landing->requests("/landing");
        auto failure = app.run(failing_step(app.runtime(), c.settings, c.url, 10s));
        ASSERT_TRUE(failure.ok()) << failure.error_text();
        EXPECT_EQ(failure->step, Step::Request);
        EXPECT_THAT(failure->text, HasSubstr(c.refusal));
        if (c.request_kept_from_it) {
            EXPECT_EQ(c.landing->requests("/landing"), landings_before);
        }
    }
}

TEST_F(HttpClientTest, BodyWithoutContentLengthEndsWithTheConnection) {
    Reply reply = Reply::ok(std::string(100000, 'z'));
    reply.length = Reply::Length::Omitted;
    server.set("/open-ended", reply);
    auto fetched = fetch_path("/open-ended");
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(fetched->content_length, std::nullopt);
    EXPECT_EQ(fetched->body, reply.body);
}

asio::awaitable<Result<std::vector<std::string>>> stream_chunks(Runtime& runtime, Settings settings, std::string url,
                                                                std::chrono::milliseconds pause_between) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 30s));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    std::vector<std::string> chunks;
    for (;;) {
        QL_CO_TRY(auto chunk, co_await response.next_chunk());
        if (!chunk) break;
        chunks.push_back(std::move(*chunk));
        co_await runtime.sleep_for(pause_between);
    }
    co_return chunks;
}

TEST_F(HttpClientTest, StreamsATrickledBodyChunkByChunk) {
    Reply reply = Reply::ok("0123456789abcdefghijklmnopqrstuvwxyz");
    reply.bytes_per_second = 120;  // six bytes every 50 ms
    server.set("/slow", reply);
    auto chunks = app.run(stream_chunks(app.runtime(), server.settings(), server.url("/slow"), 0ms));
    ASSERT_TRUE(chunks.ok()) << chunks.error_text();
    EXPECT_GT(chunks->size(), 2u);
    std::string joined;
    for (auto const& chunk : *chunks) {
        EXPECT_FALSE(chunk.empty());
        joined += chunk;
    }
    EXPECT_EQ(joined, reply.body);
}

TEST_F(HttpClientTest, SlowReaderGetsBoundedChunksAndEveryByte) {
    // The server sends 4 MiB at once; the reader dawdles. The transfer is
    // paused while the reader is away, so no chunk grows past the receive
    // buffer however slow the reader is.
    std::string body(4 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096);
    server.set("/big", Reply::ok(body));
    auto chunks = app.run(stream_chunks(app.runtime(), server.settings(), server.url("/big"), 1ms));
    ASSERT_TRUE(chunks.ok()) << chunks.error_text();
    std::string joined;
    size_t largest = 0;
    for (auto const& chunk : *chunks) {
        largest = std::max(largest, chunk.size());
        joined += chunk;
    }
    EXPECT_LE(largest, 64u * 1024);
    EXPECT_TRUE(joined == body);
}

// Takes the body in batches, dawdling after each, and records each batch's size.
asio::awaitable<Result<std::vector<size_t>>> stream_batches(Runtime& runtime, Settings settings, std::string url,
                                                            std::string& joined) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 30s));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    std::vector<size_t> batches;
    BodyChunks chunks;
    for (;;) {
        QL_CO_CHECK(co_await response.next_chunks(chunks));
        size_t offset = 0;
        for (size_t size : chunks.sizes) {
            if (size == 0 || size > 64u * 1024) co_return error("a chunk of " + std::to_string(size) + " bytes");
            offset += size;
        }
        if (offset != chunks.bytes.size()) co_return error("chunk sizes do not add up to the batch");
        joined += chunks.bytes;
        batches.push_back(chunks.bytes.size());
        if (chunks.body_ended) break;
        co_await runtime.sleep_for(5ms);
    }
    co_return batches;
}

TEST_F(HttpClientTest, SlowBatchReaderGetsBoundedBatchesAndEveryByteInOrder) {
    // The server sends 8 MiB at once; the reader takes everything held after
    // each pause. The transfer pauses once the held bytes fill the stream
    // buffer, so no batch grows past it (plus what libcurl held back then).
    std::string body(8 << 20, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 4096 + i / 1048576 * 3);
    server.set("/big", Reply::ok(body));
    std::string joined;
    auto batches = app.run(stream_batches(app.runtime(), server.settings(), server.url("/big"), joined));
    ASSERT_TRUE(batches.ok()) << batches.error_text();
    EXPECT_GT(batches->size(), 4u);
    EXPECT_LE(*std::max_element(batches->begin(), batches->end()), 1024u * 1024);
    EXPECT_TRUE(joined == body);
}

asio::awaitable<Result<std::vector<std::string>>> fetch_in_turn(Runtime& runtime, Settings settings,
                                                                std::vector<std::string> urls) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 10s));
    std::vector<std::string> bodies;
    for (auto& url : urls) {
        QL_CO_TRY(auto response, co_await client->get(std::move(url)));
        QL_CO_TRY(auto body, co_await response.read_all());
        bodies.push_back(std::move(body));
    }
    co_return bodies;
}

TEST_F(HttpClientTest, OneClientReusesItsConnection) {
    server.set("/version.xq", Reply::ok("one"));
    server.set("/listfile.qx", Reply::ok("two"));
    auto bodies = app.run(
        fetch_in_turn(app.runtime(), server.settings(), {server.url("/version.xq"), server.url("/listfile.qx")}));
    ASSERT_TRUE(bodies.ok()) << bodies.error_text();
    EXPECT_EQ(*bodies, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(server.connections(), 1);
}

// A body that runs past its Content-Length, the excess shaped as a second
// response: the declared bytes are the body, and the excess never stands in
// for the answer to the client's next request, which reaches the server.
TEST_F(HttpClientTest, BytesPastTheDeclaredLengthNeverAnswerTheNextRequest) {
#ifdef _WIN32
    // Open on WinHTTP: a connection goes back to the session's pool as soon
    // as its body has been read to its Content-Length, and nothing of the
    // API shows whether bytes wait on it. Wine then takes those bytes as the
    // answer to the next request ("forged"; the request is never sent), or,
    // when the server has closed the connection meanwhile, fails the next
    // request with "Connection reset by peer".
    GTEST_SKIP() << "no look at a pooled connection under WinHTTP";
#endif
    auto overrun = [](std::string declared) {
        Reply reply = Reply::ok(declared + "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged");
        reply.declared_length = declared.size();
        return reply;
    };
    struct Case {
        char const* name;
        std::string declared;
    } const cases[] = {
        {"excess in the body's last record", "declared"},
        {"a long body", std::string(50000, 'd')},
    };
    server.set("/next", Reply::ok("genuine"));
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/overrun", overrun(c.declared));
        int const asked_before = server.requests("/next");
        auto bodies =
            app.run(fetch_in_turn(app.runtime(), server.settings(), {server.url("/overrun"), server.url("/next")}));
        ASSERT_TRUE(bodies.ok()) << bodies.error_text();
        ASSERT_EQ(bodies->size(), 2u);
        EXPECT_TRUE((*bodies)[0] == c.declared) << "got " << (*bodies)[0].size() << " bytes";
        EXPECT_EQ((*bodies)[1], "genuine");
        EXPECT_EQ(server.requests("/next"), asked_before + 1);
    }
}

asio::awaitable<Result<std::string>> abandon_then_fetch(Runtime& runtime, Settings settings, std::string abandoned,
                                                        std::string next) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 10s));
    {
        QL_CO_TRY(auto response, co_await client->get(std::move(abandoned)));
        QL_CO_TRY(auto first, co_await response.next_chunk());
        if (!first) co_return error("the abandoned body was empty");
    }  // dropped mid-body
    QL_CO_TRY(auto response, co_await client->get(std::move(next)));
    co_return co_await response.read_all();
}

TEST_F(HttpClientTest, DroppingAResponseMidBodyLeavesTheClientUsable) {
    Reply endless = Reply::ok(std::string(1 << 20, 'e'));
    endless.fault = Reply::Fault::StallMidBody;
    endless.fault_offset = 1000;
    server.set("/endless", endless);
    server.set("/next", Reply::ok("next body"));
    auto body =
        app.run(abandon_then_fetch(app.runtime(), server.settings(), server.url("/endless"), server.url("/next")));
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_EQ(*body, "next body");
    EXPECT_EQ(server.connections(), 2);  // the abandoned connection is not reused
}

// Requests sent together: the first answer's head waits until the server has
// seen the last request, so the client must have sent them all before it
// waited for any head. Each answer is then taken in the caller's order, with
// its own body; one dropped unanswered leaves the others whole. Over
// HTTP/1.1 they go out on connections of their own, at most as many as the
// client's cap.
TEST_F(HttpClientTest, RequestsSentTogetherAreAnsweredInTheOrderTheyAreTaken) {
    constexpr int kRequests = 4;
    for (int n = 0; n < kRequests; ++n) {
        Reply reply = Reply::ok("body " + std::to_string(n));
        // The first and the last each wait until the other has been asked
        // for, so the server holds both at once whichever reaches it first.
        if (n == 0 || n == kRequests - 1) {
            reply.after_request_of = "/r" + std::to_string(n == 0 ? kRequests - 1 : 0);
            reply.stall_for = 30s;
        }
        server.set("/r" + std::to_string(n), reply);
    }
    auto task = [&]() -> asio::awaitable<Result<std::vector<std::string>>> {
        HttpClientOptions options;
        options.max_connections_per_server = 3;
        QL_CO_TRY(auto client,
                  HttpClient::build(app.runtime(), server.settings(), RequestLimits{.total = 10s}, options));
        std::vector<HttpRequest> requests;
        for (int n = 0; n < kRequests; ++n) {
            HttpRequest request = co_await client->send(server.url("/r" + std::to_string(n)));
            requests.push_back(std::move(request));
        }
        requests.erase(requests.begin() + 1);  // abandoned before its answer is taken
        std::vector<std::string> bodies;
        for (auto& request : requests) {
            QL_CO_TRY(auto response, co_await std::move(request).response());
            QL_CO_TRY(auto body, co_await response.read_all());
            bodies.push_back(std::move(body));
        }
        co_return bodies;
    };
    auto bodies = app.run(task());
    ASSERT_TRUE(bodies.ok()) << bodies.error_text();
    EXPECT_EQ(*bodies, (std::vector<std::string>{"body 0", "body 2", "body 3"}));
    EXPECT_EQ(server.requests("/r3"), 1);
    EXPECT_GE(server.most_requests_at_once(), 2);
    EXPECT_LE(server.most_connections_at_once(), 3);
}

// Many requests in flight on two worker threads: eight stall, a ninth on its
// own client completes while they all still wait.
TEST(HttpClientConcurrency, StalledRequestsHoldNoWorkerThread) {
    TestServer server;
    Reply stall;
    stall.fault = Reply::Fault::StallBeforeHeaders;
    server.set("/stall", stall);
    server.set("/quick", Reply::ok("quick"));
    Runtime runtime(2, 1);

    constexpr int kStalled = 8;
    std::atomic<int> stalled_done{0};
    for (int i = 0; i < kStalled; ++i)
        runtime.spawn<Fetched>(fetch(runtime, server.settings(), server.url("/stall"), 3s),
                               [&](Result<Fetched>) { ++stalled_done; });
    for (int waited = 0; server.requests("/stall") < kStalled && waited < 500; ++waited)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(server.requests("/stall"), kStalled);

    std::promise<Result<Fetched>> quick;
    runtime.spawn<Fetched>(fetch(runtime, server.settings(), server.url("/quick"), 3s),
                           [&](Result<Fetched> outcome) { quick.set_value(std::move(outcome)); });
    auto future = quick.get_future();
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    auto fetched = future.get();
    ASSERT_TRUE(fetched.ok()) << fetched.error_text();
    EXPECT_EQ(fetched->body, "quick");
    EXPECT_EQ(stalled_done.load(), 0);

    for (int waited = 0; stalled_done.load() < kStalled && waited < 1000; ++waited) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(stalled_done.load(), kStalled);
}

}  // namespace
}  // namespace ql
