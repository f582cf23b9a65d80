// The JSON records that cross the back end's boundaries: the file server's
// documents, the page's command arguments, command replies and event payloads.
// Reading enforces the field rules and produces the fixed error texts; writing
// is compact and in each record's key order. Used by every command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ql::records {

// Server documents.
struct VersionFile {
    std::string version;
};

struct FileEntry {
    std::string name;
    std::string path;
    uint64_t size = 0;
    std::string modified;
    std::string hash;
    std::string file_type;  // "fileType"
    // "sha256": 64 lower-case hex digits, in lists of signed releases only;
    // absent from older lists and never written when unset.
    std::optional<std::string> sha256 = std::nullopt;
    // "blockIndexSha256": the SHA-256 of the file's block index, published
    // beside the files for larger files (docs/publishing.md). Its presence
    // says an index exists; absent from older lists, never written when unset.
    std::optional<std::string> block_index_sha256 = std::nullopt;
};

struct ListDistributionResult {
    std::vector<FileEntry> game_files;  // "gameFiles"
    std::vector<FileEntry> updates;     // "updates"
};

struct Article {
    std::string badge;
    std::string title;
    std::string link;
    uint32_t order = 0;
    std::string description;
};

struct ArticlesFile {
    std::vector<Article> articles;
};

// Command arguments.
struct RepairCheckArgs {
    std::string mode;
};

struct FileToDownload {
    std::string path;
    std::string source;
    uint64_t size = 0;
    // "hash": the list's XXH32 text, lower case; when present the download
    // checks the body against it and against `size`. Absent from older callers.
    // (Initialised so that a brace list without it stays complete.)
    std::optional<std::string> hash = std::nullopt;
    // "sha256": copied from a signed list's entry; when set, the download
    // run checks the fetched body against it. Never written when unset.
    std::optional<std::string> sha256 = std::nullopt;
    // "blockIndexSha256": copied from the list's entry; when set, the
    // download run may reuse local data for the file (docs/update.md).
    std::optional<std::string> block_index_sha256 = std::nullopt;
};

struct DownloadUpdatesArgs {
    std::vector<FileToDownload> files_to_download;  // "filesToDownload"
    std::optional<double> speed_limit_mbps;         // "speedLimitMbps"; absent or null: none
    // "wholeFiles": every file fetched whole, nothing local reused (the full
    // repair). Absent: false; never written when false.
    bool whole_files = false;
};

// Replies and event payloads.
struct UpdateCheckResult {
    bool up_to_date = true;
    uint64_t files_needing_update = 0;
    std::vector<FileToDownload> files_to_download;
};

struct DownloadProgress {
    uint64_t current_file_index = 0;
    uint64_t total_files = 0;
    std::string current_file_path;
    uint64_t current_file_bytes = 0;
    std::optional<uint64_t> current_file_total;
    double overall_percent = 0;
    uint64_t total_bytes_to_download = 0;
    uint64_t total_bytes_downloaded = 0;
    double speed_bytes_per_sec = 0;
};

struct DownloadComplete {
    bool success = true;
    std::optional<std::string> error;
    // The run replaced the running launcher's own file: the next start uses
    // the new one. Written only when true.
    bool launcher_updated = false;
};

// Where the text being read came from. A document (the file server's bodies,
// files) gets " at line L column C" appended to its error texts; a command
// argument taken out of the page's payload does not.
enum class Origin { Document, Argument };

// Reading: `json` must hold exactly one JSON object (JSON white space around
// it allowed). On failure the error text is the reader's, for example
// "missing field `updates` at line 1 column 17".
Result<VersionFile> read_version_file(std::string_view json, Origin origin = Origin::Document);
Result<ListDistributionResult> read_list_distribution(std::string_view json, Origin origin = Origin::Document);
Result<ArticlesFile> read_articles_file(std::string_view json, Origin origin = Origin::Document);
Result<RepairCheckArgs> read_repair_check_args(std::string_view json, Origin origin = Origin::Argument);
Result<DownloadUpdatesArgs> read_download_updates_args(std::string_view json, Origin origin = Origin::Argument);

// The same for any record of this file (round trips, tools, tests), e.g.
// read<DownloadProgress>(text). Defined for exactly the records above.
template <typename T>
Result<T> read(std::string_view json, Origin origin = Origin::Document);

// Writing: compact JSON text in the record's key order.
std::string write(VersionFile const&);
std::string write(FileEntry const&);
std::string write(ListDistributionResult const&);
std::string write(Article const&);
std::string write(std::vector<Article> const&);  // the reply of fetch_articles
std::string write(ArticlesFile const&);
std::string write(RepairCheckArgs const&);
std::string write(FileToDownload const&);
std::string write(DownloadUpdatesArgs const&);
std::string write(UpdateCheckResult const&);
std::string write(DownloadProgress const&);
std::string write(DownloadComplete const&);

// JSON building blocks shared with the bridge, the headless runner and the
// settings file.
// How a JSON string literal is escaped. ScriptSafe is for text evaluated as
// script in the page: it also escapes "<" (no "</script>" or "<!--"), U+2028
// and U+2029, and writes a byte that is not UTF-8 as the escape \ufffd.
enum class StringEscaping { Standard, ScriptSafe };
std::string write_string(std::string_view text,
                         StringEscaping escaping = StringEscaping::Standard);  // a JSON string literal
std::string write_float(double value);  // shortest form that reads back; null if not finite

// The invoke payload of a command: one JSON object of named arguments.
// `member` finds the raw JSON text of the value stored under `key` (the first
// occurrence), so that it can be read as that argument's record. Fails when
// the payload is not a well-formed JSON object.
class Payload {
public:
    static Result<Payload> parse(std::string_view json);
    std::optional<std::string_view> member(std::string_view key) const;

private:
    struct Member {
        std::string key;    // unescaped
        size_t offset = 0;  // raw value text within text_
        size_t length = 0;
    };
    std::vector<Member> members_;
    std::string text_;
};

}  // namespace ql::records
