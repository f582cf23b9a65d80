// TestServer for the Windows build: the server runs in the test server host
// (a native process on the same machine, named by QL_TEST_SERVER_HOST), and
// this side only sends it control messages (test_server_wire.h). Requests
// go to the real server over loopback as "localhost", the one name Wine
// checks in certificates; the CA file is the host's, opened through Wine's
// drive for the root folder.
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "support/test_server.h"
#include "support/test_server_wire.h"

namespace ql::testing {

namespace {

using asio::ip::tcp;

constexpr char kServerName[] = "localhost";

// "/tmp/x/ca.pem" as Wine's programs name it: "Z:\tmp\x\ca.pem".
std::filesystem::path wine_path_of(std::string const& host_path) {
    // The host path has to be absolute: only the drive goes in front, and each slash, the leading
    // one included, is turned round.
    std::string path = "Z:" + host_path;
    for (char& ch : path)
        if (ch == '/') ch = '\\';
    return std::filesystem::path(path);
}

std::string text_member(rapidjson::Value const& object, char const* name) {
    auto found = object.FindMember(name);
    // A member that is missing or not a string reads as an empty string, so callers cannot tell
    // these from a member that is really empty.
    if (found == object.MemberEnd() || !found->value.IsString()) return {};
    return std::string(found->value.GetString(), found->value.GetStringLength());
}

}  // namespace

struct TestServer::State {
    asio::io_context io;
    // Built from io, so io must stay declared above it: members are destroyed in reverse order,
    // and the socket has to go before its context.
    tcp::socket control{io};
    // Keeps whatever arrived behind the last newline, since read_until may take in more than one
    // line.
    std::string input;
    std::mutex mutex;  // one exchange at a time
    uint16_t port = 0;
    uint16_t plain_port = 0;
    std::filesystem::path ca_file;

    // Sends one message and returns the host's answer; a test cannot go on
    // without its server, so a broken control line ends the program.
    rapidjson::Document exchange(std::string const& message) {
        // Held from the write to the parsed answer. Answers carry no number saying which request
        // they belong to, so a second thread writing in between could read the wrong one.
        std::lock_guard lock(mutex);
        asio::write(control, asio::buffer(message + "\n"));
        // The length counts the newline: for an 8-byte line, 7 bytes are parsed and 8 erased. The
        // parsed document holds its own copies of strings, so erasing the input leaves it whole.
        size_t const length = asio::read_until(control, asio::dynamic_buffer(input), '\n');
        rapidjson::Document answer;
        answer.Parse(input.data(), length - 1);
        input.erase(0, length);
        // The line is already out of the input here, so a refusal does not disturb the next
        // exchange. The message is cut to 200 characters because a "set" carries a whole encoded
        // body.
        if (answer.HasParseError() || !answer.IsObject() || answer.HasMember("error"))
            throw std::runtime_error("test server host refused: " + message.substr(0, 200));
        return answer;
    }

    // Builds one request line and returns the parsed answer. The path is sent even when empty, the
    // reply only when given. The writer escapes line breaks and zero bytes inside strings, so the
    // message stays one line and GetString() yields all of it.
    rapidjson::Document ask(char const* op, std::string_view path = {}, std::string const* reply = nullptr) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        writer.StartObject();
        writer.Key("op");
        writer.String(op);
        writer.Key("path");
        writer.String(path.data(), static_cast<rapidjson::SizeType>(path.size()));
        if (reply) {
            writer.Key("reply");
            writer.String(reply->data(), static_cast<rapidjson::SizeType>(reply->size()));
        }
        writer.EndObject();
        return exchange(buffer.GetString());
    }

    // For answers that are a single number; the host must send "value" as an unsigned integer, as
    // there is no fallback here.
    uint64_t value(char const* op, std::string_view path = {}) { return ask(op, path)["value"].GetUint64(); }
};

TestServer::TestServer(CertificateName certificate_name) : state_(std::make_unique<State>()) {
    char const* host = std::getenv(wire::kHostVariable);
    if (!host || !*host)
        throw std::runtime_error(std::string(wire::kHostVariable) + " does not name the test server host");
    std::string_view const address = host;
    size_t const colon = address.rfind(':');
    tcp::resolver resolver(state_->io);
    asio::connect(state_->control,
                  resolver.resolve(std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))));
    // The server has to be started before any other message, and its answer supplies the ports and
    // CA path that the getters later return without asking again.
    auto started =
        state_->exchange(certificate_name == CertificateName::OtherName ? R"({"op":"start","certificate":"other"})"
                                                                        : R"({"op":"start","certificate":"loopback"})");
    state_->port = static_cast<uint16_t>(started["port"].GetUint());
    state_->plain_port = static_cast<uint16_t>(started["plainPort"].GetUint());
    state_->ca_file = wine_path_of(text_member(started, "caFile"));
}

// Closing the control connection makes the host remove the server.
TestServer::~TestServer() = default;

void TestServer::set(std::string path, Reply reply) {
    // The reply is JSON text carried as a string inside the JSON message, so it is escaped once
    // more on the way. The call returns only after the host has answered.
    std::string const encoded = wire::write_reply(reply);
    state_->ask("set", path, &encoded);
}

std::string TestServer::url(std::string_view path) const {
    return std::string("https://") + kServerName + ":" + std::to_string(state_->port) + std::string(path);
}

std::string TestServer::plain_url(std::string_view path) const {
    return std::string("http://") + kServerName + ":" + std::to_string(state_->plain_port) + std::string(path);
}

uint16_t TestServer::port() const {
    return state_->port;
}

std::filesystem::path const& TestServer::ca_file() const {
    return state_->ca_file;
}

Settings TestServer::settings(std::string_view base_path) const {
    Settings settings;
    settings.file_server_base_url = url(base_path);
    settings.content_key = kTestContentKey;
    settings.ca_file = state_->ca_file.string();
    return settings;
}

int TestServer::requests(std::string_view path) const {
    // Each counter is a fresh question to the host, so two calls may differ while requests are
    // still running.
    return static_cast<int>(state_->value("requests", path));
}

int TestServer::whole_requests(std::string_view path) const {
    return static_cast<int>(state_->value("wholeRequests", path));
}

int TestServer::total_requests() const {
    return static_cast<int>(state_->value("totalRequests"));
}

int TestServer::connections() const {
    return static_cast<int>(state_->value("connections"));
}

int TestServer::most_requests_at_once() const {
    return static_cast<int>(state_->value("mostRequestsAtOnce"));
}

int TestServer::most_connections_at_once() const {
    return static_cast<int>(state_->value("mostConnectionsAtOnce"));
}

uint64_t TestServer::body_bytes_sent(std::string_view path) const {
    return state_->value("bodyBytesSent", path);
}

std::optional<SeenRequest> TestServer::last_request(std::string_view path) const {
    // "found" tells a path without a request from one whose fields are empty. The three fields
    // travel as hexadecimal digits, because request bytes need not be valid JSON text.
    auto seen = state_->ask("lastRequest", path);
    if (!seen["found"].GetBool()) return std::nullopt;
    return SeenRequest{wire::unhex(text_member(seen, "method")), wire::unhex(text_member(seen, "target")),
                       wire::unhex(text_member(seen, "head"))};
}

}  // namespace ql::testing
