// Transfers on WinHTTP in asynchronous mode. One session per loop keeps
// connections alive between requests; each request is a chain of request
// handles, one per redirect step. Callbacks run on WinHTTP's threads: they
// copy what happened into an Event and post it onto the strand, and touch
// nothing of a transfer. A step's state lives until WinHTTP reports its
// handle closing, as a callback may still be under way after the close.
// With a CA bundle, the certificate of every connection a step's handle
// sends on is checked in the callbacks (Step::certificate_problem).
#include "runtime/detail/winhttp_transfer_loop.h"

#include <algorithm>
#include <asio/post.hpp>
#include <atomic>
#include <charconv>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/win32_text.h"
#include "runtime/detail/request_address.h"
#include "runtime/detail/transfer_coding.h"

namespace ql::detail {
namespace {

// Large enough that a fast download wakes the loop rarely, small enough that a
// paused stream holds little (the same as the libcurl loop's).
constexpr DWORD kReceiveBufferBytes = 64 * 1024;
constexpr int kMaxRedirects = 10;
constexpr char kBadUrl[] = "URL using bad/illegal format or missing URL";

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    int const length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(std::max(length, 0)), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

// A response header as UTF-8; nothing when the response has none.
std::optional<std::string> query_header(HINTERNET handle, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
    std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return std::nullopt;
    value.resize(size / sizeof(wchar_t));
    return platform::win32::to_utf8_display(value);
}

// The server a connection goes to, as the cap per server counts them.
std::string server_key(std::string const& scheme, std::string host, INTERNET_PORT port) {
    for (char& c : host)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return scheme + "://" + host + ":" + std::to_string(port);
}

std::optional<uint64_t> parse_length(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    uint64_t value = 0;
    char const* const end = text->data() + text->size();
    auto const [stop, failure] = std::from_chars(text->data(), end, value);
    if (failure != std::errc() || stop != end) return std::nullopt;
    return value;
}

// A request error of ERROR_WINHTTP_SECURE_FAILURE names its cause only in the
// secure failure callback before it.
DWORD secure_failure_code(DWORD flags) {
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) return ERROR_WINHTTP_SECURE_INVALID_CA;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) return ERROR_WINHTTP_SECURE_CERT_DATE_INVALID;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) return ERROR_WINHTTP_SECURE_CERT_CN_INVALID;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) return ERROR_WINHTTP_SECURE_CERT_REVOKED;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT) return ERROR_WINHTTP_SECURE_INVALID_CERT;
    if (flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    return ERROR_WINHTTP_SECURE_FAILURE;
}

}  // namespace

struct WinHttpTransferLoop::Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle) WinHttpCloseHandle(handle);
    }
};

struct WinHttpTransferLoop::Step {
    uint64_t id = 0;
    Transfer const* key = nullptr;
    std::weak_ptr<WinHttpTransferLoop> loop;
    // Held so that the session closes only after its last request handle.
    std::shared_ptr<Session> session;
    std::shared_ptr<CertificateTrust const> trust;  // set for https with a CA bundle
    std::wstring host;
    HINTERNET handle = nullptr;
    // Set by whoever closes the handle, the strand or a callback refusing the
    // certificate: callbacks then post nothing.
    std::atomic<bool> closed{false};
    // The strand's hold and the handle's: the step goes with the last.
    std::atomic<int> holders{2};
    // The server certificate (its DER bytes) that `trust` last accepted for
    // this handle. Not a mark that the handle was checked: WinHTTP may send
    // a handle's request again on another connection (a resend of its own),
    // and that connection's certificate is checked unless it is this one.
    std::mutex accepted_mutex;  // guards accepted_certificate (WinHTTP's threads)
    std::string accepted_certificate;
    // Under a cap per server: the server whose connection the handle holds
    // until WinHTTP lets go of it (then the connection is closed or back in
    // the session's pool).
    std::string server;
    bool holds_connection = false;
    // WinHTTP reads into it; the strand reads it only after the read completed.
    std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReceiveBufferBytes);

    // Judges the certificate of the connection `request_handle` is on now
    // by `trust` (set) and the step's host: empty when it passes, else the
    // "SSL certificate problem: ..." text. Called from WinHTTP's callbacks.
    std::string certificate_problem(HINTERNET request_handle);
};

std::string WinHttpTransferLoop::Step::certificate_problem(HINTERNET request_handle) {
    PCCERT_CONTEXT certificate = nullptr;
    DWORD size = sizeof(certificate);
    if (!WinHttpQueryOption(request_handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &certificate, &size) || !certificate)
        return "SSL certificate problem: no server certificate";
    std::unique_ptr<CERT_CONTEXT const, decltype(&CertFreeCertificateContext)> owned(certificate,
                                                                                     &CertFreeCertificateContext);
    // Compared by their whole bytes: issuer and serial number alone
    // (CertCompareCertificate) are what any authority can copy.
    std::string_view const der(reinterpret_cast<char const*>(certificate->pbCertEncoded), certificate->cbCertEncoded);
    std::lock_guard lock(accepted_mutex);
    if (!accepted_certificate.empty() && der == accepted_certificate) return {};
    if (auto checked = trust->check(certificate, host); !checked) return checked.error_text();
    accepted_certificate.assign(der);
    return {};
}

struct WinHttpTransferLoop::Request {
    explicit Request(Strand const& strand) : deadline(strand) {}

    Transfer* transfer = nullptr;
    uint64_t serial = 0;
    std::string url;  // of the current step
    bool started_secure = false;
    int redirects = 0;
    Step* step = nullptr;  // open, or null
    // Under a cap per server: the server of the current step, and whether
    // the request waits in its queue for a connection.
    std::string server;
    bool queued = false;
    RequestSite site;
    DWORD secure_failure = 0;
    bool paused = false;
    DWORD held = 0;  // bytes in the step's buffer the transfer has not taken
    Clock::time_point started_at;
    asio::steady_timer deadline;
};

Result<std::shared_ptr<TransferLoop>> open_transfer_loop(Strand strand, std::string ca_file,
                                                         ConnectionSharing sharing) {
    auto loop = std::make_shared<WinHttpTransferLoop>(std::move(strand), sharing);
    QL_CHECK(loop->open(ca_file));
    return std::shared_ptr<TransferLoop>(std::move(loop));
}

WinHttpTransferLoop::WinHttpTransferLoop(Strand strand, ConnectionSharing sharing)
    : TransferLoop(std::move(strand)), sharing_(sharing) {}

WinHttpTransferLoop::~WinHttpTransferLoop() {
    // Runs when the last owner lets go; steps still open are closed and free
    // themselves when WinHTTP is done with them, the session after the last.
    // Nothing queued is started any more.
    servers_.clear();
    for (auto& [key, request] : requests_) close_step(*request);
}

Result<void> WinHttpTransferLoop::open(std::string const& ca_file) {
    // Without a bundle WinHTTP checks against the system's store itself,
    // before anything is sent.
    if (!ca_file.empty()) {
        QL_TRY(trust_, CertificateTrust::from_pem_file(ca_file));
    }
    // The direct session at once, so that a system without WinHTTP fails here.
    QL_TRY(auto direct, session_for(L""));
    (void)direct;
    return {};
}

Result<std::shared_ptr<WinHttpTransferLoop::Session>> WinHttpTransferLoop::session_for(std::wstring const& proxy) {
    if (auto found = sessions_.find(proxy); found != sessions_.end()) return found->second;
    // No user agent of our own. A proxy set on a request handle is ignored
    // by some systems, so each proxy has a session of its own.
    HINTERNET handle = proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                                     : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                                   WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!handle) return error(winhttp_system_text(GetLastError()));
    auto session = std::make_shared<Session>();
    session->handle = handle;

    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols))) {
        // Systems without TLS 1.3 refuse the flag.
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof(protocols)))
            return error(winhttp_system_text(GetLastError()));
    }
    if (sharing_.allow_http2) {
        // Offered where the system has it; HTTP/1.1 otherwise.
        DWORD http2 = WINHTTP_PROTOCOL_FLAG_HTTP2;
        WinHttpSetOption(handle, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &http2, sizeof(http2));
    }
    if (sharing_.max_connections_per_server > 0) {
        DWORD most = static_cast<DWORD>(sharing_.max_connections_per_server);
        if (!WinHttpSetOption(handle, WINHTTP_OPTION_MAX_CONNS_PER_SERVER, &most, sizeof(most)))
            return error(winhttp_system_text(GetLastError()));
    }
    DWORD const notifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE;
    if (WinHttpSetStatusCallback(handle, &WinHttpTransferLoop::on_status, notifications, 0) ==
        WINHTTP_INVALID_STATUS_CALLBACK)
        return error(winhttp_system_text(GetLastError()));
    sessions_.emplace(proxy, session);
    return session;
}

Result<void> WinHttpTransferLoop::start(Transfer& transfer) {
    auto request = std::make_unique<Request>(strand());
    request->transfer = &transfer;
    request->serial = next_id_++;
    request->url = transfer.options().url;
    request->started_secure = url_scheme(request->url) == "https";
    request->started_at = Clock::now();
    QL_CHECK(open_step(*request));
    Request& started = *requests_.insert_or_assign(&transfer, std::move(request)).first->second;
    if (auto const limit = transfer.options().time_limit; limit.count() > 0) {
        started.deadline.expires_after(limit);
        started.deadline.async_wait(
            [weak = weak_from_this(), key = &transfer, serial = started.serial](asio::error_code const& failure) {
                if (failure) return;
                if (auto loop = weak.lock()) loop->on_deadline(key, serial);
            });
    }
    return {};
}

Result<void> WinHttpTransferLoop::open_step(Request& request) {
    std::string const scheme = url_scheme(request.url);
    if (scheme.empty()) return error(kBadUrl);
    if (scheme != "http" && scheme != "https") return error("Protocol \"" + scheme + "\" not supported");
    std::wstring const url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
        parts.dwHostNameLength == 0)
        return error(kBadUrl);
    std::wstring const host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    target = target.substr(0, target.find(L'#'));
    if (target.empty()) target = L"/";
    bool const secure = scheme == "https";

    std::string const host_text = platform::win32::to_utf8_display(host);
    auto const proxy = environment_proxy(scheme, host_text, read_environment);
    QL_TRY(auto session, session_for(proxy ? widen(proxy->host + ":" + std::to_string(proxy->port)) : L""));
    request.site = RequestSite{};
    request.site.host = proxy ? proxy->host : host_text;
    request.site.port = proxy ? proxy->port : parts.nPort;
    request.site.proxied = proxy.has_value();
    request.secure_failure = 0;
    request.paused = false;
    request.held = 0;

    bool const capped = sharing_.max_connections_per_server > 0;
    if (capped) {
        // A request handle holds its connection until WinHTTP has let go of
        // the handle, so the handles not yet gone are what the cap counts.
        // The rest wait their turn, started as handles go (give_back).
        request.server = server_key(scheme, host_text, parts.nPort);
        Server& server = servers_[request.server];
        if (server.busy >= sharing_.max_connections_per_server) {
            server.waiting.push_back(request.transfer);
            request.queued = true;
            return {};
        }
        ++server.busy;
    }
    HINTERNET connection = WinHttpConnect(session->handle, host.c_str(), parts.nPort, 0);
    if (!connection) {
        DWORD const failure = GetLastError();
        if (capped) give_back(request.server);
        return error(winhttp_error_text(failure, request.site));
    }
    HINTERNET handle = WinHttpOpenRequest(connection, L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
    DWORD const open_failure = GetLastError();
    // The request handle holds its connection handle open as long as it needs it.
    WinHttpCloseHandle(connection);
    if (!handle) {
        if (capped) give_back(request.server);
        return error(winhttp_error_text(open_failure, request.site));
    }

    auto step = std::make_unique<Step>();
    step->id = next_id_++;
    step->key = request.transfer;
    step->loop = weak_from_this();
    step->session = session;
    if (secure) step->trust = trust_;
    step->host = host;
    step->handle = handle;
    step->server = request.server;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(step.get());
    if (!WinHttpSetOption(handle, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context))) {
        DWORD const failure = GetLastError();
        WinHttpCloseHandle(handle);  // closes without a context: nothing of the step is told
        if (capped) give_back(request.server);
        return error(winhttp_error_text(failure, request.site));
    }
    // From here the step is freed, and its connection given back, when its
    // handle has closed and the strand has let go.
    step->holds_connection = capped;
    request.step = step.release();

    auto set_failed = [&](DWORD option, void* value, DWORD size) {
        return !WinHttpSetOption(handle, option, value, size);
    };
    DWORD disabled = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    bool failed = set_failed(WINHTTP_OPTION_DISABLE_FEATURE, &disabled, sizeof(disabled));
    if (!failed && secure && trust_) {
        // WinHTTP itself knows only the system's authorities: the bundle's
        // are checked in on_status, on every connection the handle sends on
        // and again on the one that carries the answer.
        DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
        failed = set_failed(WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
    }
    // The request's own headers: Accept always, Range when a part is asked for.
    std::wstring headers = L"Accept: */*";
    if (auto const& range = request.transfer->options().range)
        headers += L"\r\nRange: " + widen(range_header_value(*range));
    if (!failed)
        failed = !WinHttpSendRequest(handle, headers.c_str(), static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                                     context);
    if (failed) {
        DWORD const failure = GetLastError();
        close_step(request);
        return error(winhttp_error_text(failure, request.site));
    }
    return {};
}

void WinHttpTransferLoop::close_step(Request& request) noexcept {
    if (Step* step = std::exchange(request.step, nullptr)) {
        if (!step->closed.exchange(true)) WinHttpCloseHandle(step->handle);
        release(step);
    }
    if (!std::exchange(request.queued, false)) return;
    if (auto server = servers_.find(request.server); server != servers_.end()) {
        auto& waiting = server->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), request.transfer), waiting.end());
    }
}

void WinHttpTransferLoop::give_back(std::string const& key) noexcept {
    auto server = servers_.find(key);
    if (server == servers_.end()) return;  // the loop is going
    --server->second.busy;
    if (server->second.waiting.empty()) return;
    // Started from the strand's queue, not from here: a connection is also
    // given back in the middle of a step's own handling (a failed open).
    try {
        asio::post(strand(), [weak = weak_from_this(), key]() noexcept {
            if (auto loop = weak.lock()) loop->start_waiting(key);
        });
    } catch (...) {
        // Out of memory: the waiting requests' own limits end them.
    }
}

void WinHttpTransferLoop::start_waiting(std::string const& key) noexcept {
    auto server = servers_.find(key);
    if (server == servers_.end()) return;
    // Entries of servers_ are never removed while the loop lives, so
    // `server` stays valid through the steps opened here.
    auto& waiting = server->second.waiting;
    while (server->second.busy < sharing_.max_connections_per_server && !waiting.empty()) {
        Transfer const* next = waiting.front();
        waiting.pop_front();
        auto found = requests_.find(next);
        if (found == requests_.end()) continue;
        Request& request = *found->second;
        request.queued = false;
        try {
            if (auto opened = open_step(request); !opened) fail(request, opened.error_text());
        } catch (...) {
            fail(request, "out of memory");
        }
    }
}

void WinHttpTransferLoop::release(Step* step) noexcept {
    if (step->holders.fetch_sub(1) == 1) delete step;
}

void WinHttpTransferLoop::resume(Transfer& transfer) noexcept {
    auto found = requests_.find(&transfer);
    if (found == requests_.end()) return;
    Request& request = *found->second;
    if (!request.paused || !request.step) return;
    request.paused = false;
    if (deliver_held(request)) ask_for_data(request);
}

void WinHttpTransferLoop::discard(Transfer& transfer) noexcept {
    auto found = requests_.find(&transfer);
    if (found == requests_.end()) return;
    close_step(*found->second);
    found->second->deadline.cancel();
    requests_.erase(found);
}

void CALLBACK WinHttpTransferLoop::on_status(HINTERNET handle, DWORD_PTR context, DWORD status, void* info,
                                             DWORD length) noexcept {
    // Session and connection handles carry no context.
    auto* step = reinterpret_cast<Step*>(context);
    if (!step) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // WinHTTP calls back no more for this handle, and its connection is
        // closed or pooled: only now may a request waiting for it go, or a
        // system slow to close would see one connection too many.
        if (step->holds_connection) {
            try {
                if (auto loop = step->loop.lock())
                    asio::post(loop->strand(), [weak = step->loop, key = step->server]() noexcept {
                        if (auto loop = weak.lock()) loop->give_back(key);
                    });
            } catch (...) {
                // Out of memory: the waiting requests' own limits end them.
            }
        }
        release(step);
        return;
    }
    if (step->closed.load()) return;
    try {
        Event event{status, 0, 0, {}};
        switch (status) {
            case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
                // Comes before each send of the handle's request, the first
                // and any WinHTTP makes again by itself, on the connection
                // about to carry it (new, pooled or opened anew): its
                // certificate is known and nothing of the request has been
                // sent on it. Only a refusal is posted.
                if (!step->trust) return;
                event.certificate_problem = step->certificate_problem(handle);
                if (event.certificate_problem.empty()) return;
                break;
            case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
                // The connection that carried the answer is judged as well
                // before any of the answer reaches the transfer, in case it
                // is not the one a sending notification showed (the same
                // certificate costs a comparison).
                if (step->trust) event.certificate_problem = step->certificate_problem(handle);
                break;
            case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
                break;
            case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
                event.value = info ? *static_cast<DWORD const*>(info) : 0;
                break;
            case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
                event.value = length;
                break;
            case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
                event.error = info ? static_cast<WINHTTP_ASYNC_RESULT const*>(info)->dwError : ERROR_GEN_FAILURE;
                break;
            default:
                return;
        }
        bool const refused = !event.certificate_problem.empty();
        if (auto loop = step->loop.lock())
            asio::post(loop->strand(),
                       [weak = step->loop, key = step->key, id = step->id, event = std::move(event)]() noexcept {
                           if (auto loop = weak.lock()) loop->on_event(key, id, event);
                       });
        // A refused certificate closes the handle at once: closed in the
        // sending notification, the request is not sent (on Windows; Wine
        // sends it all the same, docs/windows.md), and nothing more of the
        // handle is posted.
        if (refused && !step->closed.exchange(true)) WinHttpCloseHandle(handle);
    } catch (...) {
        // Out of memory: the transfer's own limits end it.
    }
}

void WinHttpTransferLoop::on_event(Transfer const* key, uint64_t step_id, Event const& event) noexcept {
    auto found = requests_.find(key);
    if (found == requests_.end()) return;
    Request& request = *found->second;
    if (!request.step || request.step->id != step_id) return;  // a step already closed
    if (!event.certificate_problem.empty()) {
        fail(request, event.certificate_problem);
        return;
    }
    HINTERNET handle = request.step->handle;
    switch (event.status) {
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
            if (!WinHttpReceiveResponse(handle, nullptr)) fail_with_code(request, GetLastError());
            return;
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            try {
                on_head(request);
            } catch (...) {
                fail(request, "out of memory");
            }
            return;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            if (event.value == 0) {
                end_body(request);
            } else if (!WinHttpReadData(handle, request.step->buffer.get(), std::min(event.value, kReceiveBufferBytes),
                                        nullptr)) {
                fail_with_code(request, GetLastError());
            }
            return;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            if (event.value == 0) {
                end_body(request);
                return;
            }
            request.held = event.value;
            request.site.received += event.value;
            if (deliver_held(request)) ask_for_data(request);
            return;
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            request.secure_failure = event.value;
            return;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            if (event.error == ERROR_WINHTTP_OPERATION_CANCELLED) return;
            fail_with_code(request, event.error == ERROR_WINHTTP_SECURE_FAILURE
                                        ? secure_failure_code(request.secure_failure)
                                        : event.error);
            return;
        default:
            return;
    }
}

void WinHttpTransferLoop::on_head(Request& request) {
    HINTERNET handle = request.step->handle;
    DWORD status = 0;
    DWORD size = sizeof(status);
    if (!WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        fail_with_code(request, GetLastError());
        return;
    }
    auto const coding = query_header(handle, WINHTTP_QUERY_TRANSFER_ENCODING);
    if (coding) {
        if (std::string_view const unrequested = unrequested_transfer_coding(*coding); !unrequested.empty()) {
            std::string text = "Unrequested transfer coding: " + std::string(unrequested);
            request.transfer->refuse(text);
            fail(request, std::move(text));
            return;
        }
    }
    auto const location =
        status >= 300 && status < 400 && status != 304 ? query_header(handle, WINHTTP_QUERY_LOCATION) : std::nullopt;
    if (location) {
        if (request.redirects == kMaxRedirects) {
            fail(request, "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed");
            return;
        }
        std::string next = resolve_location(request.url, *location);
        std::string const scheme = url_scheme(next);
        // From an https address only to https: the bytes would otherwise come
        // from an unauthenticated connection.
        if (request.started_secure && scheme == "http") {
            fail(request, "Protocol \"http\" not supported for a redirect from https");
            return;
        }
        // The redirect's body is not read: closing the handle drops its
        // connection, so no unread bytes of it meet the next request.
        close_step(request);
        request.url = std::move(next);
        ++request.redirects;
        if (auto opened = open_step(request); !opened) fail(request, opened.error_text());
        return;
    }
    request.site.head_arrived = true;
    request.site.content_length = parse_length(query_header(handle, WINHTTP_QUERY_CONTENT_LENGTH));
    if (coding) request.site.content_length.reset();  // chunked framing wins
    if (auto part = query_header(handle, WINHTTP_QUERY_CONTENT_RANGE)) request.transfer->take_content_range(*part);
    request.transfer->take_head(static_cast<long>(status), request.site.content_length);
    ask_for_data(request);
}

void WinHttpTransferLoop::ask_for_data(Request& request) noexcept {
    // Asked before every read: a read of a whole buffer waits, on some
    // systems, until the buffer is full or the body ends.
    if (request.step && !request.paused && !WinHttpQueryDataAvailable(request.step->handle, nullptr))
        fail_with_code(request, GetLastError());
}

bool WinHttpTransferLoop::deliver_held(Request& request) noexcept {
    std::string_view const bytes(request.step->buffer.get(), request.held);
    switch (request.transfer->take_body(bytes)) {
        case Transfer::Intake::Held:
            request.held = 0;
            return true;
        case Transfer::Intake::Pause:
            request.paused = true;  // the bytes stay in the buffer until `resume`
            return false;
        case Transfer::Intake::Cut:
            // The transfer has ended itself; the rest of the body is not read
            // and its connection is dropped with the handle.
            request.held = 0;
            close_step(request);
            return false;
        case Transfer::Intake::Refused:
            break;
    }
    request.held = 0;
    fail(request, "Failed writing received data to disk/application");
    return false;
}

void WinHttpTransferLoop::end_body(Request& request) noexcept {
    if (request.site.content_length && *request.site.content_length > request.site.received) {
        fail(request, truncated_body_text(request.site));
        return;
    }
    // A body read to its end leaves its connection to the session's next request.
    close_step(request);
    request.deadline.cancel();
    if (!request.transfer->head_arrived()) request.transfer->take_head(0, std::nullopt);
    request.transfer->finish(Result<void>());
}

void WinHttpTransferLoop::fail(Request& request, std::string text) noexcept {
    close_step(request);
    request.deadline.cancel();
    request.transfer->finish(error(std::move(text)));
}

void WinHttpTransferLoop::fail_with_code(Request& request, DWORD code) noexcept {
    try {
        fail(request, winhttp_error_text(code, request.site));
    } catch (...) {
        fail(request, "out of memory");
    }
}

void WinHttpTransferLoop::on_deadline(Transfer const* key, uint64_t serial) noexcept {
    auto found = requests_.find(key);
    if (found == requests_.end() || found->second->serial != serial) return;
    Request& request = *found->second;
    if (request.transfer->finished()) return;
    auto const elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request.started_at).count();
    try {
        fail(request, "Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
                          std::to_string(request.site.received) + " bytes received");
    } catch (...) {
        fail(request, "out of memory");
    }
}

}  // namespace ql::detail
