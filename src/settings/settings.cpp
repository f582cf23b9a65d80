/*
 * Builds the settings by laying an optional JSON file over the compiled-in defaults. load_settings
 * picks the path and reads the text, then parse_settings decodes it into a SettingsFile and copies
 * over what was given. Every failure on the way is returned through one helper, so all of them
 * share the same prefix.
 */
#include "settings/settings.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

#include "base/utf8.h"
#include "records/schema.h"

namespace ql {
namespace {

// The settings file's record: every key optional, unknown keys skipped.
struct SettingsFile {
    // An optional tells an absent key from an empty string: an absent one leaves the default
    // alone, an empty one replaces it.
    std::optional<std::string> file_server_base_url;
    std::optional<std::string> content_key;
    std::optional<std::string> ca_file;
    std::optional<uint64_t> requests_ahead;
    std::optional<std::string> release_public_key_file;
    // Not optional, so this initial value is what counts when the key is absent. It has to agree
    // with the default in Settings, because parse_settings copies it without a test.
    bool delta_updates = true;
};

using records::Field;
using records::member_of;
using records::Presence;
using records::WhenEmpty;

// Ties each JSON key to its member and value type. A new setting needs an entry here, a member
// above and a copy step in parse_settings.
constexpr Field kSettingsFileFields[] = {
    {"fileServerBaseUrl", &records::kOptionalStringType, member_of<&SettingsFile::file_server_base_url>,
     Presence::Optional, WhenEmpty::OmitKey},
    {"contentKey", &records::kOptionalStringType, member_of<&SettingsFile::content_key>, Presence::Optional,
     WhenEmpty::OmitKey},
    {"caFile", &records::kOptionalStringType, member_of<&SettingsFile::ca_file>, Presence::Optional,
     WhenEmpty::OmitKey},
    {"requestsAhead", &records::kOptionalU64Type, member_of<&SettingsFile::requests_ahead>, Presence::Optional,
     WhenEmpty::OmitKey},
    {"releasePublicKeyFile", &records::kOptionalStringType, member_of<&SettingsFile::release_public_key_file>,
     Presence::Optional, WhenEmpty::OmitKey},
    {"deltaUpdates", &records::kBooleanType, member_of<&SettingsFile::delta_updates>, Presence::Optional},
};
constexpr records::Schema kSettingsFileSchema{"struct Settings", kSettingsFileFields,
                                              records::reset_record<SettingsFile>};

// URLs are built by appending "/listfile..." and the like, so a trailing
// slash an operator typed would double up.
std::string without_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// u8string gives UTF-8 on every platform, where string() would use the native narrow encoding on
// Windows. The copy only turns char8_t into char.
std::string utf8_text(std::filesystem::path const& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

Error invalid(std::string const& reason) {
    return error("Invalid settings file: " + reason);
}

Result<std::string> read_whole_file(std::filesystem::path const& path) {
    std::error_code failure;
    // Some platforms let a directory be opened as a stream and fail only on reading, so it is
    // caught first. An error of this query itself is ignored, since the open below then reports
    // the problem.
    if (std::filesystem::is_directory(path, failure)) return invalid(utf8_text(path) + ": is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) return invalid(utf8_text(path) + ": " + std::generic_category().message(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return invalid(utf8_text(path) + ": cannot be read");
    return text;
}

}  // namespace

// `delta_updates` is not named here and so takes its member initializer, true.
Settings default_settings() {
    return Settings{
        .file_server_base_url = without_trailing_slashes(QL_DEFAULT_FILE_SERVER_BASE_URL),
        .content_key = QL_DEFAULT_CONTENT_KEY,
        .ca_file = {},
        .requests_ahead = kDefaultRequestsAhead,
        .release_public_key_file = {},
    };
}

Result<Settings> load_settings(std::filesystem::path const& install_dir,
                               std::optional<std::filesystem::path> const& file) {
    std::filesystem::path path = file ? *file : install_dir / kSettingsFileName;
    // Only the standard file may be missing. A path given by the caller skips this test, so its
    // absence becomes an error in read_whole_file.
    if (!file) {
        std::error_code failure;
        bool present = std::filesystem::exists(path, failure);
        // A file that is simply not there sets no error code; this catches cases such as a folder
        // that may not be searched, which must not pass for "no file".
        if (failure) return invalid(utf8_text(path) + ": " + failure.message());
        if (!present) return default_settings();
    }

    QL_TRY(std::string text, read_whole_file(path));
    return parse_settings(text, path.parent_path());
}

Result<Settings> parse_settings(std::string_view text, std::filesystem::path const& folder) {
    Settings settings = default_settings();
    SettingsFile overrides;
    if (auto read = records::read_record(text, records::Origin::Document, kSettingsFileSchema, &overrides); !read)
        return invalid(read.error_text());

    if (overrides.file_server_base_url)
        settings.file_server_base_url = without_trailing_slashes(*overrides.file_server_base_url);
    if (overrides.content_key) settings.content_key = *overrides.content_key;
    // Relative paths are the settings file's neighbours; empty means none.
    auto file_beside = [&](std::optional<std::string> const& given) {
        // With folder "/opt/app", "certs/ca.pem" becomes "/opt/app/certs/ca.pem", and
        // "/etc/ca.pem" stays as it is. An empty text must not be joined, since that would yield
        // the folder itself instead of "none". `given` is dereferenced untested, so callers check
        // it first.
        std::filesystem::path path = utf8_path(*given);
        if (!given->empty() && path.is_relative()) path = folder / path;
        return given->empty() ? std::string() : utf8_text(path);
    };
    if (overrides.ca_file) settings.ca_file = file_beside(overrides.ca_file);
    if (overrides.release_public_key_file)
        settings.release_public_key_file = file_beside(overrides.release_public_key_file);
    if (overrides.requests_ahead) settings.requests_ahead = *overrides.requests_ahead;
    settings.delta_updates = overrides.delta_updates;
    return settings;
}

}  // namespace ql
