// The test server host: runs real HTTPS test servers on loopback for tests
// that cannot run one themselves (the Windows build's tests under Wine, see
// test_server_wire.h). Each control connection owns one server, made by its
// "start" message and removed when the connection closes, so a test program
// that ends or crashes leaves nothing behind. Runs until killed.
//
//   ql_test_server_host PORT_FILE
//
// Writes its control port to PORT_FILE once it accepts connections.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/test_server.h"
#include "support/test_server_wire.h"

namespace {

using asio::ip::tcp;
using ql::testing::TestServer;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The message must be an object, which answer checks first. A missing member and one that is not a
// string both give an empty string, so a message without "op" ends as an unknown op.
std::string member(rapidjson::Value const& message, char const* name) {
    auto found = message.FindMember(name);
    if (found == message.MemberEnd() || !found->value.IsString()) return {};
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

std::string value_answer(uint64_t value) {
    return "{\"value\":" + std::to_string(value) + "}";
}

uint16_t port_of(std::string const& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// One answer line for one request line of the connection's server.
std::string answer(std::unique_ptr<TestServer>& server, std::string_view line) {
    rapidjson::Document message;
    message.Parse(line.data(), line.size());
    // Errors are answer lines like the others, and the connection stays open, so a client can keep
    // pairing requests with answers.
    if (message.HasParseError() || !message.IsObject()) return R"({"error":"not a JSON object"})";
    std::string const op = member(message, "op");
    std::string const path = member(message, "path");
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    if (op == "start") {
        // A second start leaves the running server with its replies and counts as it was.
        if (server) return R"({"error":"already started"})";
        // Any certificate value but "other", a missing one included, selects the loopback
        // certificate.
        server = std::make_unique<TestServer>(member(message, "certificate") == "other"
                                                  ? ql::testing::CertificateName::OtherName
                                                  : ql::testing::CertificateName::Loopback);
        std::string const ca_file = server->ca_file().string();
        writer.StartObject();
        writer.Key("port");
        writer.Uint(server->port());
        writer.Key("plainPort");
        writer.Uint(port_of(server->plain_url()));
        writer.Key("caFile");
        writer.String(ca_file.data(), static_cast<rapidjson::SizeType>(ca_file.size()));
        writer.EndObject();
        return buffer.GetString();
    }
    // From here on the ops use the server, so before a start even an unknown op is answered with
    // this error.
    if (!server) return R"({"error":"not started"})";
    if (op == "set") {
        auto reply_member = message.FindMember("reply");
        if (reply_member == message.MemberEnd() || !reply_member->value.IsString())
            return R"({"error":"set without a reply"})";
        // The reply is a string inside the JSON message, with a format of its own that
        // wire::read_reply takes apart.
        auto reply = ql::testing::wire::read_reply(reply_member->value.GetString());
        if (!reply) return R"({"error":"unreadable reply"})";
        server->set(path, std::move(*reply));
        return "{}";
    }
    if (op == "requests") return value_answer(static_cast<uint64_t>(server->requests(path)));
    if (op == "wholeRequests") return value_answer(static_cast<uint64_t>(server->whole_requests(path)));
    if (op == "totalRequests") return value_answer(static_cast<uint64_t>(server->total_requests()));
    if (op == "connections") return value_answer(static_cast<uint64_t>(server->connections()));
    if (op == "mostRequestsAtOnce") return value_answer(static_cast<uint64_t>(server->most_requests_at_once()));
    if (op == "mostConnectionsAtOnce") return value_answer(static_cast<uint64_t>(server->most_connections_at_once()));
    if (op == "bodyBytesSent") return value_answer(server->body_bytes_sent(path));
    if (op == "lastRequest") {
        auto seen = server->last_request(path);
        // Not an error: a test may ask in order to prove that a request did not happen.
        if (!seen) return R"({"found":false})";
        std::string const fields[] = {ql::testing::wire::hex(seen->method), ql::testing::wire::hex(seen->target),
                                      ql::testing::wire::hex(seen->head)};
        writer.StartObject();
        writer.Key("found");
        writer.Bool(true);
        // Paired by index with fields above, so a new field needs an entry in both arrays and a
        // higher loop bound.
        char const* names[] = {"method", "target", "head"};
        for (int i = 0; i < 3; ++i) {
            writer.Key(names[i]);
            writer.String(fields[i].data(), static_cast<rapidjson::SizeType>(fields[i].size()));
        }
        writer.EndObject();
        return buffer.GetString();
    }
    return R"({"error":"unknown op"})";
}

// Runs on its connection's own thread with blocking calls. Requests are handled strictly in turn,
// each answered before the next is read.
void serve(tcp::socket socket) {
    // Empty until "start". Leaving this function destroys it, which stops the server and closes
    // its connections.
    std::unique_ptr<TestServer> server;
    asio::streambuf input;
    for (;;) {
        asio::error_code failure;
        size_t const length = asio::read_until(socket, input, '\n', failure);
        if (failure) break;  // the test program is done with its server
        // length includes the line feed, which is left off: for a 10-character message it is 11.
        // The stream may already hold more than this line, so only length bytes are consumed.
        std::string line(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + length - 1);
        input.consume(length);
        std::string const reply = answer(server, line) + "\n";
        asio::write(socket, asio::buffer(reply), failure);
        if (failure) break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: ql_test_server_host PORT_FILE\n");
        return 2;
    }
    // Never run: the accepts, reads and writes here are all blocking.
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    std::filesystem::path const port_file = argv[1];
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the rename. A test waiting for PORT_FILE therefore never reads it empty or half
        // written.
        std::ofstream(port_file.string() + ".new") << acceptor.local_endpoint().port() << "\n";
        std::filesystem::rename(port_file.string() + ".new", port_file);
    }
    for (;;) {
        tcp::socket socket(io);
        acceptor.accept(socket);
        // Detached because connections last as long as their tests do; joining would keep the next
        // test from being accepted. The loop has no exit, so io outlives the sockets handed to
        // these threads.
        std::thread(serve, std::move(socket)).detach();
    }
}
