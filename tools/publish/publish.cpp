#include "tools/publish/publish.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <vector>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "install/file_hash.h"
#include "records/records.h"
#include "tools/publish/atomic_file.h"
#include "tools/publish/envelope_seal.h"
#include "tools/publish/news_source.h"
#include "tools/publish/progress_meter.h"
#include "tools/publish/release_tree.h"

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
    if (ec)
        return error("cannot resolve output folder " + output_dir.string() + ": " + ec.message());
    if (is_within(output, release))
        return error("refusing output folder " + output_dir.string() + ": it lies inside the release folder");
    if (is_within(release, output))
        return error("refusing output folder " + output_dir.string() + ": it holds the release folder");

    if (!fs::exists(output, ec))
        return {};
    if (!fs::is_directory(output, ec))
        return error("output " + output_dir.string() + " is not a folder");
    bool empty = fs::directory_iterator(output, ec) == fs::directory_iterator();
    if (ec)
        return error("cannot read output folder " + output_dir.string() + ": " + ec.message());
    bool published_before = fs::exists(output / kListDocument, ec) || fs::exists(output / kVersionDocument, ec);
    if (!empty && !published_before)
        return error("refusing output folder " + output_dir.string() +
                     ": it is not empty and holds no earlier publish");
    return {};
}

// Copies one release file to its place in the output under a temporary name,
// hashes the copy (what the server will send) and renames it into place.
Result<std::string> place_file(ReleaseFile const& file, fs::path const& destination) {
    auto temporary = temporary_sibling(destination);
    std::error_code ec;
    fs::copy_file(file.input_path, temporary, fs::copy_options::overwrite_existing, ec);
    if (ec)
        return error("cannot copy " + file.input_path.string() + ": " + ec.message());
    auto remove_temporary = [&] { fs::remove(temporary, ec); };
    auto copied_size = fs::file_size(temporary, ec);
    if (ec || copied_size != file.size) {
        remove_temporary();
        return error(file.input_path.string() + " changed while it was being published");
    }
    // The copy keeps the stamp the file list records.
    fs::last_write_time(temporary, fs::last_write_time(file.input_path, ec), ec);
    auto hash = hash_file(temporary);
    if (!hash) {
        remove_temporary();
        return error("cannot hash " + temporary.string());
    }
    fs::rename(temporary, destination, ec);
    if (ec) {
        remove_temporary();
        return error("cannot move " + temporary.string() + " into place: " + ec.message());
    }
    return *hash;
}

// Deletes what an earlier publish left in the trees that this one did not
// write (and leftovers of an interrupted run), then empty folders.
size_t remove_stale(fs::path const& output, std::set<fs::path> const& published) {
    size_t removed = 0;
    std::error_code ec;
    for (char const* source : {kGameFilesFolder, kUpdatesFolder}) {
        fs::path tree = output / source;
        if (!fs::is_directory(tree, ec))
            continue;
        std::vector<fs::path> stale, folders;
        for (fs::recursive_directory_iterator it(tree, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_directory(ec) && !it->is_symlink(ec))
                folders.push_back(it->path());
            else if (!published.contains(it->path()))
                stale.push_back(it->path());
        }
        for (auto const& path : stale)
            if (fs::remove(path, ec))
                ++removed;
        // Deepest first, so that emptied parents go too.
        std::sort(folders.rbegin(), folders.rend());
        for (auto const& folder : folders)
            if (fs::is_empty(folder, ec))
                fs::remove(folder, ec);
    }
    return removed;
}

}  // namespace

Result<PublishSummary> publish_release(PublishOptions const& options, std::FILE* progress) {
    // Everything that can be refused is refused before the output is touched.
    if (options.content_key.size() != kContentKeyLength)
        return error("content key must be 32 bytes, got " + std::to_string(options.content_key.size()));
    std::string version(trim_white_space(options.version));
    if (version.empty())
        return error("the version text is blank");
    if (!is_valid_utf8(version))
        return error("the version text is not UTF-8");
    QL_CHECK(check_folders(options.release_dir, options.output_dir));

    std::optional<records::ArticlesFile> news;
    if (options.news) {
        QL_TRY(auto read, read_news(*options.news));
        news = std::move(read);
    }
    QL_TRY(auto files, scan_release(options.release_dir));

    PublishSummary summary;
    uint64_t total_bytes = 0;
    for (auto const& file : files)
        total_bytes += file.size;

    // Folders first, on one thread; the workers then only create files.
    std::error_code ec;
    std::vector<fs::path> destinations;
    std::set<fs::path> published;
    for (auto const& file : files) {
        fs::path destination = options.output_dir / file.source / fs::path(file.relative_path);
        fs::create_directories(destination.parent_path(), ec);
        if (ec)
            return error("cannot create folder " + destination.parent_path().string() + ": " + ec.message());
        published.insert(destination);
        destinations.push_back(std::move(destination));
    }

    ProgressMeter meter("copying and hashing", files.size(), total_bytes, progress);
    auto hashes = run_ordered(files.size(), options.workers, [&](size_t i) {
        auto hash = place_file(files[i], destinations[i]);
        meter.file_done(files[i].size);
        return hash;
    });
    meter.finish();

    std::set<std::string> game_paths;
    for (auto const& file : files)
        if (file.source == kGameFilesFolder)
            game_paths.insert(file.relative_path);
        else if (game_paths.contains(file.relative_path))
            summary.in_both_trees.push_back(file.relative_path);

    records::ListDistributionResult list;
    for (size_t i = 0; i < files.size(); ++i) {
        if (!hashes[i].ok())
            return std::move(hashes[i]).take_error();
        auto const& file = files[i];
        records::FileEntry entry{
            .name = fs::path(file.relative_path).filename().string(),
            .path = file.relative_path,
            .size = file.size,
            .modified = file.modified,
            .hash = *hashes[i],
            .file_type = file_type_of(file.relative_path),
        };
        bool is_update = file.source == kUpdatesFolder;
        (is_update ? list.updates : list.game_files).push_back(std::move(entry));
        (is_update ? summary.updates : summary.game_files) += 1;
        summary.bytes += file.size;
    }

    // The list before the version: a client that sees the new version must
    // find the list (and the files) that go with it.
    QL_TRY(auto sealed_list, seal_envelope(records::write(list), options.content_key));
    QL_CHECK(write_file_atomically(options.output_dir / kListDocument, sealed_list));

    fs::path articles_path = options.output_dir / kArticlesDocument;
    if (news) {
        QL_CHECK(write_file_atomically(articles_path, records::write(*news)));
        summary.news = PublishSummary::News::Written;
        summary.articles = news->articles.size();
    } else if (fs::exists(articles_path, ec)) {
        summary.news = PublishSummary::News::KeptPrevious;
    } else {
        QL_CHECK(write_file_atomically(articles_path, records::write(records::ArticlesFile{})));
        summary.news = PublishSummary::News::WrittenEmpty;
    }

    QL_TRY(auto sealed_version, seal_envelope(records::write(records::VersionFile{version}), options.content_key));
    QL_CHECK(write_file_atomically(options.output_dir / kVersionDocument, sealed_version));

    summary.stale_removed = remove_stale(options.output_dir, published);
    return summary;
}

}  // namespace ql::publish
