#include "server/file_server.h"

#include <memory>

#include "base/whitespace.h"
#include "runtime/http_client.h"
#include "server/envelope.h"
#include "settings/settings.h"
#include "signing/release_signature.h"

namespace ql {
asio::awaitable<std::optional<std::string>> fetch_version(HttpClient& client, Settings const& settings) {
    auto document = co_await fetch_version_document(client, settings);
    if (!document) co_return std::nullopt;
    co_return std::move(document->version);
}

asio::awaitable<std::optional<VersionDocument>> fetch_version_document(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/version.xq");
    if (!response || !response->is_success()) co_return std::nullopt;
    auto body = co_await response->read_all();
    if (!body) co_return std::nullopt;
    auto plaintext = decrypt_envelope(*body, settings.content_key);
    if (!plaintext) co_return std::nullopt;
    auto document = records::read_version_file(*plaintext);
    if (!document) co_return std::nullopt;
    co_return VersionDocument{.bytes = std::move(*body), .version = std::string(trim_white_space(document->version))};
}

asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings) {
    QL_CO_TRY(ListDocument document, co_await fetch_listfile_document(client, settings));
    co_return std::move(document.lists);
}

asio::awaitable<Result<ListDocument>> fetch_listfile_document(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/listfile.qx");
    if (!response) co_return error("Failed to fetch listfile: " + response.error_text());
    if (!response->is_success())
        co_return error("Listfile request failed with status: " + status_text(response->status()));
    auto body = co_await response->read_all();
    if (!body) co_return error("Failed to read response: " + body.error_text());
    QL_CO_TRY(auto plaintext, decrypt_envelope(*body, settings.content_key));
    QL_CO_TRY(auto lists, records::read_list_distribution(plaintext).prefixed("Invalid listfile: "));
    co_return ListDocument{.bytes = std::move(*body), .lists = std::move(lists)};
}

asio::awaitable<Result<std::string>> fetch_release_signature(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kReleaseSignatureDocument);
    if (!response) co_return error("cannot fetch release.sig: " + response.error_text());
    // A server that publishes no signature: an attacker's, or a publish
    // made without the signing key.
    if (response->status() == 404) co_return error("missing signature");
    if (!response->is_success())
        co_return error("release.sig request failed with status: " + status_text(response->status()));
    auto body = co_await response->read_all();
    if (!body) co_return error("cannot read release.sig: " + body.error_text());
    co_return std::move(*body);
}

}  // namespace ql
