#include "server/file_server.h"

#include <memory>

#include "base/whitespace.h"
#include "layout/server_layout.h"
#include "runtime/http_client.h"
#include "server/envelope.h"
#include "settings/settings.h"

namespace ql {
asio::awaitable<std::optional<std::string>> fetch_version(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kVersionDocument);
    if (!response || !response->is_success()) co_return std::nullopt;
    auto body = co_await response->read_all();
    if (!body) co_return std::nullopt;
    auto plaintext = decrypt_envelope(*body, settings.content_key);
    if (!plaintext) co_return std::nullopt;
    auto document = records::read_version_file(*plaintext);
    if (!document) co_return std::nullopt;
    co_return std::string(trim_white_space(document->version));
}

asio::awaitable<Result<records::ListDistributionResult>> fetch_listfile(HttpClient& client, Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kListDocument);
    if (!response) co_return error("Failed to fetch listfile: " + response.error_text());
    if (!response->is_success())
        co_return error("Listfile request failed with status: " + status_text(response->status()));
    auto body = co_await response->read_all();
    if (!body) co_return error("Failed to read response: " + body.error_text());
    QL_CO_TRY(auto plaintext, decrypt_envelope(*body, settings.content_key));
    co_return records::read_list_distribution(plaintext).prefixed("Invalid listfile: ");
}

}  // namespace ql
