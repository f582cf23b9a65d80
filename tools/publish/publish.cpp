#include "tools/publish/publish.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "delta/block_index.h"
#include "platform/platform.h"
#include "records/records.h"
#include "runtime/ordered_parallel_for.h"
#include "server/envelope.h"
#include "signing/sha256.h"
#include "tools/publish/atomic_file.h"
#include "tools/publish/envelope_seal.h"
#include "tools/publish/file_copy.h"
#include "tools/publish/file_digests.h"
#include "tools/publish/news_source.h"
#include "tools/publish/progress_meter.h"
#include "tools/publish/release_tree.h"
#include "tools/publish/signing_keys.h"

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

bool is_within(fs::path const& inner, fs::path const& outer) {
    auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

// Refuses output folders that would overwrite or delete the release, or
// unrelated files of the operator's.
Result<void> check_folders(fs::path const& release_dir, fs::path const& output_dir) {
    std::error_code ec;
    fs::path release = fs::canonical(release_dir, ec);
    if (ec || !fs::is_directory(release))
        return error("release folder " + release_dir.string() + " does not exist or is not a folder");
    fs::path output = fs::weakly_canonical(fs::absolute(output_dir), ec);
    if (ec) return error("cannot resolve output folder " + output_dir.string() + ": " + ec.message());
    if (is_within(output, release))
        return error("refusing output folder " + output_dir.string() + ": it lies inside the release folder");
    if (is_within(release, output))
        return error("refusing output folder " + output_dir.string() + ": it holds the release folder");

    if (!fs::exists(output, ec)) return {};
    // The trees are cleared of everything this publish did not write: through
    // a link that would delete files it never wrote (another release's, the
    // operator's), so a linked tree is refused before anything is touched.
    // The block indexes' folder and its trees are cleared the same way.
    fs::path const indexes = fs::path(output_dir) / delta::kBlockIndexFolder;
    for (fs::path const& at : {fs::path(output_dir) / kGameFilesTree, fs::path(output_dir) / kUpdatesTree, indexes,
                               indexes / kGameFilesTree, indexes / kUpdatesTree}) {
        if (fs::is_symlink(fs::symlink_status(at, ec)))
            return error("Output folder " + at.string() +
                         " is a link: publishing clears files through it that it never wrote; "
                         "make it a plain folder (the whole output folder may live on another disk)");
    }
    if (!fs::is_directory(output, ec)) return error("output " + output_dir.string() + " is not a folder");
    bool empty = fs::directory_iterator(output, ec) == fs::directory_iterator();
    if (ec) return error("cannot read output folder " + output_dir.string() + ": " + ec.message());
    // A first publish writes the news first, so a run interrupted before its
    // other documents is recognised too.
    bool published_before = fs::exists(output / kListDocument, ec) || fs::exists(output / kVersionDocument, ec) ||
                            fs::exists(output / kArticlesDocument, ec);
    if (!empty && !published_before)
        return error("refusing output folder " + output_dir.string() +
                     ": it is not empty and holds no earlier publish");
    return {};
}

// Removes `path` and, when it is a folder, everything in it; a link goes
// itself, never what it leads to. Returns how many entries went.
Result<size_t> remove_tree(fs::path const& path, platform::EntryKind kind) {
    size_t removed = 0;
    if (kind == platform::EntryKind::Folder) {
        QL_TRY(auto entries, platform::list_folder(path));
        for (auto const& entry : entries) {
            QL_TRY(auto count, remove_tree(path / entry.name, entry.kind));
            removed += count;
        }
    }
    QL_CHECK(platform::remove_entry(path));
    return removed + 1;
}

// Makes room for `destination` where an earlier publish left something of
// another kind in its way: a file where this release has a folder, a folder
// where it has a file, or a symbolic link below a tree (which no publish
// makes, and which must not lead the copies out of the output). Returns how
// many files went. Through the platform, which takes names of any length.
Result<size_t> clear_the_way(fs::path const& output, fs::path const& relative_destination) {
    auto cannot_remove = [](fs::path const& at, std::string const& reason) {
        return error("cannot remove " + platform::path_display_text(at) + " of the earlier publish: " + reason);
    };
    fs::path at = output;
    fs::path const parent = relative_destination.parent_path();
    for (auto const& component : parent) {
        at /= component;
        auto entry = platform::entry_at(at);
        if (!entry.ok() || !*entry) return size_t{0};  // nothing further down exists yet
        if ((*entry)->kind == platform::EntryKind::Folder) continue;
        if (auto removed = platform::remove_entry(at); !removed.ok()) return cannot_remove(at, removed.error_text());
        return size_t{1};
    }
    at /= relative_destination.filename();
    auto entry = platform::entry_at(at);
    if (!entry.ok() || !*entry) return size_t{0};
    if ((*entry)->kind != platform::EntryKind::Folder && (*entry)->kind != platform::EntryKind::Link) return size_t{0};
    auto removed = remove_tree(at, (*entry)->kind);
    if (!removed.ok()) return cannot_remove(at, removed.error_text());
    return *removed;
}

// The digests of a placed file: XXH32 always, SHA-256 for a signed release,
// and the SHA-256 of its block index when it has one.
struct PlacedFile {
    std::string hash;
    std::optional<std::string> sha256;
    std::optional<std::string> block_index_sha256;
};
enum class Signing { Unsigned, Signed };

// Where a file's block index goes, relative to the output:
// block-index/{tree}/{path}, or nothing for a file too small to have one.
std::optional<fs::path> block_index_destination(ReleaseFile const& file) {
    if (file.size < delta::kIndexedFileMinSize) return std::nullopt;
    return fs::path(delta::kBlockIndexFolder) / file.source / utf8_path(file.relative_path);
}

// Copies one release file to its place in the output under a temporary name,
// reads the copy once (what the server will send) for its XXH32, its SHA-256
// when signing and its block index when `index_destination` is given,
// renames it into place, then writes the index the same way. `on_bytes`
// hears the copy's progress.
Result<PlacedFile> place_file(ReleaseFile const& file, fs::path const& destination,
                              std::optional<fs::path> const& index_destination, Signing signing,
                              std::function<void(uint64_t)> const& on_bytes) {
    auto temporary = temporary_sibling(destination);
    auto remove_temporary = [&] { (void)platform::remove_entry(temporary); };
    if (auto copied = copy_file_contents(file.input_path, temporary, on_bytes); !copied.ok()) {
        remove_temporary();
        return std::move(copied).take_error();
    }
    auto copied = platform::entry_at(temporary);
    if (!copied.ok() || !*copied || (*copied)->size != file.size) {
        remove_temporary();
        return error(file.input_path.string() + " changed while it was being published");
    }
    // The copy keeps the stamp the file list records.
    if (auto source = platform::entry_at(file.input_path); source.ok() && *source)
        (void)platform::set_modified(temporary, (*source)->modified);
    DigestsWanted const wanted{
        .sha256 = signing == Signing::Signed ? DigestsWanted::Sha256::Yes : DigestsWanted::Sha256::No,
        .block_index = index_destination ? DigestsWanted::BlockIndex::Yes : DigestsWanted::BlockIndex::No,
    };
    auto digests = digest_file(temporary, wanted);
    if (!digests) {
        remove_temporary();
        return std::move(digests).take_error();
    }
    if (auto moved = platform::rename_entry(temporary, destination); !moved.ok()) {
        remove_temporary();
        return error("cannot move " + temporary.string() + " into place: " + moved.error_text());
    }
    PlacedFile placed{
        .hash = std::move(digests->hash), .sha256 = std::move(digests->sha256), .block_index_sha256 = std::nullopt};
    if (index_destination) {
        std::string const index = delta::write_block_index(*digests->block_index);
        QL_CHECK(write_file_atomically(*index_destination, index, Durability::Unsynced));
        placed.block_index_sha256 = sha256_hex(index);
    }
    return placed;
}

// The most the publisher reads of an earlier signature: a real one is a few
// hundred bytes. The earlier list is read up to the launcher's own limit.
constexpr uint64_t kSignatureDocumentMaxBytes = 64 * 1024;
constexpr uint64_t kHighestSerial = std::numeric_limits<uint64_t>::max();

// The whole of an earlier publish's document, refused past `max_bytes`.
Result<std::string> read_earlier_document(fs::path const& path, uint64_t max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return error("cannot open it");
    std::string bytes;
    char slice[16 * 1024];
    while (in.read(slice, sizeof slice) || in.gcount() > 0) {
        auto const got = static_cast<uint64_t>(in.gcount());
        // bytes.size() <= max_bytes and got <= sizeof slice: the sum cannot wrap.
        if (bytes.size() + got > max_bytes) return error("longer than " + std::to_string(max_bytes) + " bytes");
        bytes.append(slice, static_cast<size_t>(got));
    }
    if (in.bad()) return error("cannot read it");
    return bytes;
}

// Whether the output's list was signed (its entries carry SHA-256), read
// the way the launcher reads it.
Result<bool> earlier_list_is_signed(fs::path const& path, std::string_view content_key) {
    QL_TRY(std::string envelope, read_earlier_document(path, kListDocumentMaxBytes));
    QL_TRY(std::string text, decrypt_envelope(envelope, content_key));
    QL_TRY(auto list, records::read_list_distribution(text));
    auto carries_sha256 = [](records::FileEntry const& entry) { return entry.sha256.has_value(); };
    return std::any_of(list.game_files.begin(), list.game_files.end(), carries_sha256) ||
           std::any_of(list.updates.begin(), list.updates.end(), carries_sha256);
}

// The serial this publish signs with. Launchers refuse a serial below the
// highest they accepted from the key, so it must never fall back: it is the
// operator's `given` one, else one more than that of the output's earlier
// signature (trusted only when it verifies with `key`: a planted or deleted
// file must not steer it), else 1 when the output was never signed.
Result<uint64_t> choose_serial(fs::path const& output_dir, std::string_view content_key, ReleaseKey const& key,
                               std::optional<uint64_t> given) {
    fs::path const path = output_dir / kReleaseSignatureDocument;
    std::string const shown = path.string();
    std::error_code ec;
    bool const signature_present = fs::exists(fs::symlink_status(path, ec));
    if (given) {
        if (*given == 0) return error("the serial must be at least 1");
        // Below a serial this key signed, every launcher that took that one
        // would refuse the release: a slip, not a choice.
        if (!signature_present) return *given;
        auto text = read_earlier_document(path, kSignatureDocumentMaxBytes);
        if (!text) return *given;
        auto earlier = verify_release_signature(*text, key);
        if (earlier && earlier->serial > *given)
            return error("refusing serial " + std::to_string(*given) + ": " + shown +
                         ", signed by this key, has serial " + std::to_string(earlier->serial) +
                         ", and every launcher that accepted it refuses a lower one");
        return *given;
    }

    if (!signature_present) {
        fs::path const list_path = output_dir / kListDocument;
        if (!fs::exists(fs::symlink_status(list_path, ec))) return uint64_t{1};
        auto was_signed = earlier_list_is_signed(list_path, content_key);
        if (!was_signed)
            return error("cannot tell whether the earlier publish in " + output_dir.string() +
                         " was signed: " + list_path.string() + ": " + was_signed.error_text() +
                         "; give --serial N, above the last serial published");
        if (*was_signed)
            return error("refusing to restart the serial at 1: " + list_path.string() +
                         " was signed (its entries carry sha256) but " + shown +
                         " is missing, and every launcher that accepted a later serial would refuse serial 1; "
                         "give --serial N, above the last serial published");
        return uint64_t{1};
    }

    auto untrusted = [&](std::string const& reason) {
        return error("cannot read the last serial from " + shown + ": " + reason +
                     " (the next serial comes only from a signature that verifies with the signing key; "
                     "give --serial N to set it)");
    };
    auto text = read_earlier_document(path, kSignatureDocumentMaxBytes);
    if (!text) return untrusted(text.error_text());
    auto earlier = verify_release_signature(*text, key);
    if (!earlier) return untrusted(earlier.error_text());
    if (earlier->serial == kHighestSerial)
        return error("the last serial in " + shown + " is " + std::to_string(kHighestSerial) +
                     ", the highest a signature can carry: no later release can be signed with this key; "
                     "sign with a new key pair and --serial 1");
    return earlier->serial + 1;
}

// Deletes what `folder` holds that this publish did not write, then the
// folders this leaves empty. Returns how many files went.
size_t remove_stale_below(fs::path const& folder, std::set<fs::path> const& published) {
    size_t removed = 0;
    auto listed = platform::list_folder(folder);
    if (!listed.ok()) return removed;
    for (auto const& entry : *listed) {
        fs::path const at = folder / entry.name;
        if (entry.kind == platform::EntryKind::Folder) {
            removed += remove_stale_below(at, published);
            if (auto left = platform::list_folder(at); left.ok() && left->empty()) (void)platform::remove_entry(at);
        } else if (!published.contains(at) && platform::remove_entry(at).ok()) {
            ++removed;
        }
    }
    return removed;
}

// Deletes what an earlier publish left in the trees that this one did not
// write (and leftovers of an interrupted run), then empty folders. Returns
// how many files went from the trees and how many from the block indexes
// (those of files no longer published or now too small for one).
std::pair<size_t, size_t> remove_stale(fs::path const& output, std::set<fs::path> const& published) {
    // Never through a link: only what lies in the output itself is ours.
    auto is_folder = [](fs::path const& at) {
        auto entry = platform::entry_at(at);
        return entry.ok() && *entry && (*entry)->kind == platform::EntryKind::Folder;
    };
    size_t removed = 0;
    std::error_code ec;
    for (char const* source : {kGameFilesTree, kUpdatesTree}) {
        fs::path tree = output / source;
        if (is_folder(tree)) removed += remove_stale_below(tree, published);
    }
    size_t indexes_removed = 0;
    fs::path const indexes = output / delta::kBlockIndexFolder;
    if (is_folder(indexes)) {
        indexes_removed = remove_stale_below(indexes, published);
        if (auto left = platform::list_folder(indexes); left.ok() && left->empty())
            (void)platform::remove_entry(indexes);
    }
    // Documents an interrupted run had not renamed yet.
    for (char const* document : {kVersionDocument, kListDocument, kArticlesDocument, kReleaseSignatureDocument})
        fs::remove(temporary_sibling(output / document), ec);
    return {removed, indexes_removed};
}

}  // namespace

Result<PublishSummary> publish_release(PublishOptions const& options, std::FILE* progress) {
    // Everything that can be refused is refused before the output is touched.
    if (options.content_key.size() != kContentKeyLength)
        return error("content key must be 32 bytes, got " + std::to_string(options.content_key.size()));
    std::string version(trim_white_space(options.version));
    if (version.empty()) return error("the version text is blank");
    if (!is_valid_utf8(version)) return error("the version text is not UTF-8");
    QL_CHECK(check_folders(options.release_dir, options.output_dir));

    std::optional<ReleaseKey> signing_key;
    uint64_t serial = 0;
    std::error_code ec;
    if (options.signing_key) {
        if (options.valid_days == 0) return error("a signature must be valid for at least one day");
        QL_TRY(ReleaseKey key, read_private_key(*options.signing_key));
        signing_key = std::move(key);
        QL_TRY(serial, choose_serial(options.output_dir, options.content_key, *signing_key, options.serial));
    } else if (options.serial) {
        return error("--serial needs --signing-key");
    } else if (fs::exists(fs::symlink_status(options.output_dir / kReleaseSignatureDocument, ec))) {
        return error("refusing to publish unsigned over the signed release in " + options.output_dir.string() +
                     ": launchers that check signatures would refuse it; give --signing-key");
    }
    Signing const signing = signing_key ? Signing::Signed : Signing::Unsigned;

    std::optional<records::ArticlesFile> news;
    if (options.news) {
        QL_TRY(auto read, read_news(*options.news));
        news = std::move(read);
    }
    QL_TRY(auto files, scan_release(options.release_dir));

    PublishSummary summary;
    uint64_t total_bytes = 0;
    for (auto const& file : files) total_bytes += file.size;

    // The news document: the one given, else the earlier one kept, else an
    // empty one so that clients never meet a 404.
    fs::path articles_path = options.output_dir / kArticlesDocument;
    bool const had_news = fs::exists(articles_path, ec);
    std::optional<std::string> news_text;
    if (news) {
        news_text = records::write(*news);
        summary.news = PublishSummary::News::Written;
        summary.articles = news->articles.size();
    } else if (had_news) {
        summary.news = PublishSummary::News::KeptPrevious;
        std::ifstream in(articles_path, std::ios::binary);
        std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (auto earlier = records::read_articles_file(kept); earlier.ok()) summary.articles = earlier->articles.size();
    } else {
        news_text = records::write(records::ArticlesFile{});
        summary.news = PublishSummary::News::WrittenEmpty;
    }

    // A first publish writes the news before anything else: it marks the
    // folder as a publish, so that running again finishes an interrupted run.
    if (auto created = platform::create_folders(options.output_dir); !created.ok())
        return error("cannot create folder " + options.output_dir.string() + ": " + created.error_text());
    if (news_text && !had_news) {
        QL_CHECK(write_file_atomically(articles_path, *news_text));
        news_text.reset();
    }

    // Folders first, on one thread; the workers then only create files.
    std::vector<fs::path> destinations;
    std::vector<std::optional<fs::path>> index_destinations;
    std::set<fs::path> published;
    auto make_room = [&](fs::path const& relative, size_t& removed) -> Result<fs::path> {
        QL_TRY(auto cleared, clear_the_way(options.output_dir, relative));
        removed += cleared;
        fs::path destination = options.output_dir / relative;
        if (auto created = platform::create_folders(destination.parent_path()); !created.ok())
            return error("cannot create folder " + destination.parent_path().string() + ": " + created.error_text());
        published.insert(destination);
        return destination;
    };
    for (auto const& file : files) {
        QL_TRY(auto destination,
               make_room(fs::path(file.source) / utf8_path(file.relative_path), summary.stale_removed));
        destinations.push_back(std::move(destination));
        std::optional<fs::path> index_destination;
        if (auto relative = block_index_destination(file)) {
            QL_TRY(auto at, make_room(*relative, summary.stale_block_indexes_removed));
            index_destination = std::move(at);
        }
        index_destinations.push_back(std::move(index_destination));
    }

    ProgressMeter meter("copying and hashing", files.size(), total_bytes, progress);
    auto placed = ordered_parallel_for(files.size(), options.workers, [&](size_t i) {
        auto placed = place_file(files[i], destinations[i], index_destinations[i], signing,
                                 [&](uint64_t bytes) { meter.bytes_done(bytes); });
        meter.file_done(0);
        return placed;
    });
    meter.finish();

    std::set<std::string> game_paths;
    for (auto const& file : files)
        if (file.source == kGameFilesTree)
            game_paths.insert(file.relative_path);
        else if (game_paths.contains(file.relative_path))
            summary.in_both_trees.push_back(file.relative_path);

    records::ListDistributionResult list;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!placed[i].ok()) return std::move(placed[i]).take_error();
        auto const& file = files[i];
        records::FileEntry entry{
            .name = utf8_path(file.relative_path).filename().string(),
            .path = file.relative_path,
            .size = file.size,
            .modified = file.modified,
            .hash = placed[i]->hash,
            .file_type = file_type_of(file.relative_path),
            .sha256 = placed[i]->sha256,
            .block_index_sha256 = placed[i]->block_index_sha256,
        };
        bool is_update = file.source == kUpdatesTree;
        (is_update ? list.updates : list.game_files).push_back(std::move(entry));
        (is_update ? summary.updates : summary.game_files) += 1;
        summary.bytes += file.size;
    }

    // The list before the version: a client that sees the new version must
    // find the list (and the files) that go with it.
    QL_TRY(auto sealed_list, seal_envelope(records::write(list), options.content_key));
    QL_CHECK(write_file_atomically(options.output_dir / kListDocument, sealed_list));

    if (news_text) QL_CHECK(write_file_atomically(articles_path, *news_text));

    QL_TRY(auto sealed_version, seal_envelope(records::write(records::VersionFile{version}), options.content_key));
    QL_CHECK(write_file_atomically(options.output_dir / kVersionDocument, sealed_version));

    // The signature last: it vouches for the documents now in place. A
    // client checking in between meets the earlier signature, refuses this
    // once, and passes at its next check.
    if (signing_key) {
        auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        ReleaseStatement statement{
            .serial = serial,
            .expires = now + std::chrono::days(options.valid_days),
            .version_sha256 = sha256_hex(sealed_version),
            .list_sha256 = sha256_hex(sealed_list),
        };
        QL_TRY(std::string signature, sign_release(statement, *signing_key));
        QL_CHECK(write_file_atomically(options.output_dir / kReleaseSignatureDocument, signature));
        summary.signature = std::move(statement);
    }

    auto const [stale_files, stale_indexes] = remove_stale(options.output_dir, published);
    summary.stale_removed += stale_files;
    summary.stale_block_indexes_removed += stale_indexes;
    return summary;
}

}  // namespace ql::publish
