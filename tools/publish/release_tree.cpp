/*
 * Turns a release folder into a checked, sorted list of files and gives up at the first problem,
 * so a caller gets either the complete list or an error. `scan_release` resolves the root once and
 * runs a `Walk` over each tree. The walk tests names, follows links to their targets, opens each
 * file as a trial and appends a `ReleaseFile`. Sorting and the letter-case test come after a
 * tree's walk, because both need all of its paths.
 */
#include "tools/publish/release_tree.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/utf8.h"
#include "base/whitespace.h"
#include "install/lower_case.h"
#include "layout/paths.h"
#include "platform/platform.h"
#include "signing/release_signature.h"

namespace ql::publish {
namespace fs = std::filesystem;
namespace {

// Compares whole path components, so "/rel" does not contain "/release/a", while a path does lie
// within itself. The disk is not consulted: both paths must be canonical already, or a ".." or a
// link inside `inner` would go unnoticed.
bool is_within(fs::path const& inner, fs::path const& outer) {
    auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end();
}

Error refused(std::string const& shown, std::string_view reason) {
    return error("refusing " + shown + ": " + std::string(reason));
}

// Changes A to Z only, whatever the locale. The bytes of longer UTF-8 characters lie outside that
// range and pass through unchanged.
std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return lower;
}

// Names Windows keeps for devices, with or without an extension.
bool is_device_name(std::string_view name) {
    // The stem ends at the first dot, so "NUL.tar.gz" is tested as "nul"; without a dot it is the
    // whole name.
    auto stem = ascii_lower(name.substr(0, name.find('.')));
    for (std::string_view device : {"con", "prn", "aux", "nul"})
        if (stem == device) return true;
    // "COM1.txt" is refused here, "com0" and "com10" are not. The length test comes first and
    // keeps `stem[3]` in range.
    return stem.size() == 4 && (stem.starts_with("com") || stem.starts_with("lpt")) && stem[3] >= '1' && stem[3] <= '9';
}

// Whether every file of the list can be opened now, so that an unreadable one
// is refused before the output is touched rather than half-way through.
Result<void> check_readable(fs::path const& path, std::string const& shown) {
    // Opening is the whole test. No byte is read, so a read error further into the file can still
    // surface later.
    auto reader = platform::FileReader::open(path);
    if (!reader.ok()) return error("cannot read " + shown + ": " + reader.error_text());
    return {};
}

// One depth-first walk of one tree. `root` is the release folder rather than the tree, so a link
// may lead from one tree to a file in the other. `out` is borrowed and must outlive the walk;
// after an error it holds a partial list.
struct Walk {
    fs::path root;  // canonical release folder
    std::string source;
    std::vector<ReleaseFile>* out;

    // Listed through the platform, which reaches folders of any depth (the
    // standard library's iterator on Windows lists some other folder once a
    // path passes 260 characters).
    Result<void> visit(fs::path const& folder, std::string const& prefix) {
        auto listed = platform::list_folder(folder);
        if (!listed.ok())
            return error("cannot read folder " + platform::path_display_text(folder) + ": " + listed.error_text());
        for (auto const& entry : *listed) {
            auto const text = platform::path_text(entry.name);
            // The display form serves only to name the entry in the refusal below.
            std::string const name = text ? *text : platform::path_display_text(entry.name);
            std::string relative = prefix.empty() ? name : prefix + "/" + name;
            std::string shown = source + "/" + relative;
            // A name that is no text (bytes that are not UTF-8, UTF-16 with
            // an unpaired surrogate) cannot be written into the list.
            if (!text) return refused(shown, "the name is not UTF-8");
            // Folder names pass through here as well, before the walk goes down into them, so
            // every component of a listed path has been tested.
            if (auto problem = client_name_problem(name)) return refused(shown, *problem);

            fs::path const at = folder / entry.name;
            fs::path actual = at;
            uint64_t size = entry.size;
            fs::file_time_type modified = entry.modified;
            switch (entry.kind) {
                case platform::EntryKind::Folder:
                    // Only real folders are entered. Links to folders are refused further down, so
                    // links cannot send the recursion round in a loop.
                    QL_CHECK(visit(at, relative));
                    continue;
                case platform::EntryKind::Other:
                    return refused(shown, "neither a folder nor a regular file");
                case platform::EntryKind::Link: {
                    std::error_code ec;
                    // Resolves a whole chain of links at once, so containment is judged by the
                    // final target and not by the next hop.
                    actual = fs::canonical(at, ec);
                    if (ec) return refused(shown, "a symbolic link that leads nowhere");
                    if (!is_within(actual, root))
                        return refused(shown, "a symbolic link that leads outside the release folder");
                    auto target = platform::entry_at(actual);
                    if (!target.ok())
                        return error("cannot read " + platform::path_display_text(actual) + ": " + target.error_text());
                    if (!*target) return refused(shown, "a symbolic link that leads nowhere");
                    if ((*target)->kind == platform::EntryKind::Folder)
                        return refused(shown, "a symbolic link to a folder");
                    if ((*target)->kind != platform::EntryKind::File)
                        return refused(shown, "neither a folder nor a regular file");
                    // The entry's own size and time describe the link; the list must describe the
                    // bytes that will be read.
                    size = (*target)->size;
                    modified = (*target)->modified;
                    break;
                }
                case platform::EntryKind::File:
                    break;
            }
            // The launcher's own rule for listed paths, should it ever be stricter.
            if (auto local = contained_path("install", relative); !local.ok())
                return refused(shown, "the launcher refuses this path: " + local.error_text());
            QL_CHECK(check_readable(actual, shown));
            ReleaseFile file;
            file.source = source;
            file.relative_path = relative;
            // For a link this is the resolved target, while `relative_path` keeps the link's own
            // name: the list shows an ordinary file under that name.
            file.input_path = actual;
            file.size = size;
            file.modified = format_modified(modified);
            out->push_back(std::move(file));
        }
        return {};
    }
};

}  // namespace

// Takes a single path component, not a path, and it must not be empty because `name.back()` reads
// its last character. The first rule that matches supplies the reason.
std::optional<std::string> client_name_problem(std::string_view name) {
    if (name.find('\\') != std::string_view::npos)
        return "a backslash in a name would become a folder separator on the client";
    // The bytes are read as unsigned: where `char` is signed, those of non-ASCII characters would
    // be negative and count as control characters.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "a control character in a name is lost from the address the launcher fetches";
    if (name.find_first_of("#?%") != std::string_view::npos)
        return "a \"#\", \"?\" or \"%\" in a name changes the address the launcher fetches";
    if (name.find_first_of("<>:\"|*") != std::string_view::npos)
        return "Windows clients cannot hold a name with < > : \" | * in it";
    if (name.back() == '.' || name.back() == ' ')
        return "Windows drops a dot or blank at the end of a name (and the address drops the blank)";
    if (is_device_name(name)) return "Windows clients reserve this name for a device";
    return std::nullopt;
}

// Fractions of a second are dropped towards the past: 04:01:25.9 becomes 04:01:25.
std::string format_modified(fs::file_time_type time) {
    // The statement's own UTC form, the same on every system.
    return utc_text(std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(time)));
}

// Only the last component counts: "v1.2/readme" gives "file", and so do ".config" and "name.",
// while "a.TAR.GZ" gives "gz".
std::string file_type_of(std::string_view relative_path) {
    auto slash = relative_path.rfind('/');
    auto name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "file";
    return ascii_lower(name.substr(dot + 1));
}

Result<std::vector<ReleaseFile>> scan_release(fs::path const& release_dir) {
    std::error_code ec;
    // Link targets are compared with this path in canonical form, so it has to be canonical too.
    // Otherwise a release folder reached through a link would make its own files look as if they
    // lay outside.
    fs::path root = fs::canonical(release_dir, ec);
    if (ec || !fs::is_directory(root))
        return error("release folder " + release_dir.string() + " does not exist or is not a folder");

    std::vector<ReleaseFile> files;
    for (char const* source : {kGameFilesTree, kUpdatesTree}) {
        fs::path tree = root / source;
        // The status of the entry itself, not of what it leads to: a tree that is a link, even a
        // dangling one, is refused below instead of being followed or taken for absent.
        auto link_status = fs::symlink_status(tree, ec);
        if (!fs::exists(link_status)) {
            if (source == std::string_view(kUpdatesTree)) continue;
            return error("release folder " + release_dir.string() + " has no " + source + " folder");
        }
        if (fs::is_symlink(link_status) || !fs::is_directory(link_status))
            return refused(source, "must be a plain folder");
        // A list of its own for each tree keeps game files ahead of updates and lets the same path
        // occur in both trees.
        std::vector<ReleaseFile> tree_files;
        Walk walk{root, source, &tree_files};
        QL_CHECK(walk.visit(tree, ""));
        // Strings compare by unsigned byte value, so the result depends neither on the locale nor
        // on the order in which folders were listed.
        std::sort(tree_files.begin(), tree_files.end(),
                  [](ReleaseFile const& a, ReleaseFile const& b) { return a.relative_path < b.relative_path; });
        // Windows clients cannot hold two names that differ only in letter case.
        std::vector<std::pair<std::string, std::string>> folded;
        // Sorting the folded paths puts equal ones side by side, so comparing neighbours finds
        // every clash. "Data/A.txt" and "data/a.txt" both fold to "data/a.txt"; the original
        // spelling travels along for the message.
        for (auto const& file : tree_files) folded.emplace_back(to_lower_case(file.relative_path), file.relative_path);
        std::sort(folded.begin(), folded.end());
        for (size_t i = 1; i < folded.size(); ++i)
            if (folded[i].first == folded[i - 1].first)
                return refused(std::string(source) + "/" + folded[i].second,
                               "differs from " + folded[i - 1].second + " only in letter case");
        files.insert(files.end(), std::make_move_iterator(tree_files.begin()),
                     std::make_move_iterator(tree_files.end()));
    }
    return files;
}

}  // namespace ql::publish
