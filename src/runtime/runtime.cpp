/*
 * Keeps two groups of threads: workers that all run one event loop, and a separate pool for
 * blocking jobs. Callers reach either through its executor, and the destructor stops and joins
 * both.
 */
#include "runtime/runtime.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <thread>
#include <vector>

namespace ql {

struct Runtime::State {
    explicit State(unsigned blocking_threads) : blocking(blocking_threads) {}

    asio::io_context io;
    // Without this guard, run() would return as soon as the loop had no work, ending the workers
    // early. It is built from io, so io must be declared first.
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
    asio::thread_pool blocking;
    std::vector<std::thread> workers;
};

Runtime::Runtime(unsigned worker_threads, unsigned blocking_threads)
    : state_(std::make_unique<State>(blocking_threads == 0 ? 1 : blocking_threads)) {
    if (worker_threads == 0) worker_threads = 1;
    for (unsigned i = 0; i < worker_threads; ++i) state_->workers.emplace_back([io = &state_->io] { io->run(); });
}

Runtime::~Runtime() {
    state_->keep_running.reset();
    // Resetting the guard alone would let run() wait for outstanding work; stop() makes it return
    // without finishing that.
    state_->io.stop();
    for (auto& worker : state_->workers) worker.join();
    state_->blocking.stop();
    state_->blocking.join();
}

asio::any_io_executor Runtime::executor() {
    return state_->io.get_executor();
}

asio::any_io_executor Runtime::blocking_executor() {
    return state_->blocking.get_executor();
}

asio::awaitable<void> Runtime::sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

std::string describe_exception(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (std::exception const& e) {
        return e.what();
    } catch (...) {
        // Reached when the thrown object doesn't derive from std::exception.
        return "unknown failure";
    }
}

}  // namespace detail
}  // namespace ql
