#include "update/detail/file_behind.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <system_error>
#include <utility>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "update/detail/file_placement.h"

namespace ql::detail {

Result<std::shared_ptr<FinishingFile>> FinishingFile::make(records::FileToDownload const& item,
                                                           std::filesystem::path local, std::string local_text,
                                                           FileCounters file, bool place_at_end) {
    // A signed list's digest of the file, checked once the body has ended.
    std::optional<Sha256> digest;
    if (item.sha256) {
        QL_TRY(Sha256 started, Sha256::start());
        digest.emplace(std::move(started));
    }
    return std::make_shared<FinishingFile>(item, std::move(local), std::move(local_text), file, place_at_end,
                                           std::move(digest));
}

FinishingFile::FinishingFile(records::FileToDownload const& item, std::filesystem::path local, std::string local_text,
                             FileCounters file, bool place_at_end, std::optional<Sha256> digest)
    : item_(item),
      local_(std::move(local)),
      local_text_(std::move(local_text)),
      file_(file),
      place_at_end_(place_at_end),
      target_(TargetFile::unopened(local_)),
      digest_(std::move(digest)) {
    // An item from an update or repair check names the listed hash: the body
    // is checked as it streams and cut off once it runs past the listed size.
    if (item.hash) verifier_.emplace(*item.hash, item.size);
}

void FinishingFile::finish() {
    // Each step only once the one before it passed; `report` reads how far
    // it came.
    if (digest_) {
        received_sha256_ = digest_->finish_hex();
        if (received_sha256_ != *item_.sha256) return;
    }
    synced_ = target_.sync();
    if (!*synced_ || (verifier_ && verifier_->finish() != BodyVerifier::Verdict::Match) || !place_at_end_) return;
    rename_tried_ = true;
    renamed_ = target_.commit(&rename_refusal_);
}

void FinishingFile::start_finish(Run& run) {
    counters_at_end_ = run.counters;
    std::shared_ptr<FinishingFile> self = shared_from_this();
    asio::any_io_executor const strand = run.client.executor();
    waker_.emplace(strand);
    Runtime& runtime = run.runtime;
    auto job_then_wake = [](std::shared_ptr<FinishingFile> file, Runtime& runtime) -> asio::awaitable<void> {
        auto job = [file] { file->finish(); };
        auto ran = co_await runtime.run_blocking(job);
        if (!ran) file->job_failure_ = ran.error_text();
        file->finished_ = true;
        file->waker_->cancel();
    };
    asio::co_spawn(strand, job_then_wake(std::move(self), runtime), asio::detached);
}

asio::awaitable<void> FinishingFile::finished() {
    // The job's end and this wait both run on the run's strand: the flag is
    // looked at before each wait, and the wake comes after it is set.
    while (!finished_) {
        waker_->expires_at(asio::steady_timer::time_point::max());
        std::error_code woken;
        co_await waker_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    }
}

asio::awaitable<void> FinishingFile::leave_target(Run& run) {
    bool const keep = run.may_reuse[file_.index];
    auto settle_target = [this, keep] { keep ? target_.keep() : target_.discard(); };
    (void)co_await run.runtime.run_blocking(settle_target);
}

asio::awaitable<Result<void>> FinishingFile::report(Run& run) {
    EventSink& events = run.events;

    Result<void> checked;
    if (job_failure_) {
        checked = error("Failed to create file " + local_text_ + ": " + *job_failure_);
    } else if (digest_ && received_sha256_ != *item_.sha256) {
        std::string text = "Downloaded file does not match the list: " + item_.path + " (expected " + *item_.sha256 +
                           ", got " + received_sha256_ + ")";
        send_completion(events, text);
        checked = error(std::move(text));
    } else if (!*synced_) {
        checked = error("Failed to sync " + local_text_ + ": " + synced_->error_text());
    } else if (verifier_ && verifier_->finish() != BodyVerifier::Verdict::Match) {
        checked = not_as_listed(events, item_.path, *verifier_);
    }
    if (!checked) {
        co_await leave_target(run);
        co_return checked;
    }

    // A rename that another program's hold refused is tried again after the
    // usual wait; the launcher's own file is set aside and replaced here.
    Placement placed{StepEnd::Done, {}};
    if (!rename_tried_ || (!renamed_ && rename_refusal_ == platform::RefusalCause::InUse))
        placed = co_await place_target_file(run.runtime, run.cancel_flag, target_, local_, run.launcher);
    else if (!renamed_)
        placed = Placement{StepEnd::Failed, std::move(renamed_)};
    if (placed.end != StepEnd::Done) {
        co_await leave_target(run);
        co_return file_step_failure(events, placed.end, local_text_, placed.result.error_text());
    }
    run.counters.launcher_replaced = run.counters.launcher_replaced || placed.replaced_running_launcher;
    // The figures as they stood at the body's end: the next file's bytes
    // written meanwhile are its own.
    send_progress(events, file_done_progress(counters_at_end_, file_));
    co_return Result<void>();
}

asio::awaitable<Result<void>> settle_behind(Run& run) {
    if (run.behind.file) {
        std::shared_ptr<FinishingFile> file = std::move(run.behind.file);
        co_await file->finished();
        auto reported = co_await file->report(run);
        if (!reported) {
            run.behind.next_start.reset();
            co_return reported;
        }
    }
    if (run.behind.next_start) send_progress(run.events, *std::exchange(run.behind.next_start, std::nullopt));
    co_return Result<void>();
}

asio::awaitable<Result<void>> settle_behind_if_finished(Run& run) {
    if (run.behind.file && !run.behind.file->has_finished()) co_return Result<void>();
    co_return co_await settle_behind(run);
}

}  // namespace ql::detail
