// The repair check: the version cache goes, then every listed file is either
// verified (quick) or listed (full).
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "base/result.h"
#include "records/records.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

// The repair's first step, before the settings are read: the version cache
// goes, so that from here on the next update check verifies every file,
// whatever happens to this repair.
void forget_version_cache(std::filesystem::path const& install_dir);

// The file list fetched and each listed file verified (quick) or listed
// (full). Call forget_version_cache(install_dir) first.
asio::awaitable<Result<records::UpdateCheckResult>> repair_check(Runtime& runtime, std::filesystem::path install_dir,
                                                                 Settings settings, records::RepairCheckArgs args);

}  // namespace ql
