// One request's state: the head, the body held for the caller, and the waits
// of the coroutine that takes it.
#include "runtime/detail/transfer.h"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <utility>

#include "runtime/detail/transfer_loop.h"
#include "runtime/http_client.h"

namespace ql::detail {
namespace {

// `next_chunks` hands over a batch once this much has gathered (or the body
// ended, or the linger passed): on a fast connection each hand-over between
// threads then carries many chunks instead of one.
constexpr size_t kBatchBytes = 256 * 1024;
static_assert(kBatchBytes <= kStreamBufferBytes, "a batch must fit before the transfer pauses");
// How long the first chunk of a batch may wait for more: short enough that a
// slow body still reaches the caller (its cancel checks, its progress) at once.
constexpr std::chrono::milliseconds kBatchLinger{10};

}  // namespace

Transfer::Transfer(TransferLoop& loop, TransferOptions options, std::string& spare_storage)
    : loop_(loop), options_(std::move(options)), spare_storage_(&spare_storage), waker_(loop.strand()) {}

void Transfer::take_head(long status, std::optional<uint64_t> content_length) noexcept {
    head_arrived_ = true;
    status_ = status;
    content_length_ = content_length;
    wake();
}

Transfer::Intake Transfer::take_body(std::string_view bytes) noexcept {
    bool const streaming = mode_ == Mode::Stream;
    if (streaming && !pending_.empty() && pending_.size() + bytes.size() > kStreamBufferBytes) {
        paused_ = true;
        return Intake::Pause;
    }
    bool const first = pending_.empty();
    try {
        if (streaming) {
            if (first) {
                first_pending_at_ = Clock::now();
                if (pending_.capacity() < kStreamBufferBytes) {
                    if (spare_storage_) pending_.swap(*spare_storage_);
                    // A small body announced as such gets no more room than
                    // it needs: many may wait at once, received ahead.
                    pending_.reserve(
                        std::min<uint64_t>(kStreamBufferBytes, content_length_.value_or(kStreamBufferBytes)));
                }
            }
            pending_sizes_.push_back(bytes.size());
        }
        pending_.append(bytes);
    } catch (...) {
        return Intake::Refused;
    }
    // The first chunk wakes a batch waiter too, so that it starts its linger.
    if ((streaming && first) || pending_.size() >= wake_at_bytes_) wake();
    return Intake::Held;
}

void Transfer::finish(Result<void> outcome) noexcept {
    finished_ = true;
    if (!outcome) failure_ = std::move(outcome).take_error().text;
    wake();
}

asio::awaitable<Result<void>> Transfer::head() {
    while (!head_arrived_ && !finished_) co_await wait();
    if (!head_arrived_) co_return error(error_text());
    co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::string>>> Transfer::next_chunk() {
    mode_ = Mode::Stream;
    wake_at_bytes_ = 1;
    for (;;) {
        if (!pending_sizes_.empty()) {
            size_t size = pending_sizes_.front();
            std::string chunk = pending_.substr(0, size);
            pending_.erase(0, size);
            pending_sizes_.erase(pending_sizes_.begin());
            resume();
            co_return std::optional<std::string>(std::move(chunk));
        }
        if (finished_) {
            if (failure_) co_return error(error_text());
            co_return std::optional<std::string>();
        }
        resume();
        co_await wait();
    }
}

asio::awaitable<Result<void>> Transfer::next_chunks(BodyChunks& chunks) {
    mode_ = Mode::Stream;
    wake_at_bytes_ = kBatchBytes;
    for (;;) {
        if (finished_ || paused_ || pending_.size() >= kBatchBytes) break;
        if (pending_.empty()) {
            co_await wait();
            continue;
        }
        // A chunk waits for company only briefly.
        Clock::time_point linger_end = first_pending_at_ + kBatchLinger;
        if (Clock::now() >= linger_end) break;
        co_await wait(linger_end);
    }

    // The caller's emptied storage becomes the receive buffer: a stream
    // alternates between two buffers instead of allocating per batch.
    chunks.bytes.clear();
    chunks.sizes.clear();
    std::swap(chunks.bytes, pending_);
    std::swap(chunks.sizes, pending_sizes_);
    chunks.body_ended = finished_ && !failure_;
    if (chunks.sizes.empty() && finished_ && failure_) co_return error(error_text());
    resume();
    co_return Result<void>();
}

asio::awaitable<Result<std::string>> Transfer::read_all() {
    mode_ = Mode::Whole;
    wake_at_bytes_ = SIZE_MAX;  // only the end of the body matters
    pending_sizes_.clear();
    resume();
    while (!finished_) co_await wait();
    if (failure_) co_return error(error_text());
    std::string body = std::move(pending_);
    pending_.clear();
    co_return body;
}

void Transfer::release_storage() noexcept {
    if (spare_storage_ && pending_.capacity() > spare_storage_->capacity()) {
        *spare_storage_ = std::move(pending_);
        spare_storage_->clear();
    }
    spare_storage_ = nullptr;
}

void Transfer::resume() noexcept {
    if (!paused_ || finished_) return;
    paused_ = false;
    loop_.resume(*this);
}

void Transfer::wake() noexcept {
    if (!waiting_) return;
    waiting_ = false;
    try {
        waker_.cancel();
    } catch (...) {
        // Cancelling a timer fails only on a broken event loop; the waiter then ends with the deadline.
    }
}

asio::awaitable<void> Transfer::wait(Clock::time_point until) {
    waker_.expires_at(until);
    waiting_ = true;
    asio::error_code ignored;
    co_await waker_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    waiting_ = false;
}

}  // namespace ql::detail
