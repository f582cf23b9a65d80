#include "server/news.h"

#include <chrono>

#include "layout/server_layout.h"
#include "runtime/http_client.h"
#include "settings/settings.h"

namespace ql {
namespace {

constexpr std::chrono::seconds kNewsTimeout(10);

// The articles, or nothing when any step fails: the page then simply shows no
// news, so the reason is not kept.
asio::awaitable<std::optional<std::vector<records::Article>>> read_articles(HttpClient& client,
                                                                            Settings const& settings) {
    auto response = co_await client.get(settings.file_server_base_url + "/" + kArticlesDocument);
    if (!response || !response->is_success()) co_return std::nullopt;
    auto body = co_await response->read_all(kArticlesDocumentMaxBytes);
    if (!body) co_return std::nullopt;
    auto document = records::read_articles_file(*body);
    if (!document) co_return std::nullopt;
    co_return std::move(document->articles);
}

}  // namespace

asio::awaitable<Result<std::vector<records::Article>>> fetch_articles(Runtime& runtime, Settings settings) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, kNewsTimeout));
    auto articles = co_await read_articles(*client, settings);
    co_return articles.value_or(std::vector<records::Article>{});
}

}  // namespace ql
