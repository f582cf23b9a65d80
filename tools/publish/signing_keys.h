// The release signing keys as files: `launcher-publish keygen` makes a pair,
// publishing reads the private one and verify the public one.
#pragma once

#include <filesystem>

#include "base/result.h"
#include "signing/release_signature.h"

namespace ql::publish {

// Writes a fresh ECDSA P-256 pair as PEM: the private key readable by its
// owner only (0600), the public one 0644. Refuses before writing anything
// when either file (or anything else of that name) exists already: an
// overwritten private key cannot be brought back, and every launcher
// carrying its public half would refuse the next release.
Result<void> generate_key_files(std::filesystem::path const& private_pem, std::filesystem::path const& public_pem);

// Errors read "cannot read {path}: {reason}" or "{path}: {reason}".
Result<ReleaseKey> read_private_key(std::filesystem::path const& path);
Result<ReleaseKey> read_public_key(std::filesystem::path const& path);
// Every public key of a file that holds one or more, as a launcher's
// "releasePublicKeyFile" may while a key is rotated.
Result<ReleaseKeySet> read_public_keys(std::filesystem::path const& path);

}  // namespace ql::publish
