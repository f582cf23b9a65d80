// The repair check: the version cache goes, then every listed file is either
// verified (quick) or listed (full).
#pragma once

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/records.h"

namespace ql {

class Application;

asio::awaitable<Result<records::UpdateCheckResult>> repair_check(Application& app, records::RepairCheckArgs args);

}  // namespace ql
