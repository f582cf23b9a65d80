// The download run: the listed files fetched one after another into the
// installation directory, with progress events, a speed limit, cancellation
// through the application's cancel flag, and a version cache refresh.
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/records.h"

namespace ql {

class Application;

asio::awaitable<Result<void>> download_updates(Application& app, records::DownloadUpdatesArgs args);

}  // namespace ql
