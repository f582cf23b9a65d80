// Writing records: compact text, key order, escapes, float forms, and texts
// that read back to the same record.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "records/records.h"

namespace ql::records {
namespace {

// Whole texts are compared, so the order of the keys and the absence of spaces are part of what is
// checked.
TEST(WriteRecords, EventPayloadsAndReplies) {
    DownloadProgress progress;
    progress.current_file_index = 2;
    progress.total_files = 7;
    progress.current_file_path = "data/a.pak";
    progress.current_file_bytes = 512;
    progress.overall_percent = 100;
    progress.total_bytes_to_download = 4096;
    progress.total_bytes_downloaded = 1024;
    // JSON has no way to write NaN, so a speed that is not a number is expected as null.
    progress.speed_bytes_per_sec = std::nan("");
    // Copied after the shared fields are set, so the two progress rows differ in the file total
    // and the speed and in nothing else.
    DownloadProgress sized = progress;
    sized.current_file_total = 2048;
    sized.speed_bytes_per_sec = 1048576.5;

    // The values are matched to members by position, so a new member in the middle of the record
    // would shift the ones after it.
    UpdateCheckResult pending{false, 2, {{"data/a.pak", "game-files", 10}, {"b", "updates", 0}}};

    struct Case {
        std::string written;
        std::string_view expected;
    };
    // Unset values follow three rules. An unset error is left out, though an empty one is written.
    // An unset file total or speed limit is written as null. The launcher flag appears only when
    // true. A whole number in a double field keeps its ".0", so 100 becomes 100.0.
    Case const cases[] = {
        {write(DownloadComplete{true, std::nullopt}), R"({"success":true})"},
        {write(DownloadComplete{false, "cancelled"}), R"({"success":false,"error":"cancelled"})"},
        {write(DownloadComplete{false, ""}), R"({"success":false,"error":""})"},
        // A run that replaced the running launcher says so; false is never written.
        {write(DownloadComplete{true, std::nullopt, true}), R"({"success":true,"launcherUpdated":true})"},
        {write(DownloadComplete{true, std::nullopt, false}), R"({"success":true})"},
        {write(UpdateCheckResult{}), R"({"upToDate":true,"filesNeedingUpdate":0,"filesToDownload":[]})"},
        {write(pending),
         R"({"upToDate":false,"filesNeedingUpdate":2,"filesToDownload":[{"path":"data/a.pak","source":"game-files","size":10},{"path":"b","source":"updates","size":0}]})"},
        {write(progress),
         R"({"currentFileIndex":2,"totalFiles":7,"currentFilePath":"data/a.pak","currentFileBytes":512,"currentFileTotal":null,"overallPercent":100.0,"totalBytesToDownload":4096,"totalBytesDownloaded":1024,"speedBytesPerSec":null})"},
        {write(sized),
         R"({"currentFileIndex":2,"totalFiles":7,"currentFilePath":"data/a.pak","currentFileBytes":512,"currentFileTotal":2048,"overallPercent":100.0,"totalBytesToDownload":4096,"totalBytesDownloaded":1024,"speedBytesPerSec":1048576.5})"},
        {write(std::vector<Article>{{"New", "Title", "https://l", 3, "Body"}, {}}),
         R"([{"badge":"New","title":"Title","link":"https://l","order":3,"description":"Body"},{"badge":"","title":"","link":"","order":0,"description":""}])"},
        {write(std::vector<Article>{}), "[]"},
        {write(ArticlesFile{}), R"({"articles":[]})"},
        {write(ListDistributionResult{{{"n", "p", 18446744073709551615u, "m", "h", "t"}}, {}}),
         R"({"gameFiles":[{"name":"n","path":"p","size":18446744073709551615,"modified":"m","hash":"h","fileType":"t"}],"updates":[]})"},
        {write(VersionFile{"1.0"}), R"({"version":"1.0"})"},
        {write(RepairCheckArgs{"quick"}), R"({"mode":"quick"})"},
        {write(DownloadUpdatesArgs{{}, std::nullopt}), R"({"filesToDownload":[],"speedLimitMbps":null})"},
        {write(DownloadUpdatesArgs{{}, 2.0}), R"({"filesToDownload":[],"speedLimitMbps":2.0})"},
    };
    for (Case const& c : cases) EXPECT_EQ(c.written, c.expected);
}

// Digits are the fewest that read back to the same double, which is why 0.1 + 0.2 needs 17 of
// them.
TEST(WriteRecords, FloatForms) {
    struct Case {
        double value;
        std::string_view expected;
    };
    // The rows sit on both sides of each switch of form. 0.00001 is still plain and 0.0000099
    // becomes 9.9e-6; 1e15 is written out with ".0" and 1e16 is not. Exponents carry no plus sign
    // and no leading zeros. Infinities and NaN have no JSON form and give null.
    Case const cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {100.0, "100.0"},
        {-2.5, "-2.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {123.456, "123.456"},
        {0.00001, "0.00001"},
        {0.000015, "0.000015"},
        {0.0000099, "9.9e-6"},
        {1.5e-7, "1.5e-7"},
        {1e-7, "1e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.25e17, "1.25e17"},
        {-1e300, "-1e300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(write_float(c.value), c.expected);
    }
}

TEST(WriteRecords, FloatsReadBackExactly) {
    // The fixed seed gives the same numbers on each run, so a failure can be repeated.
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 20000; ++i) {
        // Random bits, not random values, spread the doubles over the whole range of exponents and
        // both signs.
        uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Infinities and NaN are written as null and cannot be read back as numbers. They are
        // about one pattern in 2048, so roughly ten of the 20000 are skipped.
        if (!std::isfinite(value)) continue;
        std::string text = write_float(value);
        double back = 0;
        auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(status, std::errc()) << text;
        // Parsing stops quietly at the first character that does not fit, so the end is checked to
        // prove that the whole text was one number.
        ASSERT_EQ(end, text.data() + text.size()) << text;
        // Compares bits because == treats 0.0 and -0.0 as equal and would miss a lost sign.
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
        // The same text reads as a float field of a record.
        auto args = read_download_updates_args(R"({"filesToDownload":[],"speedLimitMbps":)" + text + "}");
        ASSERT_TRUE(args.ok()) << args.error_text();
        ASSERT_EQ(*args->speed_limit_mbps, value) << text;
    }
}

TEST(WriteRecords, StringEscapes) {
    struct Case {
        // An owned string can hold the NUL in the control character row, where the length of 4 is
        // passed explicitly.
        std::string text;
        std::string_view expected;
    };
    Case const cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"é😀 </script>", "\"é😀 </script>\""},
        // Bytes that are not UTF-8 become U+FFFD so the text stays JSON.
        {"a\xFF"
         "b\xC3",
         "\"a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(write_string(c.text), c.expected);
    }
}

TEST(WriteRecords, RecordsReadBackUnchanged) {
    ListDistributionResult list{
        {{"a \"quoted\" name", "dir\\file\n", 42, "2024-01-01T00:00:00Z", "deadbeef", "bin"}},
        {{"é", "updates/é.pak", 0, "", "", ""}, {"x", "y", 18446744073709551615u, "m", "h", "t"}},
    };
    auto list_back = read_list_distribution(write(list));
    ASSERT_TRUE(list_back.ok()) << list_back.error_text();
    // Compares the two written texts, which covers the whole record at once. The next two lines
    // check values against the originals, since a field changed by the first write could look the
    // same in both texts.
    EXPECT_EQ(write(*list_back), write(list));
    EXPECT_EQ(list_back->game_files[0].path, "dir\\file\n");
    EXPECT_EQ(list_back->updates[1].size, 18446744073709551615u);

    // The percentage needs 17 digits and the speed needs an exponent, so rounding in either form
    // would show up in the exact comparisons below.
    DownloadProgress progress{3, 9, "p", 10, std::nullopt, 33.333333333333336, 90, 30, 1.5e-7};
    auto progress_back = read<DownloadProgress>(write(progress));
    ASSERT_TRUE(progress_back.ok()) << progress_back.error_text();
    EXPECT_EQ(progress_back->overall_percent, progress.overall_percent);
    EXPECT_EQ(progress_back->speed_bytes_per_sec, progress.speed_bytes_per_sec);
    // The unset total is written as null, and null must read back as unset and not as 0.
    EXPECT_FALSE(progress_back->current_file_total.has_value());

    auto complete_back = read<DownloadComplete>(write(DownloadComplete{false, "cancelled"}));
    ASSERT_TRUE(complete_back.ok()) << complete_back.error_text();
    EXPECT_EQ(complete_back->error, "cancelled");
    // The flag was false and so was never written. A missing key has to read as false.
    EXPECT_FALSE(complete_back->launcher_updated);
    auto updated_back = read<DownloadComplete>(write(DownloadComplete{true, std::nullopt, true}));
    ASSERT_TRUE(updated_back.ok()) << updated_back.error_text();
    EXPECT_TRUE(updated_back->launcher_updated);
}

}  // namespace
}  // namespace ql::records
