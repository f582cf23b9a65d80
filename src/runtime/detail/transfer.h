// One request's state, apart from the HTTP stack that carries it: its options,
// the final response's head, the body held until the caller takes it, and how
// it ended. The transfer loop fills it in; the response (http_client.cpp)
// waits on it and takes the body. Touched only on the client's strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "base/result.h"
#include "runtime/byte_range.h"

namespace ql {
struct BodyChunks;
}

namespace ql::detail {

using Strand = asio::strand<asio::any_io_executor>;
using Clock = asio::steady_timer::clock_type;

class TransferLoop;

// A streamed body is held until the caller takes it, up to this many bytes;
// past that the transfer pauses until the caller asks again.
constexpr size_t kStreamBufferBytes = 512 * 1024;

// Zero limits mean no bound.
struct TransferOptions {
    std::string url;
    // From connecting to the last body byte, redirects and starts over included.
    std::chrono::milliseconds time_limit{0};
    // From the start, or from when the caller starts waiting for the head if
    // that is later, to the final head (the stack's own wait, whatever it is).
    std::chrono::milliseconds head_limit{0};
    // The longest a caller asking for body bytes waits without one arriving.
    std::chrono::milliseconds stall_limit{0};
    // Raised: every wait of the caller ends at once with "Request cancelled".
    DownloadCancelFlag const* cancel_flag = nullptr;
    // When given, the body is held whole up to this many bytes, never
    // paused, and no more is taken: past it the transfer is stopped and its
    // body ends after these bytes, as if the server had ended it there.
    std::optional<uint64_t> keep_at_most;
    // When given, only these bytes of the body are asked for (a Range
    // header); whether the answer holds them is the caller's to judge.
    std::optional<ByteRange> range;
};

// How often a wait looks at the cancel flag, which nobody signals: short
// enough that a cancel ends a silent wait well within a tenth of a second.
constexpr std::chrono::milliseconds kCancelPollInterval{20};

class Transfer {
public:
    // `spare_storage` is the client's: a finished stream leaves its receive
    // buffer there and the next stream receives into it, so a run of many
    // files allocates body storage once. It outlives the transfer.
    Transfer(TransferLoop& loop, TransferOptions options, std::string& spare_storage);
    Transfer(Transfer const&) = delete;
    Transfer& operator=(Transfer const&) = delete;

    TransferOptions const& options() const { return options_; }

    // The loop's side: what the stack's callbacks report. A response that the
    // stack answers itself (an interim 1xx, a redirect it follows) is not the
    // final one and is never reported.
    bool head_arrived() const { return head_arrived_; }
    void take_head(long status, std::optional<uint64_t> content_length) noexcept;
    // The final response's Content-Range value, when it has one; reported
    // before take_head. A longer value than any real one is dropped.
    void take_content_range(std::string_view value) noexcept;
    void forget_content_range() noexcept { content_range_.reset(); }
    enum class Intake {
        Held,     // the bytes are kept
        Pause,    // the stream buffer is full: hold the bytes back and pause until `resume`
        Refused,  // out of memory: the stack ends the transfer with a write error
        Cut,      // the first `kept()` bytes are held and the body ends there: the stack stops the transfer
    };
    Intake take_body(std::string_view bytes) noexcept;
    // Of the bytes of a `Cut`, how many were held.
    size_t kept() const { return kept_; }
    // Records why the loop refuses the response (an unrequested coding): the
    // transfer then ends with this text, whatever the stack reports.
    void refuse(std::string reason) noexcept;
    // The end of the transfer: success, or the stack's error text (or the
    // refusal's, when there was one).
    void finish(Result<void> outcome) noexcept;
    bool finished() const { return finished_; }

    // The response's side.
    long status() const { return status_; }
    std::optional<uint64_t> content_length() const { return content_length_; }
    std::optional<std::string> const& content_range() const { return content_range_; }
    // Waits for the final head; the stack's error text when the transfer
    // ended without one.
    asio::awaitable<Result<void>> head();
    asio::awaitable<Result<std::optional<std::string>>> next_chunk();
    asio::awaitable<Result<void>> next_chunks(BodyChunks& chunks);
    asio::awaitable<Result<std::string>> read_all(uint64_t max_bytes);
    // Leaves the receive buffer to the client's next stream; the transfer
    // takes no more body afterwards.
    void release_storage() noexcept;

private:
    // Ends the body after `kept` bytes of the chunk being taken.
    Intake cut_here(size_t kept) noexcept;
    void wake() noexcept;
    // Returns when woken, or at `until` (the waiter re-checks its condition).
    asio::awaitable<void> wait(Clock::time_point until = Clock::time_point::max());
    // When a head not yet arrived is given up on, for a caller that began
    // waiting for it at `asked_at`.
    Clock::time_point head_deadline(Clock::time_point asked_at) const;
    // The latest moment a wait begun at `asked_at` may last before a limit
    // (head deadline, stall, cancel poll) must be looked at again.
    Clock::time_point wait_bound(Clock::time_point asked_at, Clock::time_point until) const;
    // Ends the transfer when the cancel flag is raised or the head deadline
    // or the stall limit (counted from `asked_at` or the last body byte,
    // whichever is later) has passed. True when it did.
    bool abandon_if_over_limits(Clock::time_point asked_at) noexcept;
    // Aborts the transfer in the stack and ends it with `reason`.
    void abandon(std::string reason) noexcept;
    // Lets a transfer paused on a full buffer go on.
    void resume() noexcept;
    std::string const& error_text() const { return failure_.value(); }

    TransferLoop& loop_;
    TransferOptions options_;

    Clock::time_point started_at_;
    Clock::time_point last_body_at_;  // the last body byte's arrival (or the head's)
    bool head_arrived_ = false;
    long status_ = 0;
    std::optional<uint64_t> content_length_;
    std::optional<std::string> content_range_;

    // Streaming keeps the chunks not yet taken, back to back with their
    // lengths, and pauses the transfer when the next chunk would overflow the
    // stream buffer; reading whole keeps everything.
    enum class Mode { Stream, Whole } mode_ = Mode::Stream;
    std::string pending_;
    std::vector<size_t> pending_sizes_;   // streaming only
    Clock::time_point first_pending_at_;  // when the oldest chunk not yet taken arrived
    size_t wake_at_bytes_ = 1;            // pending bytes worth waking the waiter for
    uint64_t whole_limit_ = UINT64_MAX;   // reading whole: the most the body may hold
    bool paused_ = false;
    uint64_t body_taken_ = 0;  // body bytes held since the start, taken by the caller or not
    size_t kept_ = 0;          // of the last `Cut`
    bool cut_ = false;
    std::string* spare_storage_;

    bool finished_ = false;
    std::optional<std::string> failure_;
    std::optional<std::string> refusal_;

    // Wakes the coroutine waiting on this transfer (an expired wait is a
    // wake-up too).
    asio::steady_timer waker_;
    bool waiting_ = false;
};

}  // namespace ql::detail
