// The back end's settings: where the file server is, the key of its encrypted
// documents, and an optional certificate authority bundle that replaces the
// public roots (private deployments, tests). Compiled-in defaults, overridden
// by an optional `launcher-settings.json` in the installation directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace ql {

inline constexpr uint64_t kDefaultRequestsAhead = 16;

struct Settings {
    std::string file_server_base_url;  // "fileServerBaseUrl", no trailing slash
    std::string content_key;           // "contentKey", used as the raw AES-256 key bytes
    std::string ca_file;               // "caFile", PEM bundle; empty: the public roots
    // "requestsAhead": how many files a download run requests while an
    // earlier one is still arriving; 0 asks for one file at a time.
    uint64_t requests_ahead = kDefaultRequestsAhead;
    // "releasePublicKeyFile", a PEM public key; empty: releases are not
    // signature-checked. When set, the update commands refuse documents that
    // its key has not signed.
    std::string release_public_key_file = {};
    // "deltaUpdates": a download run reuses what the installation already
    // holds of a file that has a block index; false fetches every file whole.
    bool delta_updates = true;
};

inline constexpr char kSettingsFileName[] = "launcher-settings.json";

// The compiled-in defaults.
Settings default_settings();

// Reads the settings: `file` when given (it must exist), else
// `install_dir`/launcher-settings.json when present, else the defaults. Keys
// missing from the file (or null) keep their defaults; unknown keys are
// skipped; trailing slashes of "fileServerBaseUrl" are dropped; a relative
// "caFile" and "releasePublicKeyFile" are taken relative to the settings
// file's folder; an empty "caFile" means the public roots, an empty key file
// no signature check. The content key's length is the envelope's
// concern, not checked here. A file that cannot be read or is malformed
// gives "Invalid settings file: {}" with the reader's text (or the path and
// the system's reason).
Result<Settings> load_settings(std::filesystem::path const& install_dir,
                               std::optional<std::filesystem::path> const& file = std::nullopt);

// The content step of load_settings: the defaults overridden by `text`, the
// text of a settings file in `folder` (which a relative "caFile" or
// "releasePublicKeyFile" is taken relative to). Fails with "Invalid settings file: {}" as load_settings does.
Result<Settings> parse_settings(std::string_view text, std::filesystem::path const& folder);

}  // namespace ql
