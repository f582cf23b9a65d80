// A real HTTPS file server on loopback for the integration tests of the
// server, update and download code. It makes its own certificate authority
// and server certificate at start (the CA file goes into a temporary
// directory; point Settings::ca_file at it), listens on 127.0.0.1 on a free
// port and answers each path as primed: bytes with or without a
// Content-Length, a status, a redirect, a stall, a dropped connection, a slow
// trickle, a body of gigabytes (or an endless one) made as it is sent. It
// also answers the same paths over plain HTTP on a second port, for an https
// address that redirects to http. It counts the requests per path and the
// TLS connections it accepted, so a test can prove that a request did (or did
// not) happen and that a connection was reused, and the most requests and
// connections it served at once. Any number of connections at once; primed
// replies may be changed while it runs. Unprimed paths answer 404.
//
//     TestServer server;
//     server.set("/launcher-files/articles.qx", Reply::ok(R"({"articles":[]})"));
//     Settings settings = server.settings();          // base URL + CA file
//     ... server.requests("/launcher-files/articles.qx") == 1
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "settings/settings.h"
#include "support/test_certificates.h"
#include "support/test_envelope.h"

namespace ql::testing {

// How one path answers. The fields combine: a trickled body may also stall
// part way, a redirect may carry extra headers, and so on.
struct Reply {
    // Content-Length handling: Declared sends "Content-Length" (the body's
    // size, or `declared_length` when set, so a body can be longer or shorter
    // than announced); Omitted sends none and ends the body by closing the
    // connection.
    enum class Length { Declared, Omitted };
    enum class Fault {
        None,
        StallBeforeHeaders,  // wait `stall_for` before the status line
        StallMidBody,        // send `fault_offset` body bytes, wait `stall_for`, then the rest
        DropMidBody,         // send `fault_offset` body bytes, then close the TCP connection (no TLS close)
    };

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra header lines, in order
    Length length = Length::Declared;
    std::optional<uint64_t> declared_length;
    Fault fault = Fault::None;
    size_t fault_offset = 0;
    std::chrono::milliseconds stall_for = std::chrono::hours(1);  // "forever" for a test
    size_t bytes_per_second = 0;                                  // 0: the body goes out at once
    bool close_after = false;  // "Connection: close", and the connection closes after this reply
    // The reply's head waits until this path has been requested (at most
    // `stall_for`): a client must have asked for it while this request waits.
    std::optional<std::string> after_request_of;
    // The connection's send buffer (SO_SNDBUF) while this reply goes out; 0
    // keeps the system's. Small, it lets a client that stops reading stop the
    // server soon.
    int send_buffer_bytes = 0;
    // Instead of `body`: this many filler bytes ('x'), made as they are sent,
    // so that a reply of gigabytes costs the test no memory. With
    // Length::Omitted and no count the filler never ends.
    std::optional<uint64_t> filler_bytes;
    bool endless_filler = false;
    // How a request with a single "Range: bytes=first-last" is answered
    // (a `body` reply only): Ignored sends the whole body with the status as
    // set, as a server without range support does; Honoured sends 206 with
    // that part and its Content-Range; WrongPart sends 206 with the part one
    // byte further on, labelled as such; MultiPart sends 206 as
    // "multipart/byteranges" (no Content-Range header), as a server that
    // splits the answer does.
    enum class Ranges { Ignored, Honoured, WrongPart, MultiPart };
    Ranges ranges = Ranges::Ignored;

    static Reply ok(std::string body);
    static Reply with_status(int status, std::string body = {});
    // A redirect to `location` (absolute URL or a path on this server).
    static Reply redirect(std::string location, int status = 301);
};

// What the server saw of one request.
struct SeenRequest {
    std::string method;
    std::string target;  // as sent, query included
    std::string head;    // the raw request line and header lines
};

class TestServer {
public:
    explicit TestServer(CertificateName certificate_name = CertificateName::Loopback);
    ~TestServer();  // closes every connection, stalled ones included
    TestServer(TestServer const&) = delete;
    TestServer& operator=(TestServer const&) = delete;

    // Primes `path` (the request target without its query, exactly as sent,
    // percent-encoding included) with `reply`; later requests see the change.
    void set(std::string path, Reply reply);

    // "https://127.0.0.1:<port>" + `path`.
    std::string url(std::string_view path = {}) const;
    // "http://127.0.0.1:<plain port>" + `path`: the same replies without TLS.
    std::string plain_url(std::string_view path = {}) const;
    uint16_t port() const;
    // The PEM file of the test certificate authority.
    std::filesystem::path const& ca_file() const;
    // Settings that point the launcher at `base_path` on this server, trust
    // the test authority and use kTestContentKey.
    Settings settings(std::string_view base_path = "/launcher-files") const;

    int requests(std::string_view path) const;        // requests seen for `path`
    int whole_requests(std::string_view path) const;  // of those, the ones without a Range header
    int total_requests() const;
    int connections() const;  // TLS connections accepted
    // The most requests being answered at one moment (from the request's
    // head read to its reply's last byte written), and the most TLS
    // connections open at one moment, since the server started.
    int most_requests_at_once() const;
    int most_connections_at_once() const;
    // Body bytes of replies to `path` written to the connections so far.
    uint64_t body_bytes_sent(std::string_view path) const;
    std::optional<SeenRequest> last_request(std::string_view path) const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ql::testing
