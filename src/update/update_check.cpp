#include "update/update_check.h"

#include <chrono>
#include <utility>

#include "install/install_dir.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "server/file_server.h"

namespace ql {

asio::awaitable<Result<records::UpdateCheckResult>> check_for_updates(Runtime& runtime, EventSink& events,
                                                                      std::filesystem::path install_dir,
                                                                      Settings settings) {
    QL_CO_TRY(std::unique_ptr<HttpClient> client, HttpClient::build(runtime, settings, std::chrono::seconds(30)));

    // The blocking jobs below work on this frame's own values, which stay put
    // while the frame waits for them. (They capture by reference on purpose:
    // GCC 12 destroys a capturing lambda temporary in a co_await twice.)
    std::optional<std::string> cached_version;
    auto read_cache = [&] { cached_version = read_version_cache(install_dir); };
    QL_CO_CHECK((co_await runtime.run_blocking(read_cache)).prefixed("Version cache read failed: "));
    // A version document that cannot be fetched only means that the files
    // must be looked at.
    std::optional<std::string> server_version = co_await fetch_version(*client, settings);

    // The common case: nothing published since the last complete check or
    // download, so no list, no hashing and no log.
    if (server_version && cached_version && *server_version == *cached_version)
        co_return records::UpdateCheckResult{.up_to_date = true, .files_needing_update = 0, .files_to_download = {}};

    events.emit("update-check-phase", "\"verifying\"");
    QL_CO_TRY(records::ListDistributionResult lists, co_await fetch_listfile(*client, settings));
    QL_CO_TRY(Verification verification,
              (co_await verify_file_lists(runtime, lists.game_files, lists.updates, install_dir, server_version))
                  .prefixed("Update check task failed: "));

    co_return records::UpdateCheckResult{.up_to_date = verification.count == 0,
                                         .files_needing_update = verification.count,
                                         .files_to_download = std::move(verification.files_to_download)};
}

}  // namespace ql
