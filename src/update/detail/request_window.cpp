#include "update/detail/request_window.h"

#include <algorithm>
#include <string>
#include <utility>

#include "delta/block_index.h"
#include "layout/paths.h"
#include "server/download_url.h"
#include "settings/settings.h"

namespace ql::detail {

std::string block_index_url(Settings const& settings, records::FileToDownload const& item) {
    return file_download_url(settings, std::string(delta::kBlockIndexFolder) + "/" + item.source, item.path);
}

RequestWindow::RequestWindow(HttpClient& client, Settings const& settings, std::filesystem::path const& install_dir,
                             std::vector<records::FileToDownload> const& items,
                             std::vector<bool> const& reuses_local_data)
    : client_(client),
      settings_(settings),
      install_dir_(install_dir),
      items_(items),
      reuses_local_data_(reuses_local_data),
      most_ahead_(settings.requests_ahead) {}

std::optional<HttpRequest> RequestWindow::take(uint64_t index) {
    return take_front(index, Kind::WholeFile);
}

std::optional<HttpRequest> RequestWindow::take_block_index(uint64_t index) {
    return take_front(index, Kind::BlockIndex);
}

std::optional<HttpRequest> RequestWindow::take_front(uint64_t index, Kind kind) {
    next_ = std::max(next_, index + 1);
    if (ahead_.empty() || ahead_.front().index != index || ahead_.front().kind != kind) return std::nullopt;
    std::optional<HttpRequest> request(std::move(ahead_.front().request));
    ahead_bytes_ -= ahead_.front().budget;
    ahead_.pop_front();
    return request;
}

std::optional<HttpRequest> RequestWindow::take_block_index_early(uint64_t index) {
    auto const found = std::find_if(ahead_.begin(), ahead_.end(), [&](Ahead const& ahead) {
        return ahead.index == index && ahead.kind == Kind::BlockIndex;
    });
    if (found == ahead_.end()) return std::nullopt;
    std::optional<HttpRequest> request(std::move(found->request));
    ahead_bytes_ -= found->budget;
    ahead_.erase(found);
    return request;
}

asio::awaitable<void> RequestWindow::fill(uint64_t current) {
    next_ = std::max(next_, current + 1);
    while (next_ < items_.size() && ahead_.size() < most_ahead_) {
        auto const& item = items_[next_];
        // Only a listed hash makes the listed size binding (a longer body
        // fails its turn): an item without one is asked for on its turn, and
        // so are those after it.
        if (!item.hash) break;
        if (!contained_path(install_dir_, item.path)) break;
        // A file assembled from local data asks for its own parts on its
        // turn; its index, small and listed, goes ahead.
        bool const reuses = reuses_local_data_[next_];
        Kind const kind = reuses ? Kind::BlockIndex : Kind::WholeFile;
        uint64_t const budget = reuses ? delta::block_index_max_bytes(item.size) : item.size;
        // ahead_bytes_ never passes the budget, so this cannot wrap.
        if (budget > kAheadBudgetBytes - ahead_bytes_) break;
        std::string const url =
            reuses ? block_index_url(settings_, item) : file_download_url(settings_, item.source, item.path);
        // The body is held whole, never paused (a paused HTTP/2 stream still
        // fills libcurl's window), and stopped one byte past the largest size
        // it may have: the check on its turn then sees it is too long.
        HttpRequest request = co_await client_.send(url, SendOptions{.keep_at_most = budget + 1});
        ahead_.push_back(Ahead{next_++, kind, budget, std::move(request)});
        ahead_bytes_ += budget;
    }
}

}  // namespace ql::detail
