#include "update/update_check.h"

#include <chrono>
#include <utility>

#include "install/install_dir.h"
#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "server/file_server.h"
#include "update/release_check.h"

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
    std::optional<std::string> version_bytes = co_await fetch_version_bytes(*client, settings);
    // With a release key, nothing the documents say counts before the
    // signature vouches for the bytes received.
    std::optional<ReleaseStatement> release;
    if (checks_release_signatures(settings)) {
        ReceivedDocuments received;
        if (version_bytes) received.version = *version_bytes;
        QL_CO_TRY(release, co_await check_release_signature(runtime, *client, settings, install_dir, received));
    }
    std::optional<std::string> server_version;
    if (version_bytes) server_version = open_version(*version_bytes, settings);

    // The common case: nothing published since the last complete check or
    // download, so no list, no hashing and no log.
    if (server_version && cached_version && *server_version == *cached_version)
        co_return records::UpdateCheckResult{.up_to_date = true, .files_needing_update = 0, .files_to_download = {}};

    events.emit("update-check-phase", "\"verifying\"");
    QL_CO_TRY(std::string list_bytes, co_await fetch_listfile_bytes(*client, settings));
    if (release) {
        QL_CO_CHECK(check_received_list(*release, list_bytes));
    }
    QL_CO_TRY(records::ListDistributionResult lists, open_listfile(list_bytes, settings));
    if (release) {
        QL_CO_CHECK(check_signed_list_entries(lists));
    }
    QL_CO_TRY(Verification verification,
              (co_await verify_file_lists(runtime, lists.game_files, lists.updates, install_dir, server_version))
                  .prefixed("Update check task failed: "));

    co_return records::UpdateCheckResult{.up_to_date = verification.count == 0,
                                         .files_needing_update = verification.count,
                                         .files_to_download = std::move(verification.files_to_download)};
}

}  // namespace ql
