// A file assembled from what the installation already holds of it and the
// byte ranges it lacks. The earlier version at the file's name (or, where the
// name holds none, a copy elsewhere that is likely its earlier self: see
// donor_files.h), and a download of it that was interrupted (its temporary,
// kept for this), are scanned for
// the blocks the published block index lists; the blocks found are copied,
// the rest fetched with Range requests, and the whole is checked like any
// download before it is renamed into place. Anything unexpected (no index, a
// broken or forged one, a server that ignores Range, an answer that is not the
// part asked for, a final check that fails) leaves the name untouched and
// tells the run to fetch the file whole instead.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "delta/block_index.h"
#include "delta/block_match.h"
#include "records/records.h"
#include "runtime/http_client.h"
#include "update/detail/download_run.h"

namespace ql::detail {

// Whether local data may serve `item`: the settings allow it, the run is no
// full repair, and the item names a block index and a listed hash.
bool may_reuse(Settings const& settings, bool whole_files, records::FileToDownload const& item);

// Whether the installation holds anything of `local` to reuse: a regular
// file at its name or a download of it kept from an earlier run. Blocking.
bool holds_data_for(std::filesystem::path const& local);

// What a file's assembly needs before its first byte is written: its checked
// block index, where its blocks lie in local data, and the byte ranges it
// lacks, the first of them asked for already.
struct PreparedReuse {
    struct RangeAhead {
        size_t number;  // in `ranges`
        HttpRequest request;
    };
    delta::BlockIndex block_index;
    std::optional<delta::ReusePlan> plan;
    std::vector<std::filesystem::path> sources;
    std::vector<delta::MissingRange> ranges;
    std::deque<RangeAhead> ahead;
    uint64_t ahead_bytes = 0;  // the lengths of the ranges in `ahead`
    size_t next_to_send = 0;   // the first range not yet asked for

    // No block of it is held locally: it is fetched whole.
    bool found_nothing() const { return plan->found_bytes(block_index) == 0; }
};

// The files prepared on an earlier file's turn, by item number. An empty
// entry: the file turned out to be fetched whole (no index the list vouches
// for).
class PreparedReuses {
public:
    std::optional<std::optional<PreparedReuse>> take(uint64_t index);
    bool holds(uint64_t index) const;
    void put(uint64_t index, std::optional<PreparedReuse> prepared);

private:
    std::map<uint64_t, std::optional<PreparedReuse>> prepared_;
};

// What the run does after an attempt to reuse.
enum class Reuse {
    Placed,      // the file is in place and its file-done event sent
    FetchWhole,  // nothing was placed: fetch the file whole, once
};

// Assembles `item` at `local` from local blocks and fetched ranges. Fails as
// a whole download does: a cancel (its completion event sent), "Failed to
// request {url}: {}", "Stream error: {}", "Failed to write ...", "Failed to
// sync ...", "Failed to create file ...". On such a failure the temporary is
// kept, so that the next run reuses what arrived.
asio::awaitable<Result<Reuse>> assemble_by_reuse(Run& run, records::FileToDownload const& item, uint64_t index,
                                                 std::filesystem::path const& local, std::string const& local_text);

}  // namespace ql::detail
