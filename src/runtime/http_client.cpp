// The HTTP client on libcurl's multi interface. Each client owns one multi
// handle whose connection cache carries a connection from one request to the
// next; libcurl tells us which sockets to watch and when to wake it
// (CURLMOPT_SOCKETFUNCTION / CURLMOPT_TIMERFUNCTION), and the runtime's event
// loop does the watching, so a request in flight holds no thread. Everything
// that touches libcurl or the client's state runs on one strand per client;
// callers hop onto it with co_spawn and come back with plain values.
#include "runtime/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "runtime/detail/connection_reuse.h"
#include "runtime/detail/curl_error_text.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

#ifndef QL_PUBLIC_ROOTS_FILE
#define QL_PUBLIC_ROOTS_FILE "/etc/ssl/certs/ca-certificates.crt"
#endif

namespace ql {
namespace {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = asio::steady_timer::clock_type;

// Large enough that a fast download wakes the loop rarely, small enough that a
// paused stream holds little.
constexpr long kReceiveBufferBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;

// A streamed body is held in the client until the caller takes it, up to this
// many bytes; past that the transfer pauses until the caller asks again.
constexpr size_t kStreamBufferBytes = 512 * 1024;
// `next_chunks` hands over a batch once this much has gathered (or the body
// ended, or the linger passed): on a fast connection each hand-over between
// threads then carries many chunks instead of one.
constexpr size_t kBatchBytes = 256 * 1024;
static_assert(kBatchBytes <= kStreamBufferBytes, "a batch must fit before the transfer pauses");
// How long the first chunk of a batch may wait for more: short enough that a
// slow body still reaches the caller (its cancel checks, its progress) at once.
constexpr std::chrono::milliseconds kBatchLinger{10};

// Runs `task` on `strand` and resumes the caller on its own executor with
// the task's value. A caller whose own executor is the strand (a download
// run) runs it directly. Being inside the strand's handler is not enough: a
// caller on another executor can be resumed inline from there, and its later
// steps would then run beside the strand.
template <typename T>
asio::awaitable<T> on_strand(Strand strand, asio::awaitable<T> task) {
    if (co_await asio::this_coro::executor == asio::any_io_executor(strand)) co_return co_await std::move(task);
    std::optional<T> outcome;
    co_await asio::co_spawn(
        strand, [&]() -> asio::awaitable<void> { outcome.emplace(co_await std::move(task)); }, asio::use_awaitable);
    co_return std::move(*outcome);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

// One request: what libcurl's callbacks fill in and the coroutine waiting on
// it reads. Only touched on the client's strand.
struct TransferState {
    explicit TransferState(Strand const& strand) : waker(strand) {}

    CURL* easy = nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Response head. A response that libcurl answers itself (an interim 1xx,
    // a redirect it follows) is not the final one.
    bool location_seen = false;
    bool headers_done = false;
    long status = 0;
    std::optional<uint64_t> content_length;

    // Body. Streaming keeps the chunks not yet taken, back to back with their
    // lengths, and pauses the transfer when the next chunk would overflow the
    // stream buffer; reading whole keeps everything.
    enum class Mode { Stream, Whole } mode = Mode::Stream;
    std::string pending;
    std::vector<size_t> pending_sizes;  // streaming only
    Clock::time_point first_pending_at;  // when the oldest chunk not yet taken arrived
    size_t wake_at_bytes = 1;            // pending bytes worth waking the waiter for
    bool paused = false;
    std::string* spare_buffer = nullptr;  // the client's, to receive into without allocating

    // A request about to go out on a kept-alive connection that holds
    // unrequested bytes is stopped and started again on a fresh connection.
    long connections_seen = 0;  // new connections this transfer made, at the last request
    bool reconnect = false;
    Clock::time_point deadline;  // of the whole request, redirects and starts over included
    long redirects_left = kMaxRedirects;

    bool finished = false;
    CURLcode result = CURLE_OK;
    std::optional<std::string> start_error;  // the request never went out

    // Wakes the coroutine waiting on this transfer (an expired wait is a
    // wake-up; the waiter re-checks its condition).
    asio::steady_timer waker;
    bool waiting = false;

    void wake() noexcept {
        if (!waiting) return;
        waiting = false;
        try {
            waker.cancel();
        } catch (...) {
            // Cancelling a timer fails only on a broken event loop; the waiter then ends with the deadline.
        }
    }

    asio::awaitable<void> wait(Clock::time_point until = Clock::time_point::max()) {
        waker.expires_at(until);
        waiting = true;
        asio::error_code ignored;
        co_await waker.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        waiting = false;
    }

    void take_head() noexcept {
        headers_done = true;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            content_length = static_cast<uint64_t>(length);
    }

    std::string error_text() const { return detail::curl_error_text(result, error_buffer); }
};

// The client's libcurl multi handle, the sockets and the timer it asked for,
// and the transfers in it. Shared by the client and its responses, so that a
// response outliving its client is harmless; every asynchronous handler holds
// only a weak reference.
class HttpCore : public std::enable_shared_from_this<HttpCore> {
public:
    HttpCore(asio::any_io_executor executor, Settings const& settings, std::chrono::seconds timeout,
             HttpClientOptions options)
        : strand(asio::make_strand(executor)),
          timer_(strand),
          ca_file_(settings.ca_file),
          timeout_(timeout),
          options_(options) {}

    ~HttpCore();

    Result<void> open();

    // Starts a GET; the transfer runs from now on. A request that could not
    // be started comes back finished, with its error.
    std::shared_ptr<TransferState> begin(std::string const& url);
    // Waits for the final response's head of a begun transfer.
    asio::awaitable<Result<std::shared_ptr<TransferState>>> head(std::shared_ptr<TransferState> transfer);
    asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::shared_ptr<TransferState> transfer);
    asio::awaitable<Result<void>> next_chunks(std::shared_ptr<TransferState> transfer, BodyChunks& chunks);
    asio::awaitable<Result<std::string>> read_all(std::shared_ptr<TransferState> transfer);
    // Aborts the transfer if it still runs and frees its handle.
    void discard(TransferState& transfer);

    Strand strand;

private:
    enum class Direction { Read, Write };

    // A socket libcurl asked us to watch. The descriptor does not own the
    // socket: libcurl opens and closes it, and tells us before it closes.
    struct SocketWatch {
        SocketWatch(Strand const& strand, uint64_t id) : descriptor(strand), id(id) {}
        ~SocketWatch() {
            if (descriptor.is_open()) descriptor.release();
        }
        asio::posix::stream_descriptor descriptor;
        uint64_t id;  // tells a new watch of a reused socket number from an old one
        int wanted = 0;
        bool reading = false;
        bool writing = false;
    };

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* core, void* socket_data) noexcept;
    static int on_timer(CURLM* multi, long timeout_ms, void* core) noexcept;
    static int on_close_socket(void* core, curl_socket_t socket) noexcept;
    static int on_request(void* transfer, char* remote_ip, char* local_ip, int remote_port, int local_port) noexcept;
    static size_t on_header(char* data, size_t size, size_t count, void* transfer) noexcept;
    static size_t on_body(char* data, size_t size, size_t count, void* transfer) noexcept;

    void watch_socket(curl_socket_t socket, int what);
    void forget_socket(curl_socket_t socket) noexcept;
    void arm(SocketWatch& watch, curl_socket_t socket, Direction direction);
    void on_ready(curl_socket_t socket, uint64_t id, Direction direction, asio::error_code const& error);
    void set_timer(long timeout_ms);
    void on_timeout();
    void collect_finished() noexcept;
    bool start_over(TransferState& transfer) noexcept;
    void resume(TransferState& transfer) noexcept;
    Result<CURL*> make_easy(std::string const& url, TransferState& transfer);

    CURLM* multi_ = nullptr;
    curl_slist* request_headers_ = nullptr;
    asio::steady_timer timer_;
    std::map<curl_socket_t, std::unique_ptr<SocketWatch>> watches_;
    uint64_t next_watch_id_ = 1;
    std::map<CURL*, bool> easies_;  // every handle this client made; true while in the multi handle
    std::string ca_file_;
    std::chrono::seconds timeout_;
    HttpClientOptions options_;
    // The storage of a finished stream's receive buffer, taken up by the next
    // stream: a run of many files allocates it once.
    std::string spare_buffer_;
};

HttpCore::~HttpCore() {
    // Runs when the last owner lets go, on whichever thread that is: no
    // handler of this client runs any more (each holds a reference while it
    // runs), so libcurl can be torn down here.
    for (auto& [easy, in_multi] : easies_) {
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, nullptr);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, nullptr);
        if (in_multi) curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
    }
    if (multi_) curl_multi_cleanup(multi_);
    watches_.clear();
    curl_slist_free_all(request_headers_);
}

Result<void> HttpCore::open() {
    multi_ = curl_multi_init();
    request_headers_ = curl_slist_append(nullptr, "Accept: */*");
    if (!multi_ || !request_headers_) return error("out of memory");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, options_.allow_http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    if (options_.max_connections_per_server > 0)
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, options_.max_connections_per_server);
    return {};
}

Result<CURL*> HttpCore::make_easy(std::string const& url, TransferState& transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return error("out of memory");
    transfer.easy = easy;
    easies_.emplace(easy, false);
    auto set = [&](CURLoption option, auto value) { curl_easy_setopt(easy, option, value); };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));
    set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(timeout_).count()));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(options_.allow_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // Requests sent while the first connection is still being made wait to
    // learn whether they can share it, instead of each opening its own.
    if (options_.allow_http2) set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the given bundle: the configured one, or the public web roots.
    set(CURLOPT_CAINFO, ca_file_.empty() ? QL_PUBLIC_ROOTS_FILE : ca_file_.c_str());
    set(CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    set(CURLOPT_HTTPHEADER, request_headers_);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    set(CURLOPT_HEADERFUNCTION, &HttpCore::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_WRITEFUNCTION, &HttpCore::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_CLOSESOCKETFUNCTION, &HttpCore::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &HttpCore::on_request);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
    return easy;
}

std::shared_ptr<TransferState> HttpCore::begin(std::string const& url) {
    auto transfer = std::make_shared<TransferState>(strand);
    transfer->spare_buffer = &spare_buffer_;
    auto easy = make_easy(url, *transfer);
    if (!easy) {
        transfer->start_error = easy.error_text();
    } else if (CURLMcode added = curl_multi_add_handle(multi_, *easy); added != CURLM_OK) {
        discard(*transfer);
        transfer->start_error = detail::curl_error_text(added);
    } else {
        easies_[*easy] = true;
        transfer->deadline = Clock::now() + timeout_;
        return transfer;
    }
    transfer->finished = true;
    return transfer;
}

asio::awaitable<Result<std::shared_ptr<TransferState>>> HttpCore::head(std::shared_ptr<TransferState> transfer) {
    auto self = shared_from_this();
    if (transfer->start_error) co_return error(*transfer->start_error);
    while (!transfer->headers_done && !transfer->finished) co_await transfer->wait();
    if (!transfer->headers_done) {
        std::string text = transfer->error_text();
        discard(*transfer);
        co_return error(std::move(text));
    }
    co_return transfer;
}

asio::awaitable<Result<std::optional<std::string>>> HttpCore::next_chunk(std::shared_ptr<TransferState> transfer) {
    auto self = shared_from_this();
    transfer->mode = TransferState::Mode::Stream;
    transfer->wake_at_bytes = 1;
    for (;;) {
        if (!transfer->pending_sizes.empty()) {
            size_t size = transfer->pending_sizes.front();
            std::string chunk = transfer->pending.substr(0, size);
            transfer->pending.erase(0, size);
            transfer->pending_sizes.erase(transfer->pending_sizes.begin());
            resume(*transfer);
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (transfer->finished) {
            if (transfer->result != CURLE_OK) co_return error(transfer->error_text());
            co_return std::optional<std::string>();
        }
        resume(*transfer);
        co_await transfer->wait();
    }
}

asio::awaitable<Result<void>> HttpCore::next_chunks(std::shared_ptr<TransferState> transfer, BodyChunks& chunks) {
    auto self = shared_from_this();
    transfer->mode = TransferState::Mode::Stream;
    transfer->wake_at_bytes = kBatchBytes;
    for (;;) {
        if (transfer->finished || transfer->paused || transfer->pending.size() >= kBatchBytes) break;
        if (transfer->pending.empty()) {
            co_await transfer->wait();
            continue;
        }
        // A chunk waits for company only briefly.
        Clock::time_point linger_end = transfer->first_pending_at + kBatchLinger;
        if (Clock::now() >= linger_end) break;
        co_await transfer->wait(linger_end);
    }

    // The caller's emptied storage becomes the receive buffer: a stream
    // alternates between two buffers instead of allocating per batch.
    chunks.bytes.clear();
    chunks.sizes.clear();
    std::swap(chunks.bytes, transfer->pending);
    std::swap(chunks.sizes, transfer->pending_sizes);
    chunks.body_ended = transfer->finished && transfer->result == CURLE_OK;
    if (chunks.sizes.empty() && transfer->finished && transfer->result != CURLE_OK)
        co_return error(transfer->error_text());
    resume(*transfer);
    co_return Result<void>();
}

asio::awaitable<Result<std::string>> HttpCore::read_all(std::shared_ptr<TransferState> transfer) {
    auto self = shared_from_this();
    transfer->mode = TransferState::Mode::Whole;
    transfer->wake_at_bytes = SIZE_MAX;  // only the end of the body matters
    transfer->pending_sizes.clear();
    resume(*transfer);
    while (!transfer->finished) co_await transfer->wait();
    if (transfer->result != CURLE_OK) co_return error(transfer->error_text());
    std::string body = std::move(transfer->pending);
    transfer->pending.clear();
    co_return body;
}

void HttpCore::resume(TransferState& transfer) noexcept {
    if (!transfer.paused || transfer.finished) return;
    transfer.paused = false;
    // May hand over the held-back data at once, through on_body.
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

void HttpCore::discard(TransferState& transfer) {
    if (transfer.easy) {
        auto found = easies_.find(transfer.easy);
        if (found != easies_.end()) {
            if (found->second) curl_multi_remove_handle(multi_, transfer.easy);
            easies_.erase(found);
        }
        curl_easy_cleanup(transfer.easy);
        transfer.easy = nullptr;
    }
    transfer.spare_buffer = nullptr;
    if (transfer.pending.capacity() > spare_buffer_.capacity()) {
        spare_buffer_ = std::move(transfer.pending);
        spare_buffer_.clear();
    }
}

void HttpCore::collect_finished() noexcept {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        void* data = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
        curl_multi_remove_handle(multi_, easy);
        easies_[easy] = false;
        auto* transfer = static_cast<TransferState*>(data);
        if (transfer->reconnect && result == CURLE_ABORTED_BY_CALLBACK && start_over(*transfer)) continue;
        if (result == CURLE_TOO_MANY_REDIRECTS) {
            // A start over counts the redirects it has left; the limit is the request's.
            std::snprintf(transfer->error_buffer, CURL_ERROR_SIZE, "Maximum (%ld) redirects followed", kMaxRedirects);
        }
        transfer->finished = true;
        transfer->result = result;
        if (result == CURLE_OK && !transfer->headers_done) transfer->take_head();
        transfer->wake();
    }
}

bool HttpCore::start_over(TransferState& transfer) noexcept {
    // Nothing was sent on the unclean connection: the request that was about
    // to go out (a redirect's target when one was being followed, so that no
    // earlier step is asked twice) starts over on a fresh connection, with
    // the redirects and the time the request has left. libcurl ignores a
    // fresh-connection demand for the steps of a redirect, so each start over
    // moves on by at least one step and the deadline still ends it.
    CURL* easy = transfer.easy;
    char* current = nullptr;
    long followed = 0;
    if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current ||
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_COUNT, &followed) != CURLE_OK)
        return false;
    // Copied first: libcurl frees the address it holds before it takes the new one.
    std::string url;
    try {
        url = current;
    } catch (...) {
        return false;  // out of memory: the request ends with its abort
    }
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - Clock::now());
    transfer.reconnect = false;
    transfer.connections_seen = 0;
    transfer.error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    transfer.redirects_left = std::max(0L, transfer.redirects_left - followed);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, transfer.redirects_left);
    // At least a millisecond: no time left ends the request with the client's time-out error.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    easies_[easy] = true;
    return true;
}

int HttpCore::on_request(void* user, char*, char*, int, int) noexcept {
    // Called before each request of the transfer (redirects included), on a
    // new or a kept-alive connection; only a kept-alive one can hold bytes
    // that nobody asked for.
    auto* transfer = static_cast<TransferState*>(user);
    long connections = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_NUM_CONNECTS, &connections);
    bool const kept_alive = connections == transfer->connections_seen;
    transfer->connections_seen = connections;
    if (!kept_alive || !detail::connection_has_unrequested_input(transfer->easy)) return CURL_PREREQFUNC_OK;
    transfer->reconnect = true;
    return CURL_PREREQFUNC_ABORT;
}

size_t HttpCore::on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<TransferState*>(user);
    size_t length = size * count;
    if (!transfer) return 0;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        transfer->location_seen = false;
    } else if (starts_with_ignoring_case(line, "location:")) {
        transfer->location_seen = true;
    } else if ((line == "\r\n" || line == "\n") && !transfer->headers_done) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        bool interim = status >= 100 && status < 200;
        bool redirect_followed = status >= 300 && status < 400 && transfer->location_seen;
        if (!interim && !redirect_followed) {
            transfer->take_head();
            transfer->wake();
        }
    }
    return length;
}

size_t HttpCore::on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto* transfer = static_cast<TransferState*>(user);
    size_t length = size * count;
    if (!transfer) return 0;
    if (!transfer->headers_done) transfer->take_head();
    bool streaming = transfer->mode == TransferState::Mode::Stream;
    if (streaming && !transfer->pending.empty() && transfer->pending.size() + length > kStreamBufferBytes) {
        transfer->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    bool first = transfer->pending.empty();
    try {
        if (streaming) {
            if (first) {
                transfer->first_pending_at = Clock::now();
                if (transfer->pending.capacity() < kStreamBufferBytes) {
                    if (transfer->spare_buffer) transfer->pending.swap(*transfer->spare_buffer);
                    // A small body announced as such gets no more room than
                    // it needs: many may wait at once, received ahead.
                    transfer->pending.reserve(
                        std::min<uint64_t>(kStreamBufferBytes, transfer->content_length.value_or(kStreamBufferBytes)));
                }
            }
            transfer->pending_sizes.push_back(length);
        }
        transfer->pending.append(data, length);
    } catch (...) {
        return 0;  // out of memory: libcurl ends the transfer with a write error
    }
    // The first chunk wakes a batch waiter too, so that it starts its linger.
    if ((streaming && first) || transfer->pending.size() >= transfer->wake_at_bytes) transfer->wake();
    return length;
}

int HttpCore::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) noexcept {
    auto* core = static_cast<HttpCore*>(user);
    if (what == CURL_POLL_REMOVE) {
        core->forget_socket(socket);
        return 0;
    }
    try {
        core->watch_socket(socket, what);
    } catch (...) {
        return -1;
    }
    return 0;
}

int HttpCore::on_close_socket(void* user, curl_socket_t socket) noexcept {
    // libcurl announces a close with CURL_POLL_REMOVE first; forgetting here
    // as well makes sure no watch outlives its socket.
    if (user) static_cast<HttpCore*>(user)->forget_socket(socket);
    return ::close(socket);
}

int HttpCore::on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    try {
        static_cast<HttpCore*>(user)->set_timer(timeout_ms);
    } catch (...) {
        return -1;
    }
    return 0;
}

void HttpCore::watch_socket(curl_socket_t socket, int what) {
    auto& slot = watches_[socket];
    if (!slot) {
        slot = std::make_unique<SocketWatch>(strand, next_watch_id_++);
        asio::error_code failure;
        slot->descriptor.assign(socket, failure);
        if (failure) {
            watches_.erase(socket);
            throw asio::system_error(failure);
        }
    }
    slot->wanted = what;
    if ((what & CURL_POLL_IN) && !slot->reading) arm(*slot, socket, Direction::Read);
    if ((what & CURL_POLL_OUT) && !slot->writing) arm(*slot, socket, Direction::Write);
}

void HttpCore::forget_socket(curl_socket_t socket) noexcept {
    // Releasing (not closing) cancels the waits; their handlers then find
    // the watch gone and do nothing.
    watches_.erase(socket);
}

void HttpCore::arm(SocketWatch& watch, curl_socket_t socket, Direction direction) {
    bool reading = direction == Direction::Read;
    (reading ? watch.reading : watch.writing) = true;
    watch.descriptor.async_wait(
        reading ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
        [weak = weak_from_this(), socket, id = watch.id, direction](asio::error_code const& failure) {
            if (auto core = weak.lock()) core->on_ready(socket, id, direction, failure);
        });
}

void HttpCore::on_ready(curl_socket_t socket, uint64_t id, Direction direction, asio::error_code const& failure) {
    auto current = [&]() -> SocketWatch* {
        auto found = watches_.find(socket);
        return found != watches_.end() && found->second->id == id ? found->second.get() : nullptr;
    };
    SocketWatch* watch = current();
    if (!watch) return;
    bool reading = direction == Direction::Read;
    (reading ? watch->reading : watch->writing) = false;
    if (failure == asio::error::operation_aborted) return;
    int mask = reading ? CURL_POLL_IN : CURL_POLL_OUT;
    if (!(watch->wanted & mask)) return;
    int event = failure ? CURL_CSELECT_ERR : (reading ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
    int running = 0;
    curl_multi_socket_action(multi_, socket, event, &running);
    collect_finished();
    // libcurl may have dropped or changed the watch meanwhile.
    watch = current();
    if (watch && (watch->wanted & mask) && !(reading ? watch->reading : watch->writing)) arm(*watch, socket, direction);
}

void HttpCore::set_timer(long timeout_ms) {
    if (timeout_ms < 0) {
        timer_.cancel();
        return;
    }
    timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    timer_.async_wait([weak = weak_from_this()](asio::error_code const& failure) {
        if (failure) return;
        if (auto core = weak.lock()) core->on_timeout();
    });
}

void HttpCore::on_timeout() {
    int running = 0;
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    collect_finished();
}

struct HttpResponse::Transfer {
    std::shared_ptr<HttpCore> core;
    std::shared_ptr<TransferState> state;
    long status = 0;
    std::optional<uint64_t> content_length;

    ~Transfer() {
        // The handle is only touched on the client's strand.
        asio::post(core->strand, [core = core, state = std::move(state)] { core->discard(*state); });
    }
};

struct HttpRequest::Pending {
    std::shared_ptr<HttpCore> core;
    std::shared_ptr<TransferState> state;

    ~Pending() {
        // Taken by its response, or abandoned here, on the client's strand.
        if (state) asio::post(core->strand, [core = core, state = std::move(state)] { core->discard(*state); });
    }
};

HttpResponse::HttpResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

long HttpResponse::status() const {
    return transfer_->status;
}

std::optional<uint64_t> HttpResponse::content_length() const {
    return transfer_->content_length;
}

asio::awaitable<Result<std::string>> HttpResponse::read_all() {
    auto& core = transfer_->core;
    co_return co_await on_strand(core->strand, core->read_all(transfer_->state));
}

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::next_chunk() {
    auto& core = transfer_->core;
    co_return co_await on_strand(core->strand, core->next_chunk(transfer_->state));
}

asio::awaitable<Result<void>> HttpResponse::next_chunks(BodyChunks& chunks) {
    auto& core = transfer_->core;
    co_return co_await on_strand(core->strand, core->next_chunks(transfer_->state, chunks));
}

struct HttpClient::State {
    std::shared_ptr<HttpCore> core;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::build(Runtime& runtime, Settings const& settings,
                                                      std::chrono::seconds timeout, HttpClientOptions options) {
    static std::once_flag curl_ready;
    static CURLcode curl_init_result = CURLE_OK;
    std::call_once(curl_ready, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_init_result != CURLE_OK)
        return error("Failed to create HTTP client: " + std::string(curl_easy_strerror(curl_init_result)));
    if (!settings.ca_file.empty() && !std::ifstream(settings.ca_file))
        return error("Failed to create HTTP client: cannot read the CA bundle " + settings.ca_file);
    auto core = std::make_shared<HttpCore>(runtime.executor(), settings, timeout, options);
    QL_CHECK(core->open().prefixed("Failed to create HTTP client: "));
    return std::make_unique<HttpClient>(std::make_unique<State>(State{std::move(core)}));
}

asio::any_io_executor HttpClient::executor() const {
    return state_->core->strand;
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) {
    HttpRequest request = co_await send(std::move(url));
    co_return co_await std::move(request).response();
}

asio::awaitable<HttpRequest> HttpClient::send(std::string url) {
    auto core = state_->core;
    auto begin = [](std::shared_ptr<HttpCore> core, std::string url) -> asio::awaitable<std::shared_ptr<TransferState>> {
        co_return core->begin(url);
    };
    auto pending = std::make_unique<HttpRequest::Pending>();
    pending->state = co_await on_strand(core->strand, begin(core, std::move(url)));
    pending->core = std::move(core);
    co_return HttpRequest(std::move(pending));
}

HttpRequest::HttpRequest(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

asio::awaitable<Result<HttpResponse>> HttpRequest::response() && {
    std::unique_ptr<Pending> pending = std::move(pending_);
    auto core = pending->core;
    // The transfer is the caller's from here: a failed head frees it inside.
    auto started = co_await on_strand(core->strand, core->head(std::move(pending->state)));
    if (!started) co_return std::move(started).take_error();
    auto transfer = std::make_unique<HttpResponse::Transfer>();
    transfer->core = core;
    transfer->state = std::move(*started);
    // Final once the head is in; copied here so that reading them needs no hop.
    transfer->status = transfer->state->status;
    transfer->content_length = transfer->state->content_length;
    co_return HttpResponse(std::move(transfer));
}

}  // namespace ql
