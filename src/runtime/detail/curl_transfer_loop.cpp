// Transfers on libcurl's multi interface. The multi handle's connection cache
// carries a connection from one request to the next; libcurl tells us which
// sockets to watch and when to wake it (CURLMOPT_SOCKETFUNCTION /
// CURLMOPT_TIMERFUNCTION) and the strand's event loop does the watching.
#include "runtime/detail/curl_transfer_loop.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "runtime/detail/connection_reuse.h"
#include "runtime/detail/curl_error_text.h"
#include "runtime/detail/transfer_coding.h"

namespace ql::detail {
namespace {

// Large enough that a fast download wakes the loop rarely, small enough that a
// paused stream holds little.
constexpr long kReceiveBufferBytes = 64 * 1024;
constexpr long kMaxRedirects = 10;

}  // namespace

struct CurlTransferLoop::Request {
    Transfer* transfer = nullptr;  // null once the loop is being torn down
    CURL* easy = nullptr;
    bool in_multi = false;
    char error_buffer[CURL_ERROR_SIZE] = {};

    // Whether the response being received names a target; with a 3xx status
    // libcurl follows it and the response is not the final one.
    bool location_seen = false;

    // A request about to go out on a kept-alive connection that holds
    // unrequested bytes is stopped and started again on a fresh connection.
    long connections_seen = 0;  // new connections this transfer made, at the last request
    bool reconnect = false;
    Clock::time_point deadline;  // of the whole request, redirects and starts over included
    long redirects_left = kMaxRedirects;

    void take_head() noexcept {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        std::optional<uint64_t> content_length;
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            content_length = static_cast<uint64_t>(length);
        transfer->take_head(status, content_length);
    }
};

Result<std::shared_ptr<TransferLoop>> open_transfer_loop(Strand strand, std::string ca_file,
                                                         ConnectionSharing sharing) {
    static std::once_flag curl_ready;
    static CURLcode curl_init_result = CURLE_OK;
    std::call_once(curl_ready, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (curl_init_result != CURLE_OK) return error(curl_easy_strerror(curl_init_result));
    auto loop = std::make_shared<CurlTransferLoop>(std::move(strand), std::move(ca_file), sharing);
    QL_CHECK(loop->open());
    return std::shared_ptr<TransferLoop>(std::move(loop));
}

CurlTransferLoop::CurlTransferLoop(Strand strand, std::string ca_file, ConnectionSharing sharing)
    : TransferLoop(std::move(strand)), ca_file_(std::move(ca_file)), sharing_(sharing), timer_(this->strand()) {}

CurlTransferLoop::~CurlTransferLoop() {
    // Runs when the last owner lets go, on whichever thread that is: no
    // handler of this loop runs any more (each holds a reference while it
    // runs), so libcurl can be torn down here.
    for (auto& [transfer, request] : requests_) {
        request->transfer = nullptr;
        if (request->in_multi) curl_multi_remove_handle(multi_, request->easy);
        curl_easy_cleanup(request->easy);
    }
    if (multi_) curl_multi_cleanup(multi_);
    watches_.clear();
    curl_slist_free_all(request_headers_);
}

Result<void> CurlTransferLoop::open() {
    multi_ = curl_multi_init();
    request_headers_ = curl_slist_append(nullptr, "Accept: */*");
    if (!multi_ || !request_headers_) return error("out of memory");
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransferLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransferLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, sharing_.allow_http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    if (sharing_.max_connections_per_server > 0)
        curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, sharing_.max_connections_per_server);
    return {};
}

Result<void> CurlTransferLoop::start(Transfer& transfer) {
    CURL* easy = curl_easy_init();
    if (!easy) return error("out of memory");
    auto& request = *requests_.emplace(&transfer, std::make_unique<Request>()).first->second;
    request.transfer = &transfer;
    request.easy = easy;
    configure(request);
    if (CURLMcode added = curl_multi_add_handle(multi_, easy); added != CURLM_OK) {
        discard(transfer);
        return error(detail::curl_error_text(added));
    }
    request.in_multi = true;
    request.deadline = Clock::now() + transfer.options().time_limit;
    return {};
}

void CurlTransferLoop::configure(Request& request) {
    auto set = [&](CURLoption option, auto value) { curl_easy_setopt(request.easy, option, value); };
    set(CURLOPT_URL, request.transfer->options().url.c_str());
    set(CURLOPT_PRIVATE, static_cast<void*>(&request));
    set(CURLOPT_ERRORBUFFER, request.error_buffer);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    // A request made over https never follows a redirect to plain http: the
    // bytes would come from an unauthenticated connection. An http base URL
    // (a test or a local mirror) may still be sent on to https.
    bool const secure = starts_with_ignoring_case(request.transfer->options().url, "https:");
    set(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.transfer->options().time_limit.count()));
    set(CURLOPT_HTTP_VERSION, static_cast<long>(sharing_.allow_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1));
    // Transfers started while the first connection is still being made wait
    // to learn whether they can share it, instead of each opening its own.
    if (sharing_.allow_http2) set(CURLOPT_PIPEWAIT, 1L);
    set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    // Only the given bundle: the configured one, or the public web roots.
    set(CURLOPT_CAINFO, ca_file_.c_str());
    set(CURLOPT_CAPATH, static_cast<char const*>(nullptr));
    set(CURLOPT_HTTPHEADER, request_headers_);
    // No content coding is asked for (no Accept-Encoding), so none is
    // decoded: a body comes as the server sent it. An unrequested transfer
    // coding is refused in on_header (chunked still decodes).
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    set(CURLOPT_HEADERFUNCTION, &CurlTransferLoop::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&request));
    set(CURLOPT_WRITEFUNCTION, &CurlTransferLoop::on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&request));
    set(CURLOPT_CLOSESOCKETFUNCTION, &CurlTransferLoop::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(this));
    set(CURLOPT_PREREQFUNCTION, &CurlTransferLoop::on_request);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&request));
    // libcurl writes the Range header itself ("first-last" becomes
    // "Range: bytes=first-last"); without one the option stays unset.
    if (auto const& range = request.transfer->options().range) {
        std::string const text = std::to_string(range->first) + "-" + std::to_string(range->last);
        set(CURLOPT_RANGE, text.c_str());  // copied by libcurl
    }
}

void CurlTransferLoop::resume(Transfer& transfer) noexcept {
    auto found = requests_.find(&transfer);
    // May hand over the held-back data at once, through on_body.
    if (found != requests_.end()) curl_easy_pause(found->second->easy, CURLPAUSE_CONT);
}

void CurlTransferLoop::discard(Transfer& transfer) noexcept {
    auto found = requests_.find(&transfer);
    if (found == requests_.end()) return;
    Request& request = *found->second;
    if (request.in_multi) curl_multi_remove_handle(multi_, request.easy);
    curl_easy_cleanup(request.easy);
    requests_.erase(found);
}

void CurlTransferLoop::collect_finished() noexcept {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURL* easy = message->easy_handle;
        CURLcode result = message->data.result;
        void* data = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
        curl_multi_remove_handle(multi_, easy);
        auto& request = *static_cast<Request*>(data);
        request.in_multi = false;
        if (request.reconnect && result == CURLE_ABORTED_BY_CALLBACK && start_over(request)) continue;
        if (result == CURLE_TOO_MANY_REDIRECTS) {
            // A start over counts the redirects it has left; the limit is the request's.
            std::snprintf(request.error_buffer, CURL_ERROR_SIZE, "Maximum (%ld) redirects followed", kMaxRedirects);
        }
        if (!request.transfer) continue;
        if (result == CURLE_OK && !request.transfer->head_arrived()) request.take_head();
        Result<void> outcome;
        try {
            if (result != CURLE_OK) outcome = error(detail::curl_error_text(result, request.error_buffer));
        } catch (...) {
            outcome = error("out of memory");
        }
        request.transfer->finish(std::move(outcome));
    }
}

bool CurlTransferLoop::start_over(Request& request) noexcept {
    // Nothing was sent on the unclean connection: the request that was about
    // to go out (a redirect's target when one was being followed, so that no
    // earlier step is asked twice) starts over on a fresh connection, with
    // the redirects and the time the request has left. libcurl ignores a
    // fresh-connection demand for the steps of a redirect, so each start over
    // moves on by at least one step and the deadline still ends it.
    CURL* easy = request.easy;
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
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline - Clock::now());
    request.reconnect = false;
    request.connections_seen = 0;
    request.error_buffer[0] = '\0';
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    request.redirects_left = std::max(0L, request.redirects_left - followed);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.redirects_left);
    // At least a millisecond: no time left ends the request with the client's time-out error.
    bool const bounded = request.transfer && request.transfer->options().time_limit.count() > 0;
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, bounded ? static_cast<long>(std::max<int64_t>(1, left.count())) : 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) return false;
    request.in_multi = true;
    return true;
}

int CurlTransferLoop::on_request(void* user, char*, char*, int, int) noexcept {
    // Called before each request of the transfer (redirects included), on a
    // new or a kept-alive connection; only a kept-alive one can hold bytes
    // that nobody asked for.
    auto& request = *static_cast<Request*>(user);
    long connections = 0;
    curl_easy_getinfo(request.easy, CURLINFO_NUM_CONNECTS, &connections);
    bool const kept_alive = connections == request.connections_seen;
    request.connections_seen = connections;
    if (!kept_alive || !detail::connection_has_unrequested_input(request.easy)) return CURL_PREREQFUNC_OK;
    request.reconnect = true;
    return CURL_PREREQFUNC_ABORT;
}

size_t CurlTransferLoop::on_header(char* data, size_t size, size_t count, void* user) noexcept {
    auto& request = *static_cast<Request*>(user);
    size_t length = size * count;
    if (!request.transfer) return 0;
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        request.location_seen = false;
        if (!request.transfer->head_arrived()) request.transfer->forget_content_range();
    } else if (starts_with_ignoring_case(line, "content-range:")) {
        std::string_view value = line.substr(std::string_view("content-range:").size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        // Only the final response's counts: what a redirect's head said is
        // forgotten when the next response begins.
        if (!request.transfer->head_arrived()) request.transfer->take_content_range(value);
    } else if (starts_with_ignoring_case(line, "location:")) {
        request.location_seen = true;
    } else if (starts_with_ignoring_case(line, "transfer-encoding:")) {
        if (std::string_view coding = unrequested_transfer_coding(line); !coding.empty()) {
            try {
                request.transfer->refuse("Unrequested transfer coding: " + std::string(coding));
            } catch (...) {
                // Out of memory: the stack's write error is the text then.
            }
            return 0;  // libcurl ends the transfer with a write error
        }
    } else if ((line == "\r\n" || line == "\n") && !request.transfer->head_arrived()) {
        long status = 0;
        curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &status);
        bool interim = status >= 100 && status < 200;
        bool redirect_followed = status >= 300 && status < 400 && request.location_seen;
        if (!interim && !redirect_followed) request.take_head();
    }
    return length;
}

size_t CurlTransferLoop::on_body(char* data, size_t size, size_t count, void* user) noexcept {
    auto& request = *static_cast<Request*>(user);
    size_t length = size * count;
    if (!request.transfer) return 0;
    if (!request.transfer->head_arrived()) request.take_head();
    switch (request.transfer->take_body(std::string_view(data, length))) {
        case Transfer::Intake::Held:
            return length;
        case Transfer::Intake::Pause:
            return CURL_WRITEFUNC_PAUSE;
        case Transfer::Intake::Cut:
            // A short count: libcurl stops the transfer (the stream, or the
            // connection it had alone) and reports a write error, which the
            // transfer, already ended, ignores.
            return request.transfer->kept();  // fewer than `length`
        case Transfer::Intake::Refused:
            break;
    }
    return 0;  // libcurl ends the transfer with a write error
}

}  // namespace ql::detail
