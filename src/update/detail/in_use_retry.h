// Waiting out another program's hold on a file. The download run's file
// steps (creating a temporary, renaming it into place, setting the running
// launcher aside, the check before the first request) are tried again while
// the system refuses them because another program holds the file: a virus
// scanner opens every new file for a moment, a player closes the game. The
// waits sleep on the runtime's timer, never holding a thread, and end at
// once on a cancel.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <utility>

#include "base/event_sink.h"
#include "base/result.h"
#include "platform/platform.h"
#include "runtime/runtime.h"

namespace ql::detail {

// How a step tried again while its file was held came to an end.
enum class StepEnd {
    Done,        // it succeeded
    Failed,      // it was refused for another reason than a hold
    StillInUse,  // the file was still held when the time for waiting ran out
    Cancelled,   // a cancel was raised while it waited
};

template <typename T>
struct Retried {
    StepEnd end;
    Result<T> result;  // the last attempt's; its error text unless Done
};

// The time one run may spend waiting for held files, counted from the first
// refusal: about 10 s in all, the waits growing from 50 ms to 1 s. The
// check before the first request shares one such budget among all files.
class InUseWait {
public:
    InUseWait();

    // Waits before the next attempt, looking at the cancel flag at least
    // every 20 ms. Done when the next attempt may go; StillInUse when the
    // budget is spent; Cancelled when a cancel was raised.
    asio::awaitable<StepEnd> pause(Runtime& runtime, DownloadCancelFlag const& cancel_flag);

private:
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::duration next_wait_;
};

// Tells the test observer (if any) that the run met `path` held.
void report_hold(std::filesystem::path const& path);

// Runs `attempt` (Result<T>(platform::RefusalCause*)) on the blocking pool
// until it succeeds, is refused for another reason than a hold, the budget
// runs out or a cancel is raised. `path` names the held file to the test
// observer.
template <typename T, typename Attempt>
asio::awaitable<Retried<T>> retry_while_in_use(Runtime& runtime, DownloadCancelFlag const& cancel_flag,
                                               std::filesystem::path const& path, Attempt attempt) {
    InUseWait wait;
    for (;;) {
        platform::RefusalCause cause = platform::RefusalCause::Other;
        auto ran = co_await runtime.run_blocking([&] { return attempt(&cause); });
        // A job that could not run at all is no hold.
        if (!ran) co_return Retried<T>{StepEnd::Failed, std::move(ran).take_error()};
        Result<T> outcome = std::move(ran).value();
        if (outcome) co_return Retried<T>{StepEnd::Done, std::move(outcome)};
        if (cause != platform::RefusalCause::InUse) co_return Retried<T>{StepEnd::Failed, std::move(outcome)};
        report_hold(path);
        StepEnd const waited = co_await wait.pause(runtime, cancel_flag);
        if (waited != StepEnd::Done) co_return Retried<T>{waited, std::move(outcome)};
    }
}

// Tests: the whole time for waiting (10 s by default); runs started
// afterwards use the new length.
void set_in_use_budget_for_tests(std::chrono::milliseconds budget);
// Tests: called on the run's thread each time the run meets a held file,
// before it waits; an empty function removes it.
void set_hold_observer_for_tests(std::function<void(std::filesystem::path const&)> observer);

}  // namespace ql::detail
