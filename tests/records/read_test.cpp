// Reading records: the field rules, the error texts and their positions.
#include <gtest/gtest.h>

#include <string>

#include "records/records.h"

namespace ql::records {
namespace {

// "ok" or the reader's error text, for tables that mix both.
template <typename T>
std::string outcome(std::string_view json, Origin origin = Origin::Document) {
    // With the default origin, the expected text must also hold the line and column.
    // Origin::Argument gives the same message without that ending, so one helper covers both
    // forms.
    auto result = read<T>(json, origin);
    // A record that was read is dropped here, so "ok" says that the text was accepted and nothing
    // about the values. Tests that care about values call a reader directly.
    return result.ok() ? "ok" : result.error_text();
}

// The innermost array is empty, so the depth equals the number of opening brackets:
// nested_arrays(2) is "[[]]".
std::string nested_arrays(size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

// Holds the six fields an entry must have and neither of the optional digests. Tests splice
// further fields in before the last character, so it must keep ending in the closing brace. The
// raw literal holds two backslashes, the JSON escape for one.
constexpr std::string_view kEntry =
    R"({"name":"a.pak","path":"data\\a.pak","size":12,"modified":"2024-01-01","hash":"0a1b2c3d","fileType":"pak"})";

// The text before the entry is 14 characters long, so the entry starts at column 15. The expected
// columns below depend on that, and a change to this prefix shifts them.
std::string list_with(std::string_view entry) {
    return R"({"gameFiles":[)" + std::string(entry) + R"(],"updates":[]})";
}

// The size goes in as raw JSON, so a caller can pass a number, null or a quoted string. Inside
// list_with its first character is at column 45, and a scalar error is reported at its last: "1.5"
// gives column 47.
std::string entry_with_size(std::string_view size) {
    return R"({"name":"a","path":"p","size":)" + std::string(size) + R"(,"modified":"m","hash":"h","fileType":"t"})";
}

// Whole messages are compared, so a change of wording or of position fails a row. A wrong scalar
// is reported at its last character (null at 12 to 15 gives 15), an array or object at its opening
// bracket, and a missing field at the brace that closes the record.
TEST(ReadRecords, VersionFileTexts) {
    struct Case {
        // Owns its text because some rows are built at run time, and one holds a NUL byte that
        // needs an explicit length: {"version":"a, the NUL and b"} make 17 bytes.
        std::string json;
        std::string expected;
    };
    // Syntax errors point at the character that broke the rule, so a trailing comma is reported at
    // the bracket after it. Input that ends early gives the last position reached, which is column
    // 0 for empty text. Bad UTF-8 is reported at the closing quote: in the \xED\xA0\x80 row the
    // three bytes take one column, 13, and the quote is at 14.
    Case const cases[] = {
        {R"({"version":"1.2.3"})", "ok"},
        {" \t\r\n{\"version\":\"1\"}\n\r\t ", "ok"},
        // An unknown key is skipped whatever its value, if well-formed.
        {R"({"version":"1","extra":[{"a":[1,{"b":null}]},{"c":"d"}],"more":-1.5e3})", "ok"},
        {R"({"extra":[{"a":[1,}],"version":"1"})", "expected value at line 1 column 19"},
        {R"({"extra":[1,],"version":"1"})", "trailing comma at line 1 column 13"},
        {R"({"extra":tru,"version":"1"})", "expected ident at line 1 column 13"},
        {R"({"Version":"1"})", "missing field `version` at line 1 column 15"},
        {R"({})", "missing field `version` at line 1 column 2"},
        {R"({"version":null})", "invalid type: null, expected a string at line 1 column 15"},
        {R"({"version":1})", "invalid type: integer `1`, expected a string at line 1 column 12"},
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected a string at line 1 column 14"},
        {R"({"version":true})", "invalid type: boolean `true`, expected a string at line 1 column 15"},
        {R"({"version":["1"]})", "invalid type: sequence, expected a string at line 1 column 12"},
        {R"({"version":{}})", "invalid type: map, expected a string at line 1 column 12"},
        {"{\"version\":\"1\",\n  \"version\":\"2\"}", "duplicate field `version` at line 2 column 11"},
        {R"({"version":"1"} x)", "trailing characters at line 1 column 17"},
        {R"({"version":"1"}{})", "trailing characters at line 1 column 16"},
        {"{\"version\":\"1\"}\f", "trailing characters at line 1 column 16"},
        {"\xEF\xBB\xBF{\"version\":\"1\"}", "expected value at line 1 column 1"},
        {"\xC2\xA0{\"version\":\"1\"}", "expected value at line 1 column 1"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {R"(["1"])", "invalid type: sequence, expected struct VersionFile at line 1 column 1"},
        {R"("1")", "invalid type: string \"1\", expected struct VersionFile at line 1 column 3"},
        {R"(null)", "invalid type: null, expected struct VersionFile at line 1 column 4"},
        {R"({"version":"1")", "EOF while parsing an object at line 1 column 14"},
        {R"({"version":"1)", "EOF while parsing a string at line 1 column 13"},
        {R"({"version")", "EOF while parsing an object at line 1 column 10"},
        {R"({"version" "1"})", "expected `:` at line 1 column 12"},
        {R"({"version":"1" "x":1})", "expected `,` or `}` at line 1 column 16"},
        {R"({version:"1"})", "key must be a string at line 1 column 2"},
        {R"({"version":"1",})", "trailing comma at line 1 column 16"},
        {R"({"version":})", "expected value at line 1 column 12"},
        {R"({"x":[1 2],"version":"1"})", "expected `,` or `]` at line 1 column 9"},
        {R"({"x":[1,2)", "EOF while parsing a list at line 1 column 9"},
        {R"({"x":01,"version":"1"})", "expected `,` or `}` at line 1 column 7"},
        {R"({"x":1.,"version":"1"})", "invalid number at line 1 column 8"},
        {R"({"x":-,"version":"1"})", "invalid number at line 1 column 7"},
        // A skipped value may hold any well-formed number, even one no double holds.
        {R"({"x":1e999,"version":"1"})", "ok"},
        {R"({"x":[-0e400,)" + std::string(400, '9') + R"(],"version":"1"})", "ok"},
        {R"({"x":1e999,"version":2})", "invalid type: integer `2`, expected a string at line 1 column 22"},
        {R"({"version":1e999})", "invalid type: floating point `1e999`, expected a string at line 1 column 16"},
        {R"({"x":1e999x,"version":"1"})", "expected `,` or `}` at line 1 column 11"},
        {R"({"s":"a\"1e999","t":"b\\","x":1e999,"version":"-1e999"})", "ok"},
        {R"({"x":1e999,"version":"1"} x)", "trailing characters at line 1 column 27"},
        {R"({"version":"a\qb"})", "invalid escape at line 1 column 14"},
        {R"({"version":"a\u12G4"})", "invalid escape at line 1 column 14"},
        {"{\"version\":\"a\tb\"}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {std::string("{\"version\":\"a\0b\"}", 17),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 14"},
        {"{\"version\":\"a\xFF\"}", "invalid unicode code point at line 1 column 15"},
        {"{\"version\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 14"},
        {"{\"version\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 14"},
        {"{\"\xFF\":1,\"version\":\"1\"}", "invalid unicode code point at line 1 column 4"},
        {"{\"x\":{\"\xFF\":1},\"version\":\"1\"}", "invalid unicode code point at line 1 column 9"},
        {"{\"x\":[\"\xFF\"],\"version\":\"1\"}", "invalid unicode code point at line 1 column 9"},
        {R"({"version":"\uD800"})", "lone leading surrogate in hex escape at line 1 column 13"},
        {R"({"version":"\uDC00"})", "invalid unicode code point at line 1 column 19"},
        // Columns count characters, not bytes.
        {"{\"é\":1,\"version\":2}", "invalid type: integer `2`, expected a string at line 1 column 18"},
    };
    for (Case const& c : cases) {
        // The rows share one assertion, so the input is added to the failure message to tell which
        // row broke.
        SCOPED_TRACE(c.json);
        EXPECT_EQ(outcome<VersionFile>(c.json), c.expected);
    }
}

TEST(ReadRecords, StringsAreDecoded) {
    auto file = read_version_file(R"({"version":"a\"b\\c\/d\n\u00e9\ud83d\ude00\u0000"})");
    ASSERT_TRUE(file.ok()) << file.error_text();
    // The length is given because the expected text ends in a NUL, which a plain literal would
    // lose. It is 8 ASCII bytes, 2 for é, 4 for the emoji and 1 for the NUL, 15 together.
    EXPECT_EQ(file->version, std::string("a\"b\\c/d\n\xC3\xA9\xF0\x9F\x98\x80\0", 15));
}

// Arrays and objects count towards one shared depth, even inside a value that is skipped. The
// outer object plus 127 arrays make exactly 128 levels and pass, and one more array fails.
TEST(ReadRecords, NestingDeeperThan128LevelsFails) {
    // The object itself is the first level.
    EXPECT_EQ(outcome<VersionFile>(R"({"version":"1","x":)" + nested_arrays(127) + "}"), "ok");
    // The text before the arrays is 19 characters long, so the first bracket is at column 20 and
    // the 128th at 147. That bracket would open level 129, and the error points at it.
    EXPECT_EQ(outcome<VersionFile>(R"({"version":"1","x":)" + nested_arrays(128) + "}"),
              "recursion limit exceeded at line 1 column 147");
    // Far deeper input stops at the limit instead of exhausting the stack.
    EXPECT_EQ(outcome<VersionFile>("{\"x\":" + std::string(1'000'000, '['), Origin::Argument),
              "recursion limit exceeded");
    // Nested braces never get near the limit: the object under "x" needs a quoted key, finds
    // another brace instead and fails there.
    EXPECT_EQ(outcome<ListDistributionResult>(R"({"x":)" + std::string(200, '{'), Origin::Argument),
              "key must be a string");
}

// Signed releases add "sha256" to list entries and download items. Lists
// and pages without it read as before, and nothing writes the key unless it
// is set, so older readers never meet it.
TEST(ReadRecords, Sha256IsOptionalAndOnlyWrittenWhenSet) {
    // 64 characters, the length of a SHA-256 digest written in hex.
    std::string const digest(64, 'a');
    auto plain = read<FileEntry>(kEntry);
    ASSERT_TRUE(plain.ok()) << plain.error_text();
    EXPECT_FALSE(plain->sha256.has_value());
    // An unset digest must leave the key out altogether. Writing it as null, as is done for an
    // unset speed limit, would fail here.
    EXPECT_EQ(write(*plain).find("sha256"), std::string::npos);

    std::string signed_entry(kEntry);
    // size() - 1 is the index of the closing brace, so the new field lands just inside the object.
    // The inserted text begins with a comma because other fields come before it.
    signed_entry.insert(signed_entry.size() - 1, R"(,"sha256":")" + digest + "\"");
    auto with_digest = read<FileEntry>(signed_entry);
    ASSERT_TRUE(with_digest.ok()) << with_digest.error_text();
    EXPECT_EQ(with_digest->sha256, digest);
    // A second pass through writer and reader shows that a set digest is written under the same
    // key the reader looks for.
    EXPECT_EQ(read<FileEntry>(write(*with_digest))->sha256, digest);

    auto item = read<FileToDownload>(R"({"path":"a","source":"updates","size":1,"sha256":")" + digest + "\"}",
                                     Origin::Argument);
    ASSERT_TRUE(item.ok()) << item.error_text();
    EXPECT_EQ(item->sha256, digest);
    // The digest is left out of the initializer and stays unset. Comparing the whole text also
    // rules out a null or an empty string in its place.
    EXPECT_EQ(write(FileToDownload{.path = "a", .source = "updates", .size = 1}),
              R"({"path":"a","source":"updates","size":1})");
}

// Block indexes and the full repair add "blockIndexSha256" to entries and
// items and "wholeFiles" to the download arguments: absent, they read as
// nothing (false), and unset they are never written.
TEST(ReadRecords, BlockIndexDigestAndWholeFilesAreAdditive) {
    std::string const digest(64, 'b');
    std::string indexed(kEntry);
    // Put in just before the closing brace, like the sha256 field in the test above.
    indexed.insert(indexed.size() - 1, R"(,"blockIndexSha256":")" + digest + "\"");
    auto entry = read<FileEntry>(indexed);
    ASSERT_TRUE(entry.ok()) << entry.error_text();
    EXPECT_EQ(entry->block_index_sha256, digest);
    EXPECT_EQ(read<FileEntry>(write(*entry))->block_index_sha256, digest);
    EXPECT_EQ(write(*read<FileEntry>(kEntry)).find("blockIndexSha256"), std::string::npos);

    // The file list is the one key given, so this also shows that the speed limit and the
    // whole-files flag may both be missing.
    auto args = read_download_updates_args(R"({"filesToDownload":[]})");
    ASSERT_TRUE(args.ok()) << args.error_text();
    EXPECT_FALSE(args->whole_files);
    // False is the same as absent for a reader, so the writer leaves the key out instead of
    // writing false.
    EXPECT_EQ(write(*args).find("wholeFiles"), std::string::npos);
    auto whole = read_download_updates_args(R"({"filesToDownload":[],"wholeFiles":true})");
    ASSERT_TRUE(whole.ok()) << whole.error_text();
    EXPECT_TRUE(whole->whole_files);
    EXPECT_NE(write(*whole).find(R"("wholeFiles":true)"), std::string::npos);
    // An optional key is still checked for its type when present: a string is refused and not
    // taken as true or ignored.
    EXPECT_FALSE(read_download_updates_args(R"({"filesToDownload":[],"wholeFiles":"yes"})").ok());
}

TEST(ReadRecords, ListDistribution) {
    // The "version" key does not belong to this record and is skipped. The same entry appears
    // twice on purpose, since equal elements are kept and not merged.
    auto list = read_list_distribution(R"({"version":"9","gameFiles":[)" + std::string(kEntry) + "," +
                                       std::string(kEntry) + R"(],"updates":[]})");
    ASSERT_TRUE(list.ok()) << list.error_text();
    // Stops the test here if the count is wrong, because the lines below index the second element.
    ASSERT_EQ(list->game_files.size(), 2u);
    EXPECT_TRUE(list->updates.empty());
    // Looks at the second element, so the fields are also proven right for an entry that follows a
    // comma.
    FileEntry const& entry = list->game_files[1];
    EXPECT_EQ(entry.name, "a.pak");
    EXPECT_EQ(entry.path, "data\\a.pak");
    EXPECT_EQ(entry.size, 12u);
    EXPECT_EQ(entry.modified, "2024-01-01");
    EXPECT_EQ(entry.hash, "0a1b2c3d");
    EXPECT_EQ(entry.file_type, "pak");

    struct Case {
        std::string json;
        std::string expected;
    };
    // A size must be an integer literal from 0 to 18446744073709551615, which is 2^64 - 1. A
    // fraction or exponent makes it a floating point number even when its value is whole, so 1.0
    // and 1e3 fail by type, while -1, -0 and 2^64 fail by value.
    Case const cases[] = {
        {R"({"gameFiles":[]})", "missing field `updates` at line 1 column 16"},
        {R"({"updates":[]})", "missing field `gameFiles` at line 1 column 14"},
        {R"({"gameFiles":[],"updates":null})", "invalid type: null, expected a sequence at line 1 column 30"},
        {R"({"gameFiles":{},"updates":[]})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"gameFiles":[[]],"updates":[]})", "invalid type: sequence, expected struct FileEntry at line 1 column 15"},
        {R"({"gameFiles":[],"updates":[],"gameFiles":[]})", "duplicate field `gameFiles` at line 1 column 40"},
        {list_with(entry_with_size("0")), "ok"},
        {list_with(entry_with_size("-0")), "invalid value: integer `-0`, expected u64 at line 1 column 46"},
        {list_with(entry_with_size("18446744073709551615")), "ok"},
        {list_with(entry_with_size("18446744073709551616")),
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 64"},
        {list_with(entry_with_size("-1")), "invalid value: integer `-1`, expected u64 at line 1 column 46"},
        {list_with(entry_with_size("1.5")), "invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
        {list_with(entry_with_size("1.0")), "invalid type: floating point `1.0`, expected u64 at line 1 column 47"},
        {list_with(entry_with_size("1e3")), "invalid type: floating point `1e3`, expected u64 at line 1 column 47"},
        {list_with(entry_with_size("\"12\"")), "invalid type: string \"12\", expected u64 at line 1 column 48"},
        {list_with(entry_with_size("null")), "invalid type: null, expected u64 at line 1 column 48"},
        {list_with(entry_with_size(std::string(400, '9'))),
         "invalid value: integer `" + std::string(400, '9') + "`, expected u64 at line 1 column 444"},
        // One bad element fails the whole list.
        {list_with(std::string(kEntry) + R"(,{"name":"b","path":"b","size":1,"modified":"m","fileType":"t"})"),
         "missing field `hash` at line 1 column 183"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(outcome<ListDistributionResult>(c.json), c.expected);
    }
    // "ok" in the table does not show that the number survived. A double cannot hold 2^64 - 1 and
    // would round it to 2^64, so the value is compared here as an integer.
    auto read_size = read_list_distribution(list_with(entry_with_size("18446744073709551615")));
    ASSERT_TRUE(read_size.ok());
    EXPECT_EQ(read_size->game_files[0].size, 18446744073709551615u);
}

// An order must fit 32 bits: 4294967295 is accepted and one more is refused. An empty badge is a
// valid string, but null is not.
TEST(ReadRecords, Articles) {
    auto file = read_articles_file(
        R"({"articles":[{"badge":"","title":"T","link":"https://x","order":4294967295,"description":"**b**"}]})");
    ASSERT_TRUE(file.ok()) << file.error_text();
    ASSERT_EQ(file->articles.size(), 1u);
    EXPECT_EQ(file->articles[0].badge, "");
    EXPECT_EQ(file->articles[0].order, 4294967295u);
    // The asterisks come through as they were sent, so the reader does not interpret the markup in
    // a description.
    EXPECT_EQ(file->articles[0].description, "**b**");

    struct Case {
        std::string json;
        std::string expected;
    };
    // Both parameters are raw JSON, so a string needs its own quotes. The badge starts at column
    // 23. With "New" as the badge the order starts at column 60, so the ten digits of 4294967296
    // end at 69.
    auto article = [](std::string_view badge, std::string_view order) {
        return R"({"articles":[{"badge":)" + std::string(badge) + R"(,"title":"T","link":"L","order":)" +
               std::string(order) + R"(,"description":"D"}]})";
    };
    // The missing description is reported at column 58, the brace that closes the article, and not
    // at the end of the file's outer object.
    Case const cases[] = {
        {article("null", "1"), "invalid type: null, expected a string at line 1 column 26"},
        {article("\"New\"", "4294967296"), "invalid value: integer `4294967296`, expected u32 at line 1 column 69"},
        {article("\"New\"", "-3"), "invalid value: integer `-3`, expected u32 at line 1 column 61"},
        {article("\"New\"", "2.0"), "invalid type: floating point `2.0`, expected u32 at line 1 column 62"},
        {R"({"articles":[{"badge":"","title":"T","link":"L","order":1}]})",
         "missing field `description` at line 1 column 58"},
        {R"({"articles":[]})", "ok"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(outcome<ArticlesFile>(c.json), c.expected);
    }
}

// An argument's error text ends after the message itself. The second input has a line break, so a
// position would show there if one were added.
TEST(ReadRecords, PageArgumentsCarryNoPosition) {
    EXPECT_EQ(outcome<RepairCheckArgs>("{}", Origin::Argument), "missing field `mode`");
    EXPECT_EQ(outcome<RepairCheckArgs>("{\n\"mode\":3}", Origin::Argument),
              "invalid type: integer `3`, expected a string");
    // Text left over after a complete record is an error for arguments too. Only the position is
    // dropped.
    EXPECT_EQ(outcome<RepairCheckArgs>(R"({"mode":"quick"} ])", Origin::Argument), "trailing characters");
    // The readers of arguments default to the argument form.
    auto missing = read_repair_check_args("{}");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "missing field `mode`");
    auto mode = read_repair_check_args(R"({"mode":"full"})");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode->mode, "full");
}

TEST(ReadRecords, DownloadUpdatesArgsSpeedLimit) {
    struct Case {
        // Pasted in right after the file list, so a non-empty tail has to begin with a comma.
        std::string_view tail;
        std::optional<double> limit;
    };
    // A missing limit and null both read as no limit, while 0 is a limit that is set. The field is
    // a double, so 2^64 is fine here although a size would refuse it, and 1e-400 is too small for
    // a double and becomes 0. The last row shows that an oversized number under an unknown key
    // does not disturb the limit.
    Case const cases[] = {
        {"", std::nullopt},
        {R"(,"speedLimitMbps":null)", std::nullopt},
        {R"(,"speedLimitMbps":0)", 0.0},
        {R"(,"speedLimitMbps":5)", 5.0},
        {R"(,"speedLimitMbps":2.5)", 2.5},
        {R"(,"speedLimitMbps":-1e-2)", -0.01},
        {R"(,"speedLimitMbps":18446744073709551616)", 18446744073709551616.0},
        {R"(,"speedLimitMbps":1e-400)", 0.0},
        {R"(,"speedLimitMbps":0e400)", 0.0},
        {R"(,"speedLimitMbps":1e-10,"other":1e999)", 1e-10},
    };
    for (Case const& c : cases) {
        std::string json =
            R"({"filesToDownload":[{"path":"a/b","source":"updates","size":3}])" + std::string(c.tail) + "}";
        SCOPED_TRACE(json);
        auto args = read_download_updates_args(json);
        ASSERT_TRUE(args.ok()) << args.error_text();
        // Compares optionals, so an empty one and one that holds 0.0 count as different.
        EXPECT_EQ(args->speed_limit_mbps, c.limit);
        ASSERT_EQ(args->files_to_download.size(), 1u);
        EXPECT_EQ(args->files_to_download[0].path, "a/b");
        EXPECT_EQ(args->files_to_download[0].source, "updates");
        EXPECT_EQ(args->files_to_download[0].size, 3u);
    }
    EXPECT_EQ(outcome<DownloadUpdatesArgs>(R"({"filesToDownload":[],"speedLimitMbps":"5"})", Origin::Argument),
              "invalid type: string \"5\", expected f64");
    // The largest double is about 1.8e308, so 2e308 is well-formed JSON that the field cannot
    // hold. The same number under an unknown key would be skipped. This call uses the document
    // form, which adds the position of the last digit, column 44.
    EXPECT_EQ(outcome<DownloadUpdatesArgs>(R"({"filesToDownload":[],"speedLimitMbps":2e308})"),
              "number out of range at line 1 column 44");
    EXPECT_EQ(outcome<DownloadUpdatesArgs>(R"({"speedLimitMbps":1})", Origin::Argument),
              "missing field `filesToDownload`");
    // A fault inside a list item fails the whole record, and the message names the field but not
    // the item.
    EXPECT_EQ(
        outcome<DownloadUpdatesArgs>(R"({"filesToDownload":[{"path":"a","source":"updates"}]})", Origin::Argument),
        "missing field `size`");
}

}  // namespace
}  // namespace ql::records
