// Runs a call that a named pipe could hold for ever on a thread of its own and
// waits for it with a guard, so that a hang fails the test instead of blocking
// the run. After a timeout the pipes are opened from both ends without
// waiting, which lets a call stuck in open, read or write go on, so that the
// test can still tear down.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace ql::testing {

inline constexpr std::chrono::seconds kPipeGuard{8};

inline void make_pipe(std::filesystem::path const& path) {
    std::filesystem::remove(path);
    ::mkfifo(path.c_str(), 0644);
}

// The call's value, or nothing when it had not returned within the guard.
template <typename Call>
std::optional<std::invoke_result_t<Call>> finished_within_guard(Call call,
                                                                std::vector<std::filesystem::path> const& pipes) {
    using Value = std::invoke_result_t<Call>;
    auto promise = std::make_shared<std::promise<Value>>();
    auto outcome = promise->get_future();
    std::thread([promise, call = std::move(call)]() mutable { promise->set_value(call()); }).detach();
    if (outcome.wait_for(kPipeGuard) == std::future_status::ready) return outcome.get();
    for (auto const& pipe : pipes) {
        // The reading end stays open until the process ends, so that a writer
        // let through never meets a closed pipe.
        (void)::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int const writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }
    outcome.wait_for(kPipeGuard);
    return std::nullopt;
}

}  // namespace ql::testing
