// The task commands as the command table runs them: each resolves what its
// subsystem needs from the host (installation directory, settings, runtime,
// event sink, cancel flag), in the order that decides which error comes
// first, and calls the subsystem. Tests drive commands through these too.
#pragma once

#include <asio/awaitable.hpp>
#include <vector>

#include "base/result.h"
#include "records/records.h"

namespace ql {

class Application;

asio::awaitable<Result<records::UpdateCheckResult>> check_for_updates(Application& app);
asio::awaitable<Result<records::UpdateCheckResult>> repair_check(Application& app, records::RepairCheckArgs args);
asio::awaitable<Result<void>> download_updates(Application& app, records::DownloadUpdatesArgs args);
asio::awaitable<Result<std::vector<records::Article>>> fetch_articles(Application& app);
asio::awaitable<Result<void>> launch_game(Application& app);

}  // namespace ql
