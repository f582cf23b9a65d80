// The news command: the file server's plain JSON articles document.
#pragma once

#include <asio/awaitable.hpp>
#include <vector>

#include "base/result.h"
#include "records/records.h"
#include "settings/settings.h"

namespace ql {

class Runtime;

// The articles in document order; an empty list on every failure after the
// client is built ("Failed to create HTTP client: {}" is the only error).
asio::awaitable<Result<std::vector<records::Article>>> fetch_articles(Runtime& runtime, Settings settings);

}  // namespace ql
