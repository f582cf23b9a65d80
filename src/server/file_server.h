// Access to the file server: the URL layout below the base URL and the two
// fetches the update engine shares (version document, file list).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/result.h"
#include "records/records.h"
#include "server/download_url.h"  // the client files live below the same base

namespace ql {

class HttpClient;
struct Settings;

// The server's version text, trimmed; nothing when any step fails.
asio::awaitable<std::optional<std::string>> fetch_version(HttpClient& client, Settings const& settings);

// The decrypted file list. Texts: "Failed to fetch listfile: {}",
// "Listfile request failed with status: {}", "Failed to read response: {}",
// the envelope's own texts, "Invalid listfile: {}".
asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings);

}  // namespace ql
