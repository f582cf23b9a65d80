// The download run: the listed files fetched one after another into the
// installation directory, with progress events, a speed limit, cancellation
// through a cancel flag, and a version cache refresh.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <filesystem>

#include "base/event_sink.h"
#include "base/result.h"
#include "records/records.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

// Clears `cancel_flag` at its start (a cancel raised before belongs to no
// run), then fetches. The events (progress, completion) go to `events`.
// `settings` is not read when the list is empty.
asio::awaitable<Result<void>> download_updates(Runtime& runtime, EventSink& events, DownloadCancelFlag& cancel_flag,
                                               std::filesystem::path install_dir, Settings settings,
                                               records::DownloadUpdatesArgs args);

// A file request fails with the client's time-out error when no body byte
// arrives for this long while the run waits for one (60 s). Tests shorten it
// so that a stalled server is given up on quickly; runs started afterwards
// use the new length.
void set_download_stall_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace ql
