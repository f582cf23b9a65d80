// `launcher-publish verify`: reads a published folder the way a client does
// (decrypts the version document and the file list, reads the news) and
// checks every listed file's size and hash, and each block index the list
// names (present, its SHA-256 the list's, readable, and equal to the index of
// the published file). With a client folder it checks
// that folder's files against the list instead: what the demo and the
// end-to-end test use to prove a launcher fetched the release.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "signing/release_signature.h"
#include "tools/publish/publish.h"

namespace ql::publish {

struct VerifyOptions {
    std::filesystem::path published_dir;
    std::string content_key;
    // When set, the files are looked up in this installation folder (path
    // relative to it; a path listed in both lists must hold the update).
    std::optional<std::filesystem::path> client_dir;
    // When set (a PEM public key), release.sig must be signed by it, match
    // both documents as they lie and be unexpired, and every list entry must
    // carry a SHA-256 that its file matches.
    std::optional<std::filesystem::path> public_key;
    unsigned workers = kHashWorkers;
};

struct VerifyReport {
    std::string version;
    size_t files_checked = 0;
    uint64_t bytes = 0;
    size_t articles = 0;
    std::vector<std::string> problems;          // one line per file that does not match, in list order
    std::optional<ReleaseStatement> signature;  // checked with VerifyOptions::public_key
};

// Fails (error text) when a document cannot be read, opened or parsed, or
// its signature does not hold ("release.sig: {reason}"); a file that is
// missing or differs is a problem in the report instead.
Result<VerifyReport> verify_published(VerifyOptions const& options, std::FILE* progress);

}  // namespace ql::publish
