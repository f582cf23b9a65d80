// The release signature check of the update commands: when the settings name
// a public key file, the documents a command received must be vouched for by
// the server's release.sig, signed by a key of that file, unexpired, and no
// older than the newest release this installation has accepted (from any
// key). Called by the update check,
// the repair check and the download run's version refresh.
#pragma once

#include <asio/awaitable.hpp>
#include <filesystem>

#include "base/result.h"
#include "records/records.h"
#include "signing/release_signature.h"

namespace ql {

class HttpClient;
class Runtime;
struct Settings;

// True when the settings name a release public key.
bool checks_release_signatures(Settings const& settings);

inline constexpr char kReleaseCheckPrefix[] = "Release signature check failed: ";

// Fetches release.sig, verifies it with the configured keys, matches it
// against `received`, the clock and the accepted serial, then stores its
// serial as the accepted one and returns the statement. Fails with "Release
// signature check failed: {}", the inner text one of "missing signature",
// "wrong key", "bad signature", "serial rolled back from N to M", "expired on
// {time}", "listfile.qx does not match the signature", the key file's or the
// serial store's trouble, and the like. Call only when
// checks_release_signatures.
asio::awaitable<Result<ReleaseStatement>> check_release_signature(Runtime& runtime, HttpClient& client,
                                                                  Settings const& settings,
                                                                  std::filesystem::path const& install_dir,
                                                                  ReceivedDocuments received);

// A file list fetched after the statement was checked, matched against it:
// "Release signature check failed: listfile.qx does not match the
// signature".
Result<void> check_received_list(ReleaseStatement const& statement, std::string_view list_bytes);

// A signed list vouches for each file through its SHA-256: an entry without
// one would be taken on its XXH32 alone, which anyone can match. Fails with
// "Release signature check failed: listfile.qx entry {path} has no sha256".
Result<void> check_signed_list_entries(records::ListDistributionResult const& lists);

}  // namespace ql
