// A host for commands under test: a fixed installation directory and
// settings, a real runtime, and the events it was sent, recorded in order.
// The window and the headless runner are the real hosts; this one stands in
// for them where a test drives a command directly, through the same adapters
// the command table calls (commands/task_commands.h).
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commands/application.h"
#include "commands/task_commands.h"
#include "runtime/runtime.h"

namespace ql::testing {

struct RecordedEvent {
    std::string name;
    std::string payload;
};

class TestApplication final : public Application {
public:
    TestApplication(std::filesystem::path install_dir, Settings settings, unsigned worker_threads = 2)
        : install_dir_(std::move(install_dir)), settings_(std::move(settings)), runtime_(worker_threads, 2) {}

    Result<std::filesystem::path> resolve_install_dir() override {
        if (install_dir_failure_) return error(*install_dir_failure_);
        return install_dir_;
    }
    Result<Settings> settings() override { return settings_; }
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(events_mutex_);
        events_.push_back({std::string(name), std::move(payload_json)});
    }
    Runtime& runtime() override { return runtime_; }
    DownloadCancelFlag& cancel_flag() override { return cancel_flag_; }

    // Makes resolve_install_dir fail with `text`.
    void fail_install_dir(std::string text) { install_dir_failure_ = std::move(text); }
    Settings& mutable_settings() { return settings_; }

    std::vector<RecordedEvent> events() const {
        std::lock_guard lock(events_mutex_);
        return events_;
    }

    // Runs `task` on the runtime and waits for its outcome; a watchdog turns
    // a task that never ends into a failed test instead of a hang.
    template <typename T>
    Result<T> run(asio::awaitable<Result<T>> task, std::chrono::seconds watchdog = std::chrono::seconds(60)) {
        auto promise = std::make_shared<std::promise<Result<T>>>();
        auto future = promise->get_future();
        runtime_.spawn<T>(std::move(task), [promise](Result<T> outcome) { promise->set_value(std::move(outcome)); });
        if (future.wait_for(watchdog) != std::future_status::ready)
            return error("watchdog: the task did not finish in time");
        return future.get();
    }

private:
    std::filesystem::path install_dir_;
    std::optional<std::string> install_dir_failure_;
    Settings settings_;
    Runtime runtime_;
    DownloadCancelFlag cancel_flag_{false};
    mutable std::mutex events_mutex_;  // guards events_
    std::vector<RecordedEvent> events_;
};

}  // namespace ql::testing
