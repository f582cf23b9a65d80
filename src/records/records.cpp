// The field table of every wire record, and the readers and writers built on
// them. A table lists the keys in the order they are written.
#include "records/records.h"

#include "records/schema.h"

namespace ql::records {
namespace {

// Each row joins a JSON key, the descriptor of its value and an accessor for the member. The
// descriptor must fit the member's C++ type, because write_value casts the member pointer by kind
// alone.
constexpr Field kVersionFileFields[] = {
    {"version", &kStringType, member_of<&VersionFile::version>},
};
// Joins the table to its record type. The type given to reset_record must be the one whose members
// the table names.
constexpr Schema kVersionFileSchema{"struct VersionFile", kVersionFileFields, reset_record<VersionFile>};

// The two SHA-256 keys are left out when unset, while the plain strings are written even when
// empty. Wherever a row uses OmitKey it is also Presence::Optional: a key the writer may drop has
// to be one a reader can do without.
constexpr Field kFileEntryFields[] = {
    {"name", &kStringType, member_of<&FileEntry::name>},
    {"path", &kStringType, member_of<&FileEntry::path>},
    {"size", &kU64Type, member_of<&FileEntry::size>},
    {"modified", &kStringType, member_of<&FileEntry::modified>},
    {"hash", &kStringType, member_of<&FileEntry::hash>},
    {"fileType", &kStringType, member_of<&FileEntry::file_type>},
    {"sha256", &kOptionalStringType, member_of<&FileEntry::sha256>, Presence::Optional, WhenEmpty::OmitKey},
    {"blockIndexSha256", &kOptionalStringType, member_of<&FileEntry::block_index_sha256>, Presence::Optional,
     WhenEmpty::OmitKey},
};
constexpr Schema kFileEntrySchema{"struct FileEntry", kFileEntryFields, reset_record<FileEntry>};
// Wraps the schema as a value type so that records can be list elements. The list type below holds
// this object's address, so the order runs schema, record type, list type, and then the tables
// that use them.
constexpr Type kFileEntryType{Kind::Record, &kFileEntrySchema};
constexpr Type kFileEntryListType = list_of<FileEntry>(&kFileEntryType);

// Both lists share one element type, so a change to the FileEntry table shows in both. An empty
// list keeps its key and is written as [].
constexpr Field kListDistributionFields[] = {
    {"gameFiles", &kFileEntryListType, member_of<&ListDistributionResult::game_files>},
    {"updates", &kFileEntryListType, member_of<&ListDistributionResult::updates>},
};
constexpr Schema kListDistributionSchema{"struct ListDistributionResult", kListDistributionFields,
                                         reset_record<ListDistributionResult>};

// The order member is described by kU32Type, which makes the writer read it as a uint32_t and then
// widen it. A 64-bit descriptor would read past the member.
constexpr Field kArticleFields[] = {
    {"badge", &kStringType, member_of<&Article::badge>},
    {"title", &kStringType, member_of<&Article::title>},
    {"link", &kStringType, member_of<&Article::link>},
    {"order", &kU32Type, member_of<&Article::order>},
    {"description", &kStringType, member_of<&Article::description>},
};
constexpr Schema kArticleSchema{"struct Article", kArticleFields, reset_record<Article>};
constexpr Type kArticleType{Kind::Record, &kArticleSchema};
// Used by the articles key of ArticlesFile and by the writer for a bare vector at the end, so both
// give the same form for each article.
constexpr Type kArticleListType = list_of<Article>(&kArticleType);

constexpr Field kArticlesFileFields[] = {
    {"articles", &kArticleListType, member_of<&ArticlesFile::articles>},
};
constexpr Schema kArticlesFileSchema{"struct ArticlesFile", kArticlesFileFields, reset_record<ArticlesFile>};

// The table fixes only that mode is a string; it sets no limit on which strings are accepted.
constexpr Field kRepairCheckArgsFields[] = {
    {"mode", &kStringType, member_of<&RepairCheckArgs::mode>},
};
constexpr Schema kRepairCheckArgsSchema{"struct RepairCheckArgs", kRepairCheckArgsFields,
                                        reset_record<RepairCheckArgs>};

// Here hash is optional, while in FileEntry it is a plain string. The three digests are omitted
// independently, so an entry with none of them set has just path, source and size.
constexpr Field kFileToDownloadFields[] = {
    {"path", &kStringType, member_of<&FileToDownload::path>},
    {"source", &kStringType, member_of<&FileToDownload::source>},
    {"size", &kU64Type, member_of<&FileToDownload::size>},
    {"hash", &kOptionalStringType, member_of<&FileToDownload::hash>, Presence::Optional, WhenEmpty::OmitKey},
    {"sha256", &kOptionalStringType, member_of<&FileToDownload::sha256>, Presence::Optional, WhenEmpty::OmitKey},
    {"blockIndexSha256", &kOptionalStringType, member_of<&FileToDownload::block_index_sha256>, Presence::Optional,
     WhenEmpty::OmitKey},
};
constexpr Schema kFileToDownloadSchema{"struct FileToDownload", kFileToDownloadFields, reset_record<FileToDownload>};
constexpr Type kFileToDownloadType{Kind::Record, &kFileToDownloadSchema};
// Shared by DownloadUpdatesArgs and UpdateCheckResult, so a new key in the FileToDownload table
// appears in both.
constexpr Type kFileToDownloadListType = list_of<FileToDownload>(&kFileToDownloadType);

// A false wholeFiles is left out of the output. speedLimitMbps may also be absent on reading, but
// it does not ask for OmitKey.
constexpr Field kDownloadUpdatesArgsFields[] = {
    {"filesToDownload", &kFileToDownloadListType, member_of<&DownloadUpdatesArgs::files_to_download>},
    {"speedLimitMbps", &kOptionalFloatType, member_of<&DownloadUpdatesArgs::speed_limit_mbps>, Presence::Optional},
    {"wholeFiles", &kBooleanType, member_of<&DownloadUpdatesArgs::whole_files>, Presence::Optional, WhenEmpty::OmitKey},
};
constexpr Schema kDownloadUpdatesArgsSchema{"struct DownloadUpdatesArgs", kDownloadUpdatesArgsFields,
                                            reset_record<DownloadUpdatesArgs>};

// The members are written just as stored. Nothing here compares filesNeedingUpdate or upToDate
// with the length of filesToDownload, so whoever fills the record must keep them consistent.
constexpr Field kUpdateCheckResultFields[] = {
    {"upToDate", &kBooleanType, member_of<&UpdateCheckResult::up_to_date>},
    {"filesNeedingUpdate", &kU64Type, member_of<&UpdateCheckResult::files_needing_update>},
    {"filesToDownload", &kFileToDownloadListType, member_of<&UpdateCheckResult::files_to_download>},
};
constexpr Schema kUpdateCheckResultSchema{"struct UpdateCheckResult", kUpdateCheckResultFields,
                                          reset_record<UpdateCheckResult>};

// Byte counts are unsigned integers and are written without a point, while the percentage and
// speed are floats and keep one: 50 percent is written as 50.0.
constexpr Field kDownloadProgressFields[] = {
    {"currentFileIndex", &kU64Type, member_of<&DownloadProgress::current_file_index>},
    {"totalFiles", &kU64Type, member_of<&DownloadProgress::total_files>},
    {"currentFilePath", &kStringType, member_of<&DownloadProgress::current_file_path>},
    {"currentFileBytes", &kU64Type, member_of<&DownloadProgress::current_file_bytes>},
    {"currentFileTotal", &kOptionalU64Type, member_of<&DownloadProgress::current_file_total>, Presence::Optional},
    // Written as null when not finite; such a value cannot be read back.
    {"overallPercent", &kFloatType, member_of<&DownloadProgress::overall_percent>},
    {"totalBytesToDownload", &kU64Type, member_of<&DownloadProgress::total_bytes_to_download>},
    {"totalBytesDownloaded", &kU64Type, member_of<&DownloadProgress::total_bytes_downloaded>},
    {"speedBytesPerSec", &kFloatType, member_of<&DownloadProgress::speed_bytes_per_sec>},
};
constexpr Schema kDownloadProgressSchema{"struct DownloadProgress", kDownloadProgressFields,
                                         reset_record<DownloadProgress>};

// An unset error and a false launcherUpdated are both left out, so a plain success is written as
// {"success":true}.
constexpr Field kDownloadCompleteFields[] = {
    {"success", &kBooleanType, member_of<&DownloadComplete::success>},
    {"error", &kOptionalStringType, member_of<&DownloadComplete::error>, Presence::Optional, WhenEmpty::OmitKey},
    {"launcherUpdated", &kBooleanType, member_of<&DownloadComplete::launcher_updated>, Presence::Optional,
     WhenEmpty::OmitKey},
};
constexpr Schema kDownloadCompleteSchema{"struct DownloadComplete", kDownloadCompleteFields,
                                         reset_record<DownloadComplete>};

// Maps a record type to its schema at compile time. The general template has no body, so a record
// type without a specialization below does not build when it is read or written, instead of
// picking up a wrong table.
template <typename T>
constexpr Schema const& schema_of();
// The specializations return references to namespace-scope constants, so the result stays valid
// for the whole run. They have to stand before the templates below that use them.
template <>
constexpr Schema const& schema_of<VersionFile>() {
    return kVersionFileSchema;
}
template <>
constexpr Schema const& schema_of<FileEntry>() {
    return kFileEntrySchema;
}
template <>
constexpr Schema const& schema_of<ListDistributionResult>() {
    return kListDistributionSchema;
}
template <>
constexpr Schema const& schema_of<Article>() {
    return kArticleSchema;
}
template <>
constexpr Schema const& schema_of<ArticlesFile>() {
    return kArticlesFileSchema;
}
template <>
constexpr Schema const& schema_of<RepairCheckArgs>() {
    return kRepairCheckArgsSchema;
}
template <>
constexpr Schema const& schema_of<FileToDownload>() {
    return kFileToDownloadSchema;
}
template <>
constexpr Schema const& schema_of<DownloadUpdatesArgs>() {
    return kDownloadUpdatesArgsSchema;
}
template <>
constexpr Schema const& schema_of<UpdateCheckResult>() {
    return kUpdateCheckResultSchema;
}
template <>
constexpr Schema const& schema_of<DownloadProgress>() {
    return kDownloadProgressSchema;
}
template <>
constexpr Schema const& schema_of<DownloadComplete>() {
    return kDownloadCompleteSchema;
}

// Chooses the schema from T and passes the record as an untyped pointer. Since write_record cannot
// check that the two belong together, deriving both from the same T is what keeps them matched.
template <typename T>
std::string write_one(T const& record) {
    std::string out;
    write_record(out, schema_of<T>(), &record);
    return out;
}

}  // namespace

// Schema and destination both come from T, as in write_one, because read_record too gets only an
// untyped pointer.
template <typename T>
Result<T> read(std::string_view json, Origin origin) {
    // The braces value-initialize the record, so numbers and booleans have defined values before
    // read_record is given it.
    T record{};
    QL_CHECK(read_record(json, origin, schema_of<T>(), &record));
    return record;
}

// The body of read is defined in this source file, so other source files can link only to the
// instantiations listed here. A new record type needs a line here as well as its table and its
// schema_of specialization.
template Result<VersionFile> read(std::string_view, Origin);
template Result<FileEntry> read(std::string_view, Origin);
template Result<ListDistributionResult> read(std::string_view, Origin);
template Result<Article> read(std::string_view, Origin);
template Result<ArticlesFile> read(std::string_view, Origin);
template Result<RepairCheckArgs> read(std::string_view, Origin);
template Result<FileToDownload> read(std::string_view, Origin);
template Result<DownloadUpdatesArgs> read(std::string_view, Origin);
template Result<UpdateCheckResult> read(std::string_view, Origin);
template Result<DownloadProgress> read(std::string_view, Origin);
template Result<DownloadComplete> read(std::string_view, Origin);

// This and the next four readers fix the record type by name, so callers need no template
// argument. They pass json and origin on unchanged and return the result of read as it is.
Result<VersionFile> read_version_file(std::string_view json, Origin origin) {
    return read<VersionFile>(json, origin);
}
Result<ListDistributionResult> read_list_distribution(std::string_view json, Origin origin) {
    return read<ListDistributionResult>(json, origin);
}
Result<ArticlesFile> read_articles_file(std::string_view json, Origin origin) {
    return read<ArticlesFile>(json, origin);
}
Result<RepairCheckArgs> read_repair_check_args(std::string_view json, Origin origin) {
    return read<RepairCheckArgs>(json, origin);
}
Result<DownloadUpdatesArgs> read_download_updates_args(std::string_view json, Origin origin) {
    return read<DownloadUpdatesArgs>(json, origin);
}

// The write overloads are told apart by the argument's type alone, and each passes its record to
// write_one, which picks the matching schema. A new record type needs its own overload here.
std::string write(VersionFile const& record) {
    return write_one(record);
}
std::string write(FileEntry const& record) {
    return write_one(record);
}
std::string write(ListDistributionResult const& record) {
    return write_one(record);
}
std::string write(Article const& record) {
    return write_one(record);
}
std::string write(ArticlesFile const& record) {
    return write_one(record);
}
std::string write(RepairCheckArgs const& record) {
    return write_one(record);
}
std::string write(FileToDownload const& record) {
    return write_one(record);
}
std::string write(DownloadUpdatesArgs const& record) {
    return write_one(record);
}
std::string write(UpdateCheckResult const& record) {
    return write_one(record);
}
std::string write(DownloadProgress const& record) {
    return write_one(record);
}
std::string write(DownloadComplete const& record) {
    return write_one(record);
}

// Writes a bare JSON array, without the "articles" key that ArticlesFile puts around it; an empty
// vector gives []. A vector has no schema of its own, so this goes through write_value with the
// list type, not through write_one.
std::string write(std::vector<Article> const& articles) {
    std::string out;
    write_value(out, kArticleListType, &articles);
    return out;
}

}  // namespace ql::records
