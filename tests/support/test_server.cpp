/*
 * Runs an HTTPS and a plain HTTP listener on loopback and answers requests with replies primed per
 * path, including slow, cut and mislabelled ones. The constructor binds both ports, queues the
 * accept loops and starts the one thread that runs the coroutines. A connection reads a request
 * head, records it and picks the reply in take_reply, fits that to the asked range in ranged and
 * writes it in answer. Calling threads and the server thread meet in State, under its mutex. The
 * destructor stops and joins the thread before it frees what the coroutines use.
 */
#include "support/test_server.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/streambuf.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"
#include "support/test_certificates.h"

namespace ql::testing {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

char const* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        // Other codes, such as the 416 that ranged sets, go out with this placeholder: "HTTP/1.1
        // 416 Status".
        default:
            return "Status";
    }
}

}  // namespace

// Holds the data shared with callers and the coroutines that serve. The coroutines keep plain
// references to it, so it must outlive every coroutine still suspended in io.
struct TestServer::State {
    TempDir directory;
    std::filesystem::path ca_file;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    uint16_t port = 0;

    // The lock is not recursive, and no block that holds it contains a co_await, so a stalled
    // reply never keeps a getter waiting.
    mutable std::mutex mutex;  // guards replies, counts, seen, connections
    // std::less<> allows lookups by string_view without building a string first.
    std::map<std::string, std::shared_ptr<Reply const>, std::less<>> replies;
    std::map<std::string, int, std::less<>> counts;
    std::map<std::string, int, std::less<>> whole_counts;  // of those, without a Range header
    std::map<std::string, SeenRequest, std::less<>> seen;
    int total = 0;
    int connections = 0;
    int requests_now = 0;
    int most_requests = 0;
    int connections_now = 0;
    int most_connections = 0;
    std::map<std::string, uint64_t, std::less<>> body_bytes;

    // Counts one request or connection as in progress while it lives.
    class InProgress {
    public:
        // Raises the count and its peak under one lock: with both at 2, a third entry makes both
        // 3, and leaving lowers only the count.
        InProgress(State& state, int State::*now, int State::*most) : state_(state), now_(now) {
            std::lock_guard lock(state_.mutex);
            state_.*most = std::max(state_.*most, ++(state_.*now_));
        }
        ~InProgress() {
            std::lock_guard lock(state_.mutex);
            --(state_.*now_);
        }
        // A copy would lower the count a second time when destroyed.
        InProgress(InProgress const&) = delete;
        InProgress& operator=(InProgress const&) = delete;

    private:
        State& state_;
        int State::*now_;
    };

    // Held by pointer so that the server's destructor can destroy it, and the suspended coroutines
    // with it, while the mutex and counters still exist: their InProgress objects use both on the
    // way out.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<tcp::acceptor> plain_acceptor;
    uint16_t plain_port = 0;
    std::thread thread;

    // Records the request and picks its reply under one lock. Unprimed paths are counted and
    // remembered too. The shared pointer keeps the chosen reply alive when set() replaces it
    // during the answer.
    std::shared_ptr<Reply const> take_reply(SeenRequest request) {
        std::string path = path_of(request.target);
        std::lock_guard lock(mutex);
        ++total;
        ++counts[path];
        if (!has_range_header(request.head)) ++whole_counts[path];
        seen[path] = std::move(request);
        if (auto found = replies.find(path); found != replies.end()) return found->second;
        return std::make_shared<Reply const>(Reply::with_status(404, "not found"));
    }

    // Starts at the first line feed, so the request line itself is not looked at. The name matches
    // in any letter case and with any value, which is wider than what asked_range accepts:
    // "bytes=5-" counts as a range request here but gets the whole body.
    static bool has_range_header(std::string_view head) {
        for (size_t line = head.find('\n'); line != std::string_view::npos; line = head.find('\n', line + 1)) {
            std::string_view const rest = head.substr(line + 1, 6);
            if (rest.size() == 6 && std::equal(rest.begin(), rest.end(), "range:", [](char a, char b) {
                    return std::tolower(static_cast<unsigned char>(a)) == b;
                }))
                return true;
        }
        return false;
    }

    // The path of a request target, also of the absolute form a client sends
    // to a proxy ("http://host:port/path"): this server answers as the proxy
    // and as the server behind it alike.
    static std::string path_of(std::string target) {
        for (std::string_view scheme : {"http://", "https://"}) {
            if (target.starts_with(scheme)) {
                size_t const path_start = target.find('/', scheme.size());
                target = path_start == std::string::npos ? "/" : target.substr(path_start);
            }
        }
        // Without a '?' find gives npos, and substr then keeps the whole target.
        return target.substr(0, target.find('?'));
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor->async_accept(asio::use_awaitable);
            // Each socket moves into a coroutine of its own, so the loop can accept the next
            // client while this one is still being served.
            asio::co_spawn(*io, serve_connection(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> plain_accept_loop() {
        for (;;) {
            auto socket = co_await plain_acceptor->async_accept(asio::use_awaitable);
            asio::co_spawn(*io, serve_plain_connection(std::move(socket)), asio::detached);
        }
    }

    using Stream = asio::ssl::stream<tcp::socket>;

    // Suspends only the calling coroutine; the single server thread goes on with the other
    // connections, which a blocking sleep would hold up.
    static asio::awaitable<void> pause(std::chrono::steady_clock::duration duration) {
        asio::steady_timer timer(co_await asio::this_coro::executor, duration);
        co_await timer.async_wait(asio::use_awaitable);
    }

    void count_body_bytes(std::string const& path, size_t bytes) {
        std::lock_guard lock(mutex);
        body_bytes[path] += bytes;
    }

    // Goes by the counts since the server started, so a request from before the wait satisfies it
    // as well.
    bool requested(std::string_view path) {
        std::lock_guard lock(mutex);
        auto found = counts.find(path);
        return found != counts.end() && found->second > 0;
    }

    // Writes `count` filler bytes (or without end) for `path`, in slices
    // paced to `bytes_per_second` when that is set.
    template <typename AnyStream>
    asio::awaitable<void> send_filler(AnyStream& stream, std::string const& path, std::optional<uint64_t> count,
                                      size_t bytes_per_second) {
        static std::string const kFiller(64 * 1024, 'x');
        // Without a count this value is never lowered, and the loop ends only when a write throws
        // because the connection is gone or when the coroutine is destroyed.
        uint64_t left = count.value_or(UINT64_MAX);
        while (left > 0) {
            size_t const slice = static_cast<size_t>(std::min<uint64_t>(left, kFiller.size()));
            co_await send_body(stream, path, std::string_view(kFiller).substr(0, slice), bytes_per_second);
            if (count) left -= slice;
        }
    }

    // Writes `bytes` for `path`, in slices paced to `bytes_per_second` when
    // that is set, counting each slice once written.
    template <typename AnyStream>
    asio::awaitable<void> send_body(AnyStream& stream, std::string const& path, std::string_view bytes,
                                    size_t bytes_per_second) {
        constexpr auto kTick = std::chrono::milliseconds(50);
        constexpr size_t kUnpacedSlice = 64 * 1024;
        // One slice goes out per 50 ms tick, 20 a second: 1000 bytes per second gives slices of
        // 50. The minimum of 1 matters below 20 bytes per second, where the division gives 0 and
        // offset would never advance.
        size_t slice = bytes_per_second == 0 ? kUnpacedSlice : std::max<size_t>(1, bytes_per_second / 20);
        for (size_t offset = 0; offset < bytes.size(); offset += slice) {
            auto piece = bytes.substr(offset, slice);
            co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()), asio::use_awaitable);
            count_body_bytes(path, piece.size());
            // No pause follows the last slice: 100 bytes at 1000 per second are two slices with
            // one pause between them.
            if (bytes_per_second != 0 && offset + slice < bytes.size()) co_await pause(kTick);
        }
    }

    // The single range of a "Range: bytes=first-last" header in `head`.
    static std::optional<std::pair<uint64_t, uint64_t>> asked_range(std::string const& head) {
        // Only a range with both ends matches; open ranges, suffix ranges and lists give nullopt,
        // and ranged then leaves the reply whole.
        static std::regex const kRange("\r\n[Rr]ange: *bytes=([0-9]+)-([0-9]+)\r\n");
        std::smatch match;
        std::string const lines = head + "\r\n";
        if (!std::regex_search(lines, match, kRange)) return std::nullopt;
        // A number too large for stoull throws, which ends the connection through the catch in the
        // serving coroutine.
        return std::pair<uint64_t, uint64_t>{std::stoull(match[1]), std::stoull(match[2])};
    }

    // The reply a range request gets from `reply`, as its `ranges` says.
    static Reply ranged(Reply reply, std::optional<std::pair<uint64_t, uint64_t>> asked) {
        // Takes the reply by value because the primed one is shared and must stay unchanged for
        // later requests. Filler replies pass through, as they have no body to cut.
        if (!asked || reply.ranges == Reply::Ranges::Ignored || reply.filler_bytes || reply.endless_filler)
            return reply;
        auto [first, last] = *asked;
        uint64_t const size = reply.body.size();
        // Moves the part before the bounds check, so asking for the last byte of a body this way
        // ends in the 416 below.
        if (reply.ranges == Reply::Ranges::WrongPart) ++first, ++last;
        // Also catches an empty body, where size - 1 further down would wrap around.
        if (first >= size) {
            reply.status = 416;
            reply.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            reply.body.clear();
            return reply;
        }
        // For a 10-byte body, asking 2-5 gives 4 bytes labelled "bytes 2-5/10", WrongPart turns
        // that into "bytes 3-6/10", and asking 8-20 is cut to 8-9.
        last = std::min(last, size - 1);
        std::string const part = reply.body.substr(first, last - first + 1);
        std::string const label =
            "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
        reply.status = 206;
        if (reply.ranges == Reply::Ranges::MultiPart) {
            reply.headers.emplace_back("Content-Type", "multipart/byteranges; boundary=PART");
            // The framing becomes part of the body, so it is included in Content-Length and in the
            // counted body bytes, and fault_offset is measured from its start.
            reply.body = "--PART\r\nContent-Range: " + label + "\r\n\r\n" + part + "\r\n--PART--\r\n";
        } else {
            reply.headers.emplace_back("Content-Range", label);
            reply.body = part;
        }
        if (reply.fault_offset > reply.body.size()) reply.fault_offset = reply.body.size();
        return reply;
    }

    // Answers one request; false when the connection must close afterwards.
    template <typename AnyStream>
    asio::awaitable<bool> answer(AnyStream& stream, std::string const& path, Reply const& reply, bool head_only) {
        if (reply.send_buffer_bytes > 0)
            stream.lowest_layer().set_option(asio::socket_base::send_buffer_size(reply.send_buffer_bytes));
        // Polls, because the awaited request arrives on another connection. take_reply counts a
        // request before it is answered, so two replies that wait for each other's path release
        // each other. After stall_for the reply goes out regardless.
        if (reply.after_request_of) {
            auto const until = std::chrono::steady_clock::now() + reply.stall_for;
            while (!requested(*reply.after_request_of) && std::chrono::steady_clock::now() < until)
                co_await pause(std::chrono::milliseconds(5));
        }
        if (reply.fault == Reply::Fault::StallBeforeHeaders) co_await pause(reply.stall_for);
        std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
        for (auto const& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
        uint64_t const body_size = reply.filler_bytes.value_or(reply.body.size());
        // declared_length wins even over a part cut by ranged, so a test can announce a false size
        // for any reply.
        if (reply.length == Reply::Length::Declared)
            head += "Content-Length: " + std::to_string(reply.declared_length.value_or(body_size)) + "\r\n";
        if (reply.length == Reply::Length::Omitted || reply.close_after) head += "Connection: close\r\n";
        head += "\r\n";
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        // A HEAD reply carries the length of the body but not the body, so filler and mid-body
        // faults do not apply. The connection can be reused when a length was declared and no
        // close was asked for.
        if (head_only) co_return reply.length == Reply::Length::Declared && !reply.close_after;
        if (reply.filler_bytes || reply.endless_filler) {
            co_await send_filler(stream, path, reply.endless_filler ? std::nullopt : reply.filler_bytes,
                                 reply.bytes_per_second);
            co_return reply.length == Reply::Length::Declared && !reply.declared_length && !reply.close_after;
        }

        std::string_view body = reply.body;
        if (reply.fault == Reply::Fault::StallMidBody || reply.fault == Reply::Fault::DropMidBody) {
            // An offset beyond the body means the fault comes after its last byte.
            size_t cut = std::min(reply.fault_offset, body.size());
            co_await send_body(stream, path, body.substr(0, cut), reply.bytes_per_second);
            if (reply.fault == Reply::Fault::DropMidBody) {
                // Closing the TCP socket directly leaves out the TLS close message, so the client
                // sees a broken connection and not an orderly end. Errors are ignored because the
                // client may have gone first.
                asio::error_code ignored;
                stream.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
                stream.lowest_layer().close(ignored);
                co_return false;
            }
            co_await pause(reply.stall_for);
            // What remains after the stall is sent by the same call that sends a body without a
            // fault.
            body = body.substr(cut);
        }
        co_await send_body(stream, path, body, reply.bytes_per_second);
        // After a wrong length the client would look for the next reply at the wrong byte. With 10
        // bytes sent and 20 declared, closing is also what tells it that no more will come.
        bool exact_length = !reply.declared_length || *reply.declared_length == reply.body.size();
        co_return reply.length == Reply::Length::Declared&& exact_length && !reply.close_after;
    }

    // Reads request heads and answers them in turn, until a malformed head or
    // an answer after which the connection must close.
    template <typename AnyStream>
    asio::awaitable<void> answer_requests(AnyStream& stream) {
        // Lives across requests: a read may bring in the start of the next head, which erase
        // leaves here for the next round.
        std::string buffer;
        for (;;) {
            // Gives the size up to and including the blank line. When the client closes, this
            // throws and the serving coroutine ends. Only heads are consumed, so requests must
            // come without a body.
            size_t end =
                co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
            SeenRequest request;
            request.head = buffer.substr(0, end);
            buffer.erase(0, end);
            auto first_blank = request.head.find(' ');
            // If the first blank is missing, npos + 1 wraps to 0 and this search fails too. In
            // "GET /a HTTP/1.1" the blanks are at 3 and 6, so the target is the 2 characters from
            // 4.
            auto second_blank = request.head.find(' ', first_blank + 1);
            if (first_blank == std::string::npos || second_blank == std::string::npos) co_return;
            request.method = request.head.substr(0, first_blank);
            request.target = request.head.substr(first_blank + 1, second_blank - first_blank - 1);
            bool head_only = request.method == "HEAD";
            // The path and the range must be taken before request is moved into take_reply.
            std::string const path = path_of(request.target);
            auto const asked = asked_range(request.head);
            auto reply = take_reply(std::move(request));
            // Lives until this round of the loop ends, also when answer throws, so stalled replies
            // count as in progress and the wait for the next head does not.
            InProgress answering(*this, &State::requests_now, &State::most_requests);
            // The temporary reply from ranged lives until the co_await has finished, which lets
            // answer hold it by reference.
            if (!co_await answer(stream, path, ranged(*reply, asked), head_only)) co_return;
        }
    }

    // The same answers without TLS.
    asio::awaitable<void> serve_plain_connection(tcp::socket socket) {
        try {
            co_await answer_requests(socket);
        } catch (std::exception const&) {
            // The client went away: nothing to answer.
        }
        // The calls with an error code do not throw when the client has already closed the socket.
        asio::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    asio::awaitable<void> serve_connection(tcp::socket socket) {
        // The stream owns the socket but uses the context in State.
        Stream stream(std::move(socket), tls);
        try {
            co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
            {
                // Reached only after the handshake, so a client that rejects the certificate is
                // not counted.
                std::lock_guard lock(mutex);
                ++connections;
            }
            InProgress open(*this, &State::connections_now, &State::most_connections);
            co_await answer_requests(stream);
            // A body without a length ends with the connection: say so with a
            // TLS close, but do not wait long for the client's answer to it.
            if (stream.lowest_layer().is_open()) {
                asio::steady_timer limit(co_await asio::this_coro::executor, std::chrono::seconds(1));
                // Whichever finishes first cancels the other, so a client that never answers the
                // close holds this coroutine for about a second.
                co_await (stream.async_shutdown(asio::use_awaitable) || limit.async_wait(asio::use_awaitable));
            }
        } catch (std::exception const&) {
            // The client went away or the handshake failed: nothing to answer.
        }
        asio::error_code ignored;
        stream.lowest_layer().close(ignored);
    }
};

TestServer::TestServer(CertificateName certificate_name) : state_(std::make_unique<State>()) {
    TestCertificates const certificates = make_test_certificates(certificate_name);
    // Clients need this file to trust the server certificate, which is issued anew for each
    // server.
    state_->ca_file = state_->directory.write("test-authority.pem", certificates.authority_pem);

    SSL_CTX* context = state_->tls.native_handle();
    state_->tls.use_certificate(asio::buffer(certificates.server_certificate_pem), asio::ssl::context::pem);
    state_->tls.use_private_key(asio::buffer(certificates.server_key_pem), asio::ssl::context::pem);
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);

    // Port 0 lets the system choose a free port, read back below. The acceptor listens from here
    // on, so a client that connects before the thread runs waits in the system's queue.
    state_->acceptor =
        std::make_unique<tcp::acceptor>(*state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state_->port = state_->acceptor->local_endpoint().port();
    asio::co_spawn(*state_->io, state_->accept_loop(), asio::detached);
    state_->plain_acceptor =
        std::make_unique<tcp::acceptor>(*state_->io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    state_->plain_port = state_->plain_acceptor->local_endpoint().port();
    asio::co_spawn(*state_->io, state_->plain_accept_loop(), asio::detached);
    // Must follow both co_spawn calls: run() returns at once when there is no work. With this one
    // thread the coroutines never run in parallel with each other.
    state_->thread = std::thread([io = state_->io.get()] { io->run(); });
}

TestServer::~TestServer() {
    // The order matters: after the join nothing runs in io any more, so the acceptors and the
    // suspended coroutines can be destroyed from this thread. The acceptors go before the
    // io_context they belong to.
    state_->io->stop();
    state_->thread.join();
    // Connections still open (stalled replies) end with their coroutines here.
    state_->acceptor.reset();
    state_->plain_acceptor.reset();
    state_->io.reset();
}

void TestServer::set(std::string path, Reply reply) {
    std::lock_guard lock(state_->mutex);
    // Replaces the pointer and not the Reply behind it, so an answer already under way finishes
    // with the old one.
    state_->replies.insert_or_assign(std::move(path), std::make_shared<Reply const>(std::move(reply)));
}

namespace {

// The name the server is addressed by: its loopback address, or the name in
// QL_TEST_SERVER_NAME (a client under Wine checks certificates by DNS name
// only and is given "localhost").
std::string const& server_name() {
    // The variable is read once, at the first URL built; later changes have no effect, and an
    // empty value counts as unset.
    static std::string const name = [] {
        char const* chosen = std::getenv("QL_TEST_SERVER_NAME");
        return std::string(chosen && *chosen ? chosen : "127.0.0.1");
    }();
    return name;
}

}  // namespace

std::string TestServer::url(std::string_view path) const {
    return "https://" + server_name() + ":" + std::to_string(state_->port) + std::string(path);
}

std::string TestServer::plain_url(std::string_view path) const {
    return "http://" + server_name() + ":" + std::to_string(state_->plain_port) + std::string(path);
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

// The path is compared without its query, so "/a?x=1" and "/a?x=2" both count for "/a". A path
// never asked for gives 0.
int TestServer::requests(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->counts.find(path);
    return found == state_->counts.end() ? 0 : found->second;
}

int TestServer::whole_requests(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->whole_counts.find(path);
    return found == state_->whole_counts.end() ? 0 : found->second;
}

// Covers both ports and the requests answered with 404.
int TestServer::total_requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->total;
}

// Plain HTTP connections are not included, as only serve_connection raises this number.
int TestServer::connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->connections;
}

int TestServer::most_requests_at_once() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_requests;
}

int TestServer::most_connections_at_once() const {
    std::lock_guard lock(state_->mutex);
    return state_->most_connections;
}

// Heads are left out. The number can rise while a reply is being sent, because it grows slice by
// slice.
uint64_t TestServer::body_bytes_sent(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->body_bytes.find(path);
    return found == state_->body_bytes.end() ? 0 : found->second;
}

// Returns a copy, which stays valid when a later request to the same path overwrites the entry.
// nullopt means the path was never requested.
std::optional<SeenRequest> TestServer::last_request(std::string_view path) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->seen.find(path);
    if (found == state_->seen.end()) return std::nullopt;
    return found->second;
}

}  // namespace ql::testing
