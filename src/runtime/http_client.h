// The HTTP client every command builds for its own use (and drops when it
// ends): GET only, a total deadline per request from connecting to the last
// body byte (or, for long downloads, a deadline for the response head and a
// stall rule for the body), redirects followed (at most 10, never from https
// to plain http), no transfer or content coding decoded, proxies from the usual
// environment variables, TLS 1.2/1.3 verified against the public roots or the
// configured CA bundle, `Accept: */*` and no user agent. Requests are driven
// by the runtime's event loop: waiting on the network holds no thread. One
// client keeps its connection between its requests.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "runtime/byte_range.h"

namespace ql {

class Runtime;
struct Settings;

// Body bytes as the transfer delivered them: the chunks back to back, the
// length of each, and whether the body ended after them.
struct BodyChunks {
    std::string bytes;
    std::vector<size_t> sizes;
    bool body_ended = false;
};

// A response whose final status and headers have arrived (redirects already
// followed); its body is then taken whole or chunk by chunk. Dropping it
// aborts the transfer.
class HttpResponse {
public:
    HttpResponse(HttpResponse&&) noexcept;
    HttpResponse& operator=(HttpResponse&&) noexcept;
    ~HttpResponse();

    long status() const;
    bool is_success() const { return status() >= 200 && status() <= 299; }
    std::optional<uint64_t> content_length() const;  // as declared by the server
    // The final response's Content-Range, read as parse_content_range reads
    // it: nothing when the answer has none or one that is not a single part.
    std::optional<ContentRange> content_range() const;

    // The whole remaining body, or the client's error text (a time-out, a
    // dropped connection, ...). A body that grows past `max_bytes` fails
    // with "Response body larger than {} bytes" as soon as it does: the
    // transfer is aborted and no more than `max_bytes` are ever held.
    asio::awaitable<Result<std::string>> read_all(uint64_t max_bytes = UINT64_MAX);

    // The next piece of the body in the size the transfer delivered it: a
    // non-empty chunk, an empty optional at the end of the body, or the
    // client's error text. The transfer pauses while the received bytes the
    // caller has not taken fill the receive buffer, so memory stays bounded.
    asio::awaitable<Result<std::optional<std::string>>> next_chunk();

    // Every chunk received and not yet taken, moved into `chunks` (whose
    // previous contents are dropped and whose storage the transfer then
    // receives into). Waits until a batch has gathered, the body has ended,
    // or a few milliseconds have passed since the first of them arrived, so a
    // fast body comes in few large batches and a slow one without delay.
    // An empty set with `body_ended` at the end of the body; the client's
    // error text once the chunks received before the error were taken.
    asio::awaitable<Result<void>> next_chunks(BodyChunks& chunks);

    struct Transfer;
    explicit HttpResponse(std::unique_ptr<Transfer>);

private:
    std::unique_ptr<Transfer> transfer_;
};

// A GET on its way: sent, its response not yet taken. Its body is received
// as it arrives (up to the receive buffer; the transfer pauses beyond it), so
// a caller can send the next requests while it still reads an earlier body.
// Dropping it abandons the request.
class HttpRequest {
public:
    HttpRequest(HttpRequest&&) noexcept;
    HttpRequest& operator=(HttpRequest&&) noexcept;
    ~HttpRequest();

    // Waits for the final response's headers; `HttpClient::get` fails the same way.
    asio::awaitable<Result<HttpResponse>> response() &&;

    struct Pending;
    explicit HttpRequest(std::unique_ptr<Pending>);

private:
    std::unique_ptr<Pending> pending_;
};

// How the requests of one client may share connections. The defaults suit a
// client that waits for each answer before it asks again: HTTP/1.1, libcurl's
// connection cache.
struct HttpClientOptions {
    // Offers HTTP/2 over TLS; requests in flight together then share one
    // connection when the server accepts it.
    bool allow_http2 = false;
    // Connections to one server at once (0: no limit of the client's own);
    // requests beyond it wait for a connection to come free.
    long max_connections_per_server = 0;
};

// What bounds each request of a client. A document fetch has a total
// deadline; a file download instead bounds the wait for its response head and
// then each wait for the next body byte, so a large file on a slow line still
// finishes while a silent server is given up on. Zero means no bound.
struct RequestLimits {
    std::chrono::milliseconds total{0};  // from sending to the last body byte
    // From sending to the final response head; for a request sent ahead,
    // from when its response is first waited for if that is later, so that
    // a request still queued behind earlier answers is not given up on.
    std::chrono::milliseconds first_byte{0};
    // The longest the caller waits for the next body byte while it is asking
    // for one; time it spends elsewhere (writing, a speed-limit pause), a
    // transfer held back on a full buffer and a request sent ahead whose body
    // is not yet being read do not count.
    std::chrono::milliseconds stall{0};
    // When given, a raised flag ends a wait for the head or for body bytes at
    // once: the request fails with "Request cancelled". Requests sent ahead
    // and not waited for end when their caller drops them.
    DownloadCancelFlag const* cancel_flag = nullptr;
};

// How one request sent with `HttpClient::send` takes its body; the defaults
// are every request's.
struct SendOptions {
    // When given: the body is held whole up to this many bytes instead of
    // pausing at the receive buffer, and no more is taken. A longer body is
    // stopped there (its transfer abandoned) and reads as ended after exactly
    // these bytes, not as an error: a caller that knows the body's size asks
    // for one byte more and so still sees a body that is too long.
    std::optional<uint64_t> keep_at_most = std::nullopt;
    // When given, only these bytes of the body are asked for (a Range
    // header). A server may still answer 200 with the whole body, or a 206
    // with another part: the caller compares `content_range()`.
    std::optional<ByteRange> range = std::nullopt;
};

class HttpClient {
public:
    // Fails with "Failed to create HTTP client: {}". `timeout` is a total
    // deadline per request.
    static Result<std::unique_ptr<HttpClient>> build(Runtime& runtime, Settings const& settings,
                                                     std::chrono::seconds timeout);
    // `limits` bound every request, those sent ahead included (see `send`).
    static Result<std::unique_ptr<HttpClient>> build(Runtime& runtime, Settings const& settings, RequestLimits limits,
                                                     HttpClientOptions options = {});
    ~HttpClient();

    // Sends a GET for `url` and waits for the final response's headers. Fails
    // with the client's error text when the request cannot be completed
    // (invalid URL, connection, TLS, too many redirects, time-out).
    asio::awaitable<Result<HttpResponse>> get(std::string url);

    // Sends a GET for `url` without waiting for its answer; several may be in
    // flight at once. Each obeys the client's limits: the total deadline
    // counts from here, the head deadline and the stall rule as described at
    // `RequestLimits`.
    asio::awaitable<HttpRequest> send(std::string url, SendOptions options = {});

    // The strand the client's requests run on. A task that makes many calls
    // into the client (a download run) runs there itself: each call then
    // starts at once instead of hopping between threads.
    asio::any_io_executor executor() const;

    struct State;
    explicit HttpClient(std::unique_ptr<State>);

private:
    std::unique_ptr<State> state_;
};

// "404 Not Found"; "599 <unknown status code>" for codes without a reason phrase.
std::string status_text(long status);

}  // namespace ql
