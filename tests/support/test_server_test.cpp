// The test server as every test meets it (on Windows through the test server
// host): a primed reply comes back as primed, to a request in origin form and
// to one in the absolute form a client sends to a proxy, and what the server
// saw is reported back. Plain HTTP keeps this test free of any TLS client.
#include "support/test_server.h"

#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <string>

namespace ql::testing {
namespace {

// The whole answer to one request sent as `target` to the plain-HTTP port.
std::string fetch_plain(TestServer const& server, std::string const& target) {
    std::string const base = server.plain_url();
    std::string const authority = base.substr(base.find("//") + 2);
    std::string const host = authority.substr(0, authority.rfind(':'));
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    asio::ip::tcp::resolver resolver(io);
    asio::connect(socket, resolver.resolve(host, authority.substr(authority.rfind(':') + 1)));
    std::string const request = "GET " + target + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string answer;
    asio::error_code end;
    asio::read(socket, asio::dynamic_buffer(answer), end);
    return answer;
}

TEST(TestServer, AnswersAsPrimedInOriginAndAbsoluteFormAndReportsWhatItSaw) {
    TestServer server;
    std::string body("bytes\0\xff\r\n", 10);
    Reply reply = Reply::ok(body);
    reply.headers.emplace_back("X-Kind", "primed");
    reply.close_after = true;  // the answer ends with the connection
    server.set("/files/a%20b.pak", reply);

    struct Case {
        char const* name;
        std::string target;
    } const cases[] = {
        {"origin form", "/files/a%20b.pak?x=1"},
        {"absolute form", "http://files.example:8080/files/a%20b.pak"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const answer = fetch_plain(server, c.target);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("\r\nX-Kind: primed\r\n"), std::string::npos) << answer;
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + body)) << answer;
        auto seen = server.last_request("/files/a%20b.pak");
        ASSERT_TRUE(seen.has_value());
        EXPECT_EQ(seen->method, "GET");
        EXPECT_EQ(seen->target, c.target);
    }
    EXPECT_EQ(server.requests("/files/a%20b.pak"), 2);
    EXPECT_EQ(server.body_bytes_sent("/files/a%20b.pak"), 2 * body.size());
    Reply gone = Reply::with_status(404);
    gone.close_after = true;
    server.set("/gone", gone);
    EXPECT_TRUE(fetch_plain(server, "/gone").starts_with("HTTP/1.1 404 "));
    EXPECT_EQ(server.total_requests(), 3);
    EXPECT_FALSE(server.last_request("/never").has_value());
    EXPECT_TRUE(std::filesystem::exists(server.ca_file())) << server.ca_file();
}

}  // namespace
}  // namespace ql::testing
