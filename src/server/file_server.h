// Access to the file server: the URL layout below the base URL and the two
// fetches the update engine shares (version document, file list).
#pragma once

#include <asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "records/records.h"
#include "server/download_url.h"  // the client files live below the same base

namespace ql {

class HttpClient;
struct Settings;

// The server's version text, trimmed; nothing when any step fails.
asio::awaitable<std::optional<std::string>> fetch_version(HttpClient& client, Settings const& settings);

// fetch_version in its two steps, for callers that check the bytes as served
// (a release signature covers them) before they open them: the bytes, or
// nothing when the request, its status or its body fails; then the version
// text, trimmed, or nothing when they do not open or read.
asio::awaitable<std::optional<std::string>> fetch_version_bytes(HttpClient& client, Settings const& settings);
std::optional<std::string> open_version(std::string_view bytes, Settings const& settings);

// The decrypted file list. Texts: "Failed to fetch listfile: {}",
// "Listfile request failed with status: {}", "Failed to read response: {}",
// the envelope's own texts, "Invalid listfile: {}".
asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings);

// fetch_listfile in its two steps, with the same texts: the bytes as served
// (request, status, body), then the list they hold (envelope, reader).
asio::awaitable<Result<std::string>> fetch_listfile_bytes(HttpClient& client, Settings const& settings);
Result<records::ListDistributionResult> open_listfile(std::string_view bytes, Settings const& settings);

// The release signature document (release.sig) as served. Texts: "missing
// signature" (404), "cannot fetch release.sig: {}", "release.sig request
// failed with status: {}", "cannot read release.sig: {}" (a body over
// kReleaseSignatureMaxBytes among them, read no further).
asio::awaitable<Result<std::string>> fetch_release_signature(HttpClient& client, Settings const& settings);

}  // namespace ql
