// The requests a download run sends for the files after the one being
// written, in list order. Only requests go out ahead: every file is still
// created, written and reported on its turn, and an answer that fails is read
// on its turn too. A file to be assembled from local data has its block index
// asked for ahead instead (its parts can be asked for only once the local
// files have been scanned, which the file before it may do early). Dropping
// the window abandons the requests it still holds.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "records/records.h"
#include "runtime/http_client.h"

namespace ql {
struct Settings;
}

namespace ql::detail {

// Requests sent ahead wait with their bodies arriving while earlier files are
// written. Their listed sizes (an index's largest size) together stay within
// this budget, and each keeps at most that size and one byte more, so the
// bodies received ahead stay bounded; a file larger than the budget is asked
// for on its turn.
inline constexpr uint64_t kAheadBudgetBytes = 8 * 1024 * 1024;

// The URL of an item's block index.
std::string block_index_url(Settings const& settings, records::FileToDownload const& item);

class RequestWindow {
public:
    RequestWindow(HttpClient& client, Settings const& settings, std::filesystem::path const& install_dir,
                  std::vector<records::FileToDownload> const& items, std::vector<bool> const& reuses_local_data);

    // The request for item `index`'s whole file sent ahead, if there is one;
    // the caller sends it otherwise.
    std::optional<HttpRequest> take(uint64_t index);
    // The request for item `index`'s block index sent ahead, if there is one.
    std::optional<HttpRequest> take_block_index(uint64_t index);
    // The same before the item's turn, wherever it waits among the requests
    // ahead (those for the items before it stay).
    std::optional<HttpRequest> take_block_index_early(uint64_t index);

    // Sends requests for the items after `current` while there is room. An
    // item whose path is refused ends the sending: the run ends on it.
    asio::awaitable<void> fill(uint64_t current);

private:
    enum class Kind { WholeFile, BlockIndex };
    struct Ahead {
        uint64_t index;
        Kind kind;
        uint64_t budget;  // what it holds of kAheadBudgetBytes
        HttpRequest request;
    };
    std::optional<HttpRequest> take_front(uint64_t index, Kind kind);

    HttpClient& client_;
    Settings const& settings_;
    std::filesystem::path const& install_dir_;
    std::vector<records::FileToDownload> const& items_;
    std::vector<bool> const& reuses_local_data_;
    uint64_t most_ahead_;
    std::deque<Ahead> ahead_;
    uint64_t ahead_bytes_ = 0;  // the budgets of the requests in `ahead_`
    uint64_t next_ = 0;         // the first item not yet requested
};

}  // namespace ql::detail
