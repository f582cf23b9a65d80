// The HTTP client every command builds for its own use (and drops when it
// ends): GET only, a total deadline per request from connecting to the last
// body byte, redirects followed (at most 10), proxies from the usual
// environment variables, TLS 1.2/1.3 verified against the public roots or the
// configured CA bundle, `Accept: */*` and no user agent. Requests are driven
// by the runtime's event loop: waiting on the network holds no thread. One
// client keeps its connection between its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/result.h"

namespace ql {

class Runtime;
struct Settings;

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

    // The whole remaining body, or the client's error text (a time-out, a
    // dropped connection, ...).
    asio::awaitable<Result<std::string>> read_all();

    // The next piece of the body in the size the transfer delivered it: a
    // non-empty chunk, an empty optional at the end of the body, or the
    // client's error text. The transfer pauses while the caller is not asking,
    // so memory stays bounded by one chunk.
    asio::awaitable<Result<std::optional<std::string>>> next_chunk();

    struct Transfer;
    explicit HttpResponse(std::unique_ptr<Transfer>);

private:
    std::unique_ptr<Transfer> transfer_;
};

class HttpClient {
public:
    // Fails with "Failed to create HTTP client: {}".
    static Result<std::unique_ptr<HttpClient>> build(Runtime& runtime, Settings const& settings,
                                                     std::chrono::seconds timeout);
    ~HttpClient();

    // Sends a GET for `url` and waits for the final response's headers. Fails
    // with the client's error text when the request cannot be completed
    // (invalid URL, connection, TLS, too many redirects, time-out).
    asio::awaitable<Result<HttpResponse>> get(std::string url);

    struct State;
    explicit HttpClient(std::unique_ptr<State>);

private:
    std::unique_ptr<State> state_;
};

// "404 Not Found"; "599 <unknown status code>" for codes without a reason phrase.
std::string status_text(long status);

}  // namespace ql
