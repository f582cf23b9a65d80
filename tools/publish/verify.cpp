#include "tools/publish/verify.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include "base/whitespace.h"
#include "delta/block_index.h"
#include "install/file_hash.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "records/records.h"
#include "runtime/ordered_parallel_for.h"
#include "server/envelope.h"
#include "signing/sha256.h"
#include "tools/publish/envelope_seal.h"
#include "tools/publish/file_digests.h"
#include "tools/publish/file_sha256.h"
#include "tools/publish/progress_meter.h"
#include "tools/publish/publish.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/signing_keys.h"

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

Result<std::string> read_document(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot read " + path.string());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

struct Expected {
    std::string source;
    records::FileEntry entry;
};

// The whole of a published block index, refused past `max_bytes` (what the
// launcher reads at most for the file's listed size).
Result<std::string> read_block_index_file(fs::path const& path, uint64_t max_bytes) {
    QL_TRY(auto reader, platform::FileReader::open(path));
    std::string bytes;
    char piece[64 * 1024];
    for (;;) {
        QL_TRY(size_t got, reader.read(piece, sizeof piece));
        if (got == 0) return bytes;
        // bytes.size() <= max_bytes and got <= sizeof piece: the sum cannot wrap.
        if (bytes.size() + got > max_bytes) return error("longer than " + std::to_string(max_bytes) + " bytes");
        bytes.append(piece, got);
    }
}

// The entry's block index in a published folder: present, its SHA-256 the
// list's, readable for the listed size, and equal to the index of `file`
// (the published copy, already found to match the list).
std::optional<std::string> check_block_index(Expected const& expected, fs::path const& published_dir,
                                             fs::path const& file, std::string const& shown) {
    auto const& entry = expected.entry;
    auto path = contained_path(published_dir / delta::kBlockIndexFolder / expected.source, normalize_path(entry.path));
    if (!path.ok()) return shown + ": block index: " + path.error_text();
    auto at = platform::entry_at(*path);
    if (!at.ok() || !*at || (*at)->kind != platform::EntryKind::File) return shown + ": block index missing";
    auto bytes = read_block_index_file(*path, delta::block_index_max_bytes(entry.size));
    if (!bytes) return shown + ": block index: " + bytes.error_text();
    std::string const sha256 = sha256_hex(*bytes);
    if (sha256 != *entry.block_index_sha256)
        return shown + ": block index sha256 " + sha256 + ", list says " + *entry.block_index_sha256;
    auto index = delta::read_block_index(*bytes, entry.size);
    if (!index) return shown + ": " + index.error_text();
    auto rebuilt = digest_file(file, {.block_index = DigestsWanted::BlockIndex::Yes});
    if (!rebuilt) return shown + ": " + rebuilt.error_text();
    if (*rebuilt->block_index != *index) return shown + ": block index does not match the file";
    return std::nullopt;
}

// A signed release's list must give every file a SHA-256, or a launcher
// would take that file on its XXH32 alone.
enum class Signature { Unchecked, Checked };

// `published_dir` is set when `folder` is a tree of a published folder (its
// block indexes are checked too), unset for an installation folder.
std::optional<std::string> check_one(Expected const& expected, fs::path const& folder, Signature signature,
                                     std::optional<fs::path> const& published_dir) {
    std::string shown = expected.source + "/" + expected.entry.path;
    auto local = contained_path(folder, normalize_path(expected.entry.path));
    if (!local.ok()) return shown + ": " + local.error_text();
    // The same test the launcher makes, then the size the list promises.
    auto check = check_file(*local, expected.entry, folder);
    if (check.needs_update) {
        if (check.detail == "missing" || check.detail == "error") return shown + ": " + check.detail;
        return shown + ": hash " + check.detail + ", list says " + std::string(trim_white_space(expected.entry.hash));
    }
    // Asked of the platform, which takes names of any length. A link that
    // passed the check counts as the file it leads to.
    auto at = platform::entry_at(*local);
    std::optional<uint64_t> size;
    if (at.ok() && *at && (*at)->kind == platform::EntryKind::File) {
        size = (*at)->size;
    } else {
        std::error_code ec;
        auto const followed = fs::file_size(*local, ec);
        if (ec) return shown + ": size " + ec.message() + ", list says " + std::to_string(expected.entry.size);
        size = followed;
    }
    if (*size != expected.entry.size)
        return shown + ": size " + std::to_string(*size) + ", list says " + std::to_string(expected.entry.size);
    if (expected.entry.sha256) {
        auto sha256 = file_sha256(*local);
        if (!sha256) return shown + ": " + sha256.error_text();
        if (*sha256 != *expected.entry.sha256)
            return shown + ": sha256 " + *sha256 + ", list says " + *expected.entry.sha256;
    } else if (signature == Signature::Checked) {
        return shown + ": no sha256 in the signed list";
    }
    // The index is built from the file: only a file that matches has an
    // index worth comparing.
    if (published_dir && expected.entry.block_index_sha256)
        return check_block_index(expected, *published_dir, *local, shown);
    return std::nullopt;
}

}  // namespace

Result<VerifyReport> verify_published(VerifyOptions const& options, std::FILE* progress) {
    // Said plainly rather than as the envelope's "InvalidKeyIvLength".
    if (options.content_key.size() != kContentKeyLength)
        return error("content key must be 32 bytes, got " + std::to_string(options.content_key.size()));
    auto const& dir = options.published_dir;
    VerifyReport report;

    QL_TRY(auto version_envelope, read_document(dir / kVersionDocument));
    QL_TRY(auto version_text,
           decrypt_envelope(version_envelope, options.content_key).prefixed(std::string(kVersionDocument) + ": "));
    QL_TRY(auto version, records::read_version_file(version_text).prefixed(std::string(kVersionDocument) + ": "));
    report.version = std::string(trim_white_space(version.version));

    QL_TRY(auto list_envelope, read_document(dir / kListDocument));
    QL_TRY(auto list_text,
           decrypt_envelope(list_envelope, options.content_key).prefixed(std::string(kListDocument) + ": "));
    QL_TRY(auto list, records::read_list_distribution(list_text).prefixed(std::string(kListDocument) + ": "));

    QL_TRY(auto articles_text, read_document(dir / kArticlesDocument));
    QL_TRY(auto articles, records::read_articles_file(articles_text).prefixed(std::string(kArticlesDocument) + ": "));
    report.articles = articles.articles.size();

    if (options.public_key) {
        // The launchers' key file: one key, or two while a key is rotated.
        QL_TRY(ReleaseKeySet keys, read_public_keys(*options.public_key));
        QL_TRY(auto signature_text, read_document(dir / kReleaseSignatureDocument));
        std::string const prefix = std::string(kReleaseSignatureDocument) + ": ";
        QL_TRY(VerifiedRelease verified, verify_release_signature(signature_text, keys).prefixed(prefix));
        ReleaseStatement statement = std::move(verified.statement);
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        QL_CHECK(
            check_release(statement, {.version = version_envelope, .list = list_envelope}, 0, now).prefixed(prefix));
        report.signature = std::move(statement);
    }
    Signature const signature = options.public_key ? Signature::Checked : Signature::Unchecked;

    std::vector<Expected> expected;
    std::vector<fs::path> folders;
    if (options.client_dir) {
        // The client holds one file per path; the update wins where both lists name it.
        std::map<std::string, size_t> by_path;
        auto add = [&](std::string const& source, records::FileEntry const& entry) {
            auto key = normalize_path(entry.path);
            if (auto found = by_path.find(key); found != by_path.end()) {
                expected[found->second] = {source, entry};
                return;
            }
            by_path.emplace(key, expected.size());
            expected.push_back({source, entry});
        };
        for (auto const& entry : list.game_files) add(kGameFilesTree, entry);
        for (auto const& entry : list.updates) add(kUpdatesTree, entry);
        folders.assign(expected.size(), *options.client_dir);
    } else {
        for (auto const& entry : list.game_files) expected.push_back({kGameFilesTree, entry});
        for (auto const& entry : list.updates) expected.push_back({kUpdatesTree, entry});
        for (auto const& item : expected) folders.push_back(dir / item.source);
    }

    std::optional<fs::path> const published_dir = options.client_dir ? std::nullopt : std::optional<fs::path>(dir);
    uint64_t total = 0;
    for (auto const& item : expected) total += item.entry.size;
    ProgressMeter meter("verifying", expected.size(), total, progress);
    auto problems = ordered_parallel_for(expected.size(), options.workers, [&](size_t i) {
        auto problem = check_one(expected[i], folders[i], signature, published_dir);
        meter.file_done(expected[i].entry.size);
        return problem;
    });
    meter.finish();

    report.files_checked = expected.size();
    report.bytes = total;
    for (auto& problem : problems)
        if (problem) report.problems.push_back(std::move(*problem));
    return report;
}

}  // namespace ql::publish
