#include "update/release_check.h"

#include <chrono>
#include <string>

#include "install/release_serial.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "server/file_server.h"
#include "settings/settings.h"
#include "signing/sha256.h"

namespace ql {
namespace {

// The launcher's key file: every public key it holds (two while a key is
// rotated). Read through the platform's reader, so that a folder at the
// name is an error value, and no further than a key file can be long.
Result<ReleaseKeySet> read_public_keys(std::filesystem::path const& path) {
    std::string const shown = platform::path_display_text(path);
    auto file = platform::FileReader::open(path);
    if (!file.ok()) return error("cannot read public key " + shown);
    std::string pem;
    char buffer[4096];
    while (pem.size() <= ReleaseKeySet::kMaxPemBytes) {
        auto const got = file->read(buffer, sizeof buffer);
        if (!got.ok()) return error("cannot read public key " + shown);
        if (*got == 0) break;
        pem.append(buffer, *got);
    }
    return ReleaseKeySet::from_public_pem(pem).prefixed("public key " + shown + ": ");
}

// A blocking job's own Result inside the runtime's (which fails only when the
// job could not run).
template <typename T>
Result<T> flatten(Result<Result<T>> outcome) {
    if (!outcome) return std::move(outcome).take_error();
    return std::move(outcome).value();
}

// The check itself, its texts without the command's prefix.
asio::awaitable<Result<ReleaseStatement>> check(Runtime& runtime, HttpClient& client, Settings const& settings,
                                                std::filesystem::path const& install_dir, ReceivedDocuments received) {
    std::filesystem::path const key_file(settings.release_public_key_file);
    auto read_keys = [&] { return read_public_keys(key_file); };
    QL_CO_TRY(ReleaseKeySet keys, flatten(co_await runtime.run_blocking(read_keys)));

    QL_CO_TRY(std::string document, co_await fetch_release_signature(client, settings));
    QL_CO_TRY(VerifiedRelease verified, verify_release_signature(document, keys));
    ReleaseStatement const& statement = verified.statement;

    auto read_serial = [&] { return read_accepted_serial(install_dir); };
    QL_CO_TRY(AcceptedSerial accepted, flatten(co_await runtime.run_blocking(read_serial)));
    // One count across keys: once the new key of a rotation has signed serial
    // N, a release the retiring key signed below N is a rollback like any
    // other. (The key id beside the serial is only a note for people.)
    auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    QL_CO_CHECK(check_release(statement, received, accepted.serial, now));

    // Stored at once: from here on an older release is refused, whatever
    // becomes of this command.
    if (statement.serial > accepted.serial || accepted.key_id != verified.key_id) {
        AcceptedSerial const newest{.serial = statement.serial, .key_id = verified.key_id};
        auto store = [&] { return write_accepted_serial(install_dir, newest); };
        QL_CO_CHECK(flatten(co_await runtime.run_blocking(store)));
    }
    co_return statement;
}

}  // namespace

bool checks_release_signatures(Settings const& settings) {
    return !settings.release_public_key_file.empty();
}

asio::awaitable<Result<ReleaseStatement>> check_release_signature(Runtime& runtime, HttpClient& client,
                                                                  Settings const& settings,
                                                                  std::filesystem::path const& install_dir,
                                                                  ReceivedDocuments received) {
    co_return (co_await check(runtime, client, settings, install_dir, received)).prefixed(kReleaseCheckPrefix);
}

Result<void> check_received_list(ReleaseStatement const& statement, std::string_view list_bytes) {
    if (sha256_hex(list_bytes) != statement.list_sha256)
        return error(std::string(kReleaseCheckPrefix) + "listfile.qx does not match the signature");
    return {};
}

Result<void> check_signed_list_entries(records::ListDistributionResult const& lists) {
    for (auto const* list : {&lists.game_files, &lists.updates})
        for (auto const& entry : *list)
            if (!entry.sha256)
                return error(std::string(kReleaseCheckPrefix) + "listfile.qx entry " + entry.path + " has no sha256");
    return {};
}

}  // namespace ql
