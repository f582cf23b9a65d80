// One request's state: the head, the body held for the caller, and the waits
// of the coroutine that takes it.
#include "runtime/detail/transfer.h"

#include <algorithm>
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
    : loop_(loop),
      options_(std::move(options)),
      started_at_(Clock::now()),
      last_body_at_(started_at_),
      spare_storage_(&spare_storage),
      waker_(loop.strand()) {}

void Transfer::take_head(long status, std::optional<uint64_t> content_length) noexcept {
    head_arrived_ = true;
    last_body_at_ = Clock::now();
    status_ = status;
    content_length_ = content_length;
    wake();
}

void Transfer::take_content_range(std::string_view value) noexcept {
    constexpr size_t kLongestKept = 128;
    if (value.size() > kLongestKept) return;
    try {
        content_range_ = std::string(value);
    } catch (...) {
        // Out of memory: the answer then reads as one without the header,
        // which the caller does not use.
    }
}

Transfer::Intake Transfer::take_body(std::string_view bytes) noexcept {
    if (cut_) return Intake::Refused;  // the stack has been told to stop
    last_body_at_ = Clock::now();
    bool const streaming = mode_ == Mode::Stream;
    // A body kept whole up to a bound takes its bytes up to it and no more;
    // the rest is never held, so a server sending more than it should costs
    // one bounded buffer.
    bool cutting = false;
    if (options_.keep_at_most) {
        uint64_t const room = *options_.keep_at_most - std::min(*options_.keep_at_most, body_taken_);
        if (bytes.size() > room) {
            bytes = bytes.substr(0, static_cast<size_t>(room));
            cutting = true;
        }
    }
    if (cutting && bytes.empty()) return cut_here(0);
    if (!streaming && bytes.size() > whole_limit_ - std::min<uint64_t>(whole_limit_, pending_.size())) {
        try {
            refuse("Response body larger than " + std::to_string(whole_limit_) + " bytes");
        } catch (...) {
            // Out of memory: the stack's write error is the text then.
        }
        return Intake::Refused;
    }
    if (streaming && !options_.keep_at_most && !pending_.empty() &&
        pending_.size() + bytes.size() > kStreamBufferBytes) {
        paused_ = true;
        return Intake::Pause;
    }
    bool const first = pending_.empty();
    try {
        if (streaming) {
            if (first) {
                first_pending_at_ = Clock::now();
                uint64_t const room = options_.keep_at_most.value_or(kStreamBufferBytes);
                if (pending_.capacity() < std::min<uint64_t>(room, kStreamBufferBytes)) {
                    if (spare_storage_) pending_.swap(*spare_storage_);
                    // A small body announced as such gets no more room than
                    // it needs: many may wait at once, received ahead.
                    pending_.reserve(std::min<uint64_t>(room, content_length_.value_or(room)));
                }
            }
            pending_sizes_.push_back(bytes.size());
        }
        pending_.append(bytes);
    } catch (...) {
        return Intake::Refused;
    }
    body_taken_ += bytes.size();
    if (cutting) return cut_here(bytes.size());
    // The first chunk wakes a batch waiter too, so that it starts its linger.
    if ((streaming && first) || pending_.size() >= wake_at_bytes_) wake();
    return Intake::Held;
}

Transfer::Intake Transfer::cut_here(size_t kept) noexcept {
    // The body ends here for the caller; the stack's write error that
    // follows is no failure of this transfer.
    cut_ = true;
    kept_ = kept;
    finish(Result<void>());
    return Intake::Cut;
}

void Transfer::refuse(std::string reason) noexcept {
    if (!refusal_) refusal_ = std::move(reason);
}

void Transfer::finish(Result<void> outcome) noexcept {
    if (finished_) return;  // abandoned before the stack noticed
    finished_ = true;
    if (refusal_)
        failure_ = std::move(refusal_);
    else if (!outcome)
        failure_ = std::move(outcome).take_error().text;
    wake();
}

void Transfer::abandon(std::string reason) noexcept {
    loop_.discard(*this);
    refuse(std::move(reason));
    finish(Result<void>());
}

Clock::time_point Transfer::head_deadline(Clock::time_point asked_at) const {
    // A request sent ahead may wait unasked for a while, queued for a
    // connection or behind the answers before it on a shared one: its head
    // is owed only from when the caller starts waiting for it.
    return std::max(started_at_, asked_at) + options_.head_limit;
}

Clock::time_point Transfer::wait_bound(Clock::time_point asked_at, Clock::time_point until) const {
    auto const now = Clock::now();
    if (options_.cancel_flag) until = std::min(until, now + kCancelPollInterval);
    if (!head_arrived_ && options_.head_limit.count() > 0) until = std::min(until, head_deadline(asked_at));
    if (head_arrived_ && options_.stall_limit.count() > 0)
        until = std::min(until, std::max(asked_at, last_body_at_) + options_.stall_limit);
    return until;
}

bool Transfer::abandon_if_over_limits(Clock::time_point asked_at) noexcept {
    if (finished_) return false;
    if (options_.cancel_flag && options_.cancel_flag->load()) {
        abandon("Request cancelled");
        return true;
    }
    auto const now = Clock::now();
    try {
        if (!head_arrived_ && options_.head_limit.count() > 0 && now >= head_deadline(asked_at)) {
            abandon("Operation timed out: no response after " + std::to_string(options_.head_limit.count()) +
                    " milliseconds");
            return true;
        }
        if (head_arrived_ && options_.stall_limit.count() > 0 &&
            now >= std::max(asked_at, last_body_at_) + options_.stall_limit) {
            abandon("Operation timed out: no data received for " + std::to_string(options_.stall_limit.count()) +
                    " milliseconds");
            return true;
        }
    } catch (...) {
        abandon("out of memory");
        return true;
    }
    return false;
}

asio::awaitable<Result<void>> Transfer::head() {
    Clock::time_point const asked_at = Clock::now();
    while (!head_arrived_ && !finished_) {
        co_await wait(wait_bound(asked_at, Clock::time_point::max()));
        abandon_if_over_limits(asked_at);
    }
    if (!head_arrived_) co_return error(error_text());
    co_return Result<void>();
}

asio::awaitable<Result<std::optional<std::string>>> Transfer::next_chunk() {
    mode_ = Mode::Stream;
    wake_at_bytes_ = 1;
    Clock::time_point const asked_at = Clock::now();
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
        co_await wait(wait_bound(asked_at, Clock::time_point::max()));
        abandon_if_over_limits(asked_at);
    }
}

asio::awaitable<Result<void>> Transfer::next_chunks(BodyChunks& chunks) {
    mode_ = Mode::Stream;
    wake_at_bytes_ = kBatchBytes;
    Clock::time_point const asked_at = Clock::now();
    for (;;) {
        if (finished_ || paused_ || pending_.size() >= kBatchBytes) break;
        if (pending_.empty()) {
            co_await wait(wait_bound(asked_at, Clock::time_point::max()));
            if (pending_.empty()) abandon_if_over_limits(asked_at);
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

asio::awaitable<Result<std::string>> Transfer::read_all(uint64_t max_bytes) {
    mode_ = Mode::Whole;
    wake_at_bytes_ = SIZE_MAX;  // only the end of the body matters
    whole_limit_ = max_bytes;
    pending_sizes_.clear();
    // What streamed in before the caller asked counts as well.
    if (pending_.size() > whole_limit_) abandon("Response body larger than " + std::to_string(whole_limit_) + " bytes");
    resume();
    Clock::time_point const asked_at = Clock::now();
    while (!finished_) {
        co_await wait(wait_bound(asked_at, Clock::time_point::max()));
        abandon_if_over_limits(asked_at);
    }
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
