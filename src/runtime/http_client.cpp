// The HTTP client callers use. Each client owns one transfer loop on a strand
// of its own (detail/transfer_loop.h): everything that touches the HTTP stack
// or a transfer runs there, and callers hop onto it with co_spawn and come
// back with plain values. Responses share the loop with their client.
#include "runtime/http_client.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <fstream>
#include <utility>

#include "platform/platform.h"
#include "runtime/detail/transfer.h"
#include "runtime/detail/transfer_loop.h"
#include "runtime/runtime.h"
#include "settings/settings.h"

namespace ql {
namespace {

using detail::Strand;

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

}  // namespace

// What a client and its responses share: the loop, and the storage of a
// finished stream's receive buffer, taken up by the next stream. A response
// that outlives its client keeps it alive.
struct ClientCore {
    std::shared_ptr<detail::TransferLoop> loop;
    RequestLimits limits;
    std::string spare_storage;

    Strand const& strand() const { return loop->strand(); }

    // Frees the transfer's hold on the stack and its storage. On the strand.
    void discard(detail::Transfer& transfer) noexcept {
        loop->discard(transfer);
        transfer.release_storage();
    }

    // Starts a GET; the transfer runs from then on, under the client's limits. On the strand.
    Result<std::shared_ptr<detail::Transfer>> start(std::string url, SendOptions send_options) {
        detail::TransferOptions options{.url = std::move(url),
                                        .time_limit = limits.total,
                                        .head_limit = limits.first_byte,
                                        .stall_limit = limits.stall,
                                        .cancel_flag = limits.cancel_flag,
                                        .keep_at_most = send_options.keep_at_most,
                                        .range = send_options.range};
        auto transfer = std::make_shared<detail::Transfer>(*loop, std::move(options), spare_storage);
        QL_CHECK(loop->start(*transfer));
        return transfer;
    }

    // Waits for the final response's head of a started transfer, which is
    // freed when none comes. On the strand.
    asio::awaitable<Result<std::shared_ptr<detail::Transfer>>> head(std::shared_ptr<ClientCore> self,
                                                                    std::shared_ptr<detail::Transfer> transfer) {
        if (auto head = co_await transfer->head(); !head) {
            self->discard(*transfer);
            co_return std::move(head).take_error();
        }
        co_return transfer;
    }
};

// A request on its way: the transfer (or why it could not start) until its
// response takes it.
struct HttpRequest::Pending {
    std::shared_ptr<ClientCore> core;
    Result<std::shared_ptr<detail::Transfer>> started = error("no request");

    ~Pending() {
        // Taken by its response, or abandoned here, on the client's strand.
        if (started && *started)
            asio::post(core->strand(), [core = core, state = std::move(*started)] { core->discard(*state); });
    }
};

struct HttpResponse::Transfer {
    std::shared_ptr<ClientCore> core;
    std::shared_ptr<detail::Transfer> state;
    // Final once the head is in; copied so that reading them needs no hop.
    long status = 0;
    std::optional<uint64_t> content_length;
    std::optional<ContentRange> content_range;

    ~Transfer() {
        // The transfer is only touched on the client's strand.
        asio::post(core->strand(), [core = core, state = std::move(state)] { core->discard(*state); });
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

std::optional<ContentRange> HttpResponse::content_range() const {
    return transfer_->content_range;
}

asio::awaitable<Result<std::string>> HttpResponse::read_all(uint64_t max_bytes) {
    auto state = transfer_->state;
    co_return co_await on_strand(transfer_->core->strand(), state->read_all(max_bytes));
}

asio::awaitable<Result<std::optional<std::string>>> HttpResponse::next_chunk() {
    auto state = transfer_->state;
    co_return co_await on_strand(transfer_->core->strand(), state->next_chunk());
}

asio::awaitable<Result<void>> HttpResponse::next_chunks(BodyChunks& chunks) {
    auto state = transfer_->state;
    co_return co_await on_strand(transfer_->core->strand(), state->next_chunks(chunks));
}

struct HttpClient::State {
    std::shared_ptr<ClientCore> core;
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::~HttpClient() = default;

Result<std::unique_ptr<HttpClient>> HttpClient::build(Runtime& runtime, Settings const& settings,
                                                      std::chrono::seconds timeout) {
    return build(runtime, settings, RequestLimits{.total = timeout});
}

Result<std::unique_ptr<HttpClient>> HttpClient::build(Runtime& runtime, Settings const& settings, RequestLimits limits,
                                                      HttpClientOptions options) {
    if (!settings.ca_file.empty() && !std::ifstream(settings.ca_file))
        return error("Failed to create HTTP client: cannot read the CA bundle " + settings.ca_file);
    // Only the given bundle is trusted: the configured one, or the public web roots.
    std::string ca_file = settings.ca_file.empty() ? platform::public_roots_file() : settings.ca_file;
    detail::ConnectionSharing const sharing{options.allow_http2, options.max_connections_per_server};
    QL_TRY(auto loop, detail::open_transfer_loop(asio::make_strand(runtime.executor()), std::move(ca_file), sharing)
                          .prefixed("Failed to create HTTP client: "));
    auto core = std::make_shared<ClientCore>(ClientCore{std::move(loop), limits, {}});
    return std::make_unique<HttpClient>(std::make_unique<State>(State{std::move(core)}));
}

asio::any_io_executor HttpClient::executor() const {
    return state_->core->strand();
}

asio::awaitable<Result<HttpResponse>> HttpClient::get(std::string url) {
    HttpRequest request = co_await send(std::move(url));
    co_return co_await std::move(request).response();
}

asio::awaitable<HttpRequest> HttpClient::send(std::string url, SendOptions options) {
    auto pending = std::make_unique<HttpRequest::Pending>();
    pending->core = state_->core;
    auto start = [](std::shared_ptr<ClientCore> core, std::string url,
                    SendOptions options) -> asio::awaitable<Result<std::shared_ptr<detail::Transfer>>> {
        co_return core->start(std::move(url), options);
    };
    pending->started = co_await on_strand(pending->core->strand(), start(pending->core, std::move(url), options));
    co_return HttpRequest(std::move(pending));
}

HttpRequest::HttpRequest(std::unique_ptr<Pending> pending) : pending_(std::move(pending)) {}
HttpRequest::HttpRequest(HttpRequest&&) noexcept = default;
HttpRequest& HttpRequest::operator=(HttpRequest&&) noexcept = default;
HttpRequest::~HttpRequest() = default;

asio::awaitable<Result<HttpResponse>> HttpRequest::response() && {
    std::unique_ptr<Pending> pending = std::move(pending_);
    auto core = pending->core;
    if (!pending->started) co_return std::move(pending->started).take_error();
    // The transfer is the caller's from here: a head that does not come frees it.
    std::shared_ptr<detail::Transfer> started = std::move(*pending->started);
    QL_CO_TRY(auto state, co_await on_strand(core->strand(), core->head(core, std::move(started))));
    auto transfer = std::make_unique<HttpResponse::Transfer>();
    transfer->core = core;
    transfer->status = state->status();
    transfer->content_length = state->content_length();
    if (state->content_range()) transfer->content_range = parse_content_range(*state->content_range());
    transfer->state = std::move(state);
    co_return HttpResponse(std::move(transfer));
}

}  // namespace ql
