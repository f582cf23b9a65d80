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

// The version document as served (what a release signature covers) and its
// version text, trimmed; nothing when any step fails, as fetch_version.
struct VersionDocument {
    std::string bytes;
    std::string version;
};
asio::awaitable<std::optional<VersionDocument>> fetch_version_document(HttpClient& client, Settings const& settings);

// The decrypted file list. Texts: "Failed to fetch listfile: {}",
// "Listfile request failed with status: {}", "Failed to read response: {}",
// the envelope's own texts, "Invalid listfile: {}".
asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings);

// fetch_listfile with the list's bytes as served, for the signature check.
struct ListDocument {
    std::string bytes;
    records::ListDistributionResult lists;
};
asio::awaitable<Result<ListDocument>> fetch_listfile_document(HttpClient& client, Settings const& settings);

// The release signature document (release.sig) as served. Texts: "missing
// signature" (404), "cannot fetch release.sig: {}", "release.sig request
// failed with status: {}", "cannot read release.sig: {}".
asio::awaitable<Result<std::string>> fetch_release_signature(HttpClient& client, Settings const& settings);

}  // namespace ql
