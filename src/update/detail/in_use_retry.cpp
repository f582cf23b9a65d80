#include "update/detail/in_use_retry.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace ql::detail {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kDefaultBudget{10};
constexpr std::chrono::milliseconds kFirstWait{50};
constexpr std::chrono::milliseconds kLongestWait{1000};
// As often as the HTTP client looks at the flag while it waits on a server.
constexpr std::chrono::milliseconds kCancelPollInterval{20};

std::atomic<int64_t> budget_ms{std::chrono::milliseconds(kDefaultBudget).count()};

std::mutex observer_mutex;  // guards observer
std::function<void(std::filesystem::path const&)> observer;

}  // namespace

InUseWait::InUseWait()
    : deadline_(Clock::now() + std::chrono::milliseconds(budget_ms.load())), next_wait_(kFirstWait) {}

asio::awaitable<StepEnd> InUseWait::pause(Runtime& runtime, DownloadCancelFlag const& cancel_flag) {
    Clock::time_point const now = Clock::now();
    if (now >= deadline_) co_return StepEnd::StillInUse;
    // The last wait ends at the deadline, so the last attempt comes when the
    // budget is spent.
    Clock::time_point const until = std::min(now + next_wait_, deadline_);
    next_wait_ = std::min<Clock::duration>(next_wait_ * 2, kLongestWait);
    for (Clock::time_point at = now; at < until; at = Clock::now()) {
        if (cancel_flag.load()) co_return StepEnd::Cancelled;
        co_await runtime.sleep_for(std::min<Clock::duration>(until - at, kCancelPollInterval));
    }
    if (cancel_flag.load()) co_return StepEnd::Cancelled;
    co_return StepEnd::Done;
}

void report_hold(std::filesystem::path const& path) {
    std::function<void(std::filesystem::path const&)> notify;
    {
        std::lock_guard lock(observer_mutex);
        notify = observer;
    }
    if (notify) notify(path);
}

void set_in_use_budget_for_tests(std::chrono::milliseconds budget) {
    budget_ms.store(budget.count());
}

void set_hold_observer_for_tests(std::function<void(std::filesystem::path const&)> new_observer) {
    std::lock_guard lock(observer_mutex);
    observer = std::move(new_observer);
}

}  // namespace ql::detail
