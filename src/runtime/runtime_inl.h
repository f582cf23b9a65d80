// Template members of Runtime (included from runtime.h).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <utility>
#include <variant>

namespace ql {
namespace detail {

std::string describe_exception(std::exception_ptr failure);

template <typename T>
asio::awaitable<void> run_to_completion(asio::awaitable<Result<T>> task, std::function<void(Result<T>)> done) {
    std::optional<Result<T>> outcome;
    try {
        outcome.emplace(co_await std::move(task));
    } catch (...) {
        outcome.emplace(error(describe_exception(std::current_exception())));
    }
    done(std::move(*outcome));
}

}  // namespace detail

template <typename T>
void Runtime::spawn(asio::awaitable<Result<T>> task, std::function<void(Result<T>)> done) {
    asio::co_spawn(executor(), detail::run_to_completion<T>(std::move(task), std::move(done)), asio::detached);
}

template <typename Job>
asio::awaitable<Result<std::invoke_result_t<Job>>> Runtime::run_blocking(Job job) {
    using Value = std::invoke_result_t<Job>;
    using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
    std::optional<Stored> value;
    std::exception_ptr failure;
    // The job runs on the pool as a coroutine of its own; awaiting it resumes
    // this coroutine on its own executor once the job is done. The lambda's
    // references point into this frame, which stays alive while it waits.
    try {
        co_await asio::co_spawn(
            blocking_executor(),
            [&]() -> asio::awaitable<void> {
                if constexpr (std::is_void_v<Value>) {
                    job();
                    value.emplace();
                } else {
                    value.emplace(job());
                }
                co_return;
            },
            asio::use_awaitable);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!value) co_return error(failure ? detail::describe_exception(failure) : std::string("the job was dropped"));
    if constexpr (std::is_void_v<Value>)
        co_return Result<void>();
    else
        co_return std::move(*value);
}

}  // namespace ql
