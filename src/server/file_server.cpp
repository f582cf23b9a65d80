/*
 * Fetches the version document, the file list and the release signature from below the base URL,
 * and opens the first two with the content key. Each fetch runs request, status check and
 * size-limited body read in that order. The version path reduces every failure to an empty
 * optional, while the list and signature paths keep an error text for each step. The coroutines
 * hold `client` and `settings` by reference across suspensions, so both must outlive the awaited
 * call.
 */
#include "server/file_server.h"

#include <memory>

#include "base/whitespace.h"
#include "layout/server_layout.h"
#include "runtime/http_client.h"
#include "server/envelope.h"
#include "settings/settings.h"
#include "signing/release_signature.h"

namespace ql {
asio::awaitable<std::optional<std::string>> fetch_version(HttpClient& client, Settings const& settings) {
    auto bytes = co_await fetch_version_bytes(client, settings);
    if (!bytes) co_return std::nullopt;
    co_return open_version(*bytes, settings);
}

// The body is returned still encrypted. The size limit goes to the read itself, so the server does
// not decide how much is held in memory.
asio::awaitable<std::optional<std::string>> fetch_version_bytes(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kVersionDocument);
    if (!response || !response->is_success()) co_return std::nullopt;
    auto body = co_await response->read_all(kVersionDocumentMaxBytes);
    if (!body) co_return std::nullopt;
    co_return std::move(*body);
}

// Decrypts first, then parses, then trims. A wrong key, bad padding and malformed JSON all look
// alike to the caller.
std::optional<std::string> open_version(std::string_view bytes, Settings const& settings) {
    auto plaintext = decrypt_envelope(bytes, settings.content_key);
    if (!plaintext) return std::nullopt;
    auto document = records::read_version_file(*plaintext);
    if (!document) return std::nullopt;
    return std::string(trim_white_space(document->version));
}

// A failed fetch ends the coroutine with its own error text, so the opening step only sees a
// complete body.
asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings) {
    QL_CO_TRY(std::string bytes, co_await fetch_listfile_bytes(client, settings));
    co_return open_listfile(bytes, settings);
}

// A request that got no response and a response with a failure status are told apart: only the
// second has a status to report.
asio::awaitable<Result<std::string>> fetch_listfile_bytes(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kListDocument);
    if (!response) co_return error("Failed to fetch listfile: " + response.error_text());
    if (!response->is_success())
        co_return error("Listfile request failed with status: " + status_text(response->status()));
    auto body = co_await response->read_all(kListDocumentMaxBytes);
    if (!body) co_return error("Failed to read response: " + body.error_text());
    co_return std::move(*body);
}

// Envelope errors pass through unchanged; only the reader's errors get the "Invalid listfile: "
// prefix.
Result<records::ListDistributionResult> open_listfile(std::string_view bytes, Settings const& settings) {
    QL_TRY(auto plaintext, decrypt_envelope(bytes, settings.content_key));
    return records::read_list_distribution(plaintext).prefixed("Invalid listfile: ");
}

// The 404 test must stay ahead of the general status test, which would otherwise report it as a
// plain failed request.
asio::awaitable<Result<std::string>> fetch_release_signature(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kReleaseSignatureDocument);
    if (!response) co_return error("cannot fetch release.sig: " + response.error_text());
    // A server that publishes no signature: an attacker's, or a publish
    // made without the signing key.
    if (response->status() == 404) co_return error("missing signature");
    if (!response->is_success())
        co_return error("release.sig request failed with status: " + status_text(response->status()));
    auto body = co_await response->read_all(kReleaseSignatureMaxBytes);
    if (!body) co_return error("cannot read release.sig: " + body.error_text());
    co_return std::move(*body);
}

}  // namespace ql
