/*
 * Runs the update check end to end against a local HTTPS server and a temporary installation, then
 * looks at what it leaves behind: the reply, the request counts, the phase events, the version
 * cache and the verification log. A cached version equal to the server's ends the check before the
 * list is fetched. Otherwise the listed files are hashed, the log is rewritten, and the server's
 * version is recorded only when every file matched. A last group calls the verification directly,
 * without server or events, to compare its two concurrency modes.
 */
#include "update/update_check.h"

#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include "install/install_dir.h"
#include "runtime/runtime.h"
#include "update_check_fixture.h"
#ifndef _WIN32
#include "support/pipe_guard.h"
#endif

namespace ql {
namespace {

using records::FileToDownload;
using testing::CheckTest;
using testing::file_entry;
using testing::kListPath;
using testing::kVersionPath;
using testing::Reply;

// A final newline adds no empty line ("a\nb\n" gives two), so the log sizes expected below are
// exactly header, records and total.
std::vector<std::string> lines_of(std::string const& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The cast to unsigned char matters: toupper is undefined for negative values, which a plain char
// can hold.
std::string upper_case(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Adds the call under test and a count of its events to the shared server, installation and
// application.
class UpdateCheck : public CheckTest {
protected:
    // Each call is a complete check against what the server and the directory hold at that moment,
    // so tests call it again to see the effect of what the first one left.
    Result<records::UpdateCheckResult> check() { return app_.run(check_for_updates(app_)); }
    // Events accumulate over all checks of one test, so a second check on the cheap path leaves
    // the count unchanged. The payload is compared as JSON text, hence the inner quotes. An
    // unexpected event fails the test but is still counted.
    size_t verifying_events() const {
        size_t count = 0;
        for (auto const& event : app_.events()) {
            EXPECT_EQ(event.name, "update-check-phase");
            EXPECT_EQ(event.payload, "\"verifying\"");
            ++count;
        }
        return count;
    }
};

// Surrounding whitespace is no difference: "  1.2.3\r\n" in the cache and " 1.2.3\n" from the
// server both come down to "1.2.3".
TEST_F(UpdateCheck, EqualVersionsAnswerAtOnceWithoutTheListOrTheDisk) {
    install_.write(kVersionCacheFileName, "  1.2.3\r\n");
    publish_version(" 1.2.3\n");
    // A list that would find a missing file, were it ever asked for.
    publish_list({file_entry("data/absent.dat", "00000000")});

    auto result = check();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(result->files_needing_update, 0u);
    EXPECT_TRUE(result->files_to_download.empty());
    EXPECT_EQ(server_.requests(kVersionPath), 1);
    EXPECT_EQ(server_.requests(kListPath), 0);
    EXPECT_EQ(verifying_events(), 0u);
    EXPECT_FALSE(read_if_present(kVerificationLogName)) << "no log on the cheap path";
    // The comparison is byte for byte, so rewriting the cache in trimmed form would fail here too.
    EXPECT_EQ(read_if_present(kVersionCacheFileName), "  1.2.3\r\n") << "the cache is left alone";
}

// The version comparison is case-sensitive: "Beta" against "beta" costs a full verification. The
// one listed file matches, so the reply is still up to date and the cache takes the server's
// spelling.
TEST_F(UpdateCheck, VerifiesEveryFileWhenTheVersionsDifferOnlyInCase) {
    install_.write(kVersionCacheFileName, "Beta");
    publish_version("beta");
    auto const entry = install_file("data/a.dat", "content of a");
    publish_list({entry});

    auto result = check();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(server_.requests(kListPath), 1);
    EXPECT_EQ(verifying_events(), 1u);
    EXPECT_EQ(read_if_present(kVersionCacheFileName), "beta") << "all files matched: the server version is recorded";

    // The next check takes the cheap path.
    ASSERT_TRUE(check().ok());
    EXPECT_EQ(server_.requests(kListPath), 1);
    EXPECT_EQ(verifying_events(), 1u);
}

// " \t " trims to nothing. Were two empty versions taken as equal, the second round would skip the
// list; instead each round fetches it once more, which is why the request count equals the round
// number.
TEST_F(UpdateCheck, ABlankServerVersionNeverMatchesButIsRecorded) {
    publish_version(" \t ");
    publish_list({install_file("a.dat", "a")});

    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        auto result = check();
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_TRUE(result->up_to_date);
        EXPECT_EQ(server_.requests(kListPath), round) << "a blank cache reads as no version";
        // An empty string, not nullopt: the cache file exists and has no content.
        EXPECT_EQ(read_if_present(kVersionCacheFileName), "");
    }
}

// A failed version request does not fail the check. The answer then rests on the files alone, and
// the old cache must survive because there is nothing to replace it with.
TEST_F(UpdateCheck, AnUnreachableVersionDocumentMeansVerifyingWithoutRecording) {
    install_.write(kVersionCacheFileName, "1.0");
    server_.set(kVersionPath, Reply::with_status(404));
    publish_list({install_file("a.dat", "a")});

    auto result = check();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(server_.requests(kListPath), 1);
    EXPECT_EQ(verifying_events(), 1u);
    EXPECT_EQ(read_if_present(kVersionCacheFileName), "1.0") << "no server version, nothing recorded";
}

// With no entries nothing can be out of date, so the check succeeds and records the version as it
// would after matching real files.
TEST_F(UpdateCheck, BothListsEmpty) {
    publish_version("2.0");
    publish_list({}, {});

    auto result = check();
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(result->files_needing_update, 0u);
    EXPECT_TRUE(result->files_to_download.empty());
    EXPECT_EQ(read_if_present(kVersionCacheFileName), "2.0");
    auto const log = lines_of(install_.read(kVerificationLogName));
    // The header and the total, with no records between them.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1], "Total checked: 0, needing update: 0");
}

// One list with every kind of entry, checked against the exact reply and the
// exact log.
TEST_F(UpdateCheck, ListsWhatMustBeFetchedAndLogsEveryEntry) {
    // Differs from the published version, so the check goes on to the list. The files that follow
    // are one good copy (data/x.dat), two with outdated content and one whose listed size is
    // wrong.
    install_.write(kVersionCacheFileName, "1.0");
    publish_version("1.1");
    std::string const x = "x data";
    std::string const b = "b data";
    install_.write("data/x.dat", x);
    install_.write("a/b", "stale b");
    install_.write("same.dat", "stale");
    install_.write("sized.dat", "sized");
    std::filesystem::create_directories(install_.path() / "folder.dat");
    // A link to a file outside the installation (one whose reads would fail,
    // were it opened): it is never followed and counts as missing. A file
    // that opens and then fails to read is check_file's "error" (file_hash_test).
    testing::make_unreadable_entry(install_.path() / "unreadable.dat");
    // A file beside the installation that matches its entry: it must still
    // never be opened through the list.
    auto const outside = install_.path().parent_path() / (install_.path().filename().string() + "-outside.dat");
    { std::ofstream(outside) << "outside"; }

    // Paths are normalised before use: backslashes become slashes and leading separators go, so
    // "\data\x.dat" is data/x.dat and "///" becomes an empty path, which counts as missing. Hashes
    // are trimmed and compared without regard to case. The listed size decides nothing: sized.dat
    // holds 5 bytes, is listed with 999 and still passes on its hash.
    std::vector<records::FileEntry> game_files = {
        file_entry("\\data\\x.dat", " \t" + upper_case(testing::xxh32_text(x)) + "\n", 6),
        file_entry("//a/b", testing::xxh32_text(b), 6),
        file_entry("folder.dat", "00000000", 1),
        file_entry("unreadable.dat", "00000000", 2),
        file_entry("///", "00000000", 3),
        file_entry("../" + outside.filename().string(), testing::xxh32_text("outside"), 7),
        file_entry("sized.dat", testing::xxh32_text("sized"), 999),
        // A trailing separator names a folder: the file there does not count.
        file_entry("sized.dat/", testing::xxh32_text("sized"), 4),
        file_entry("same.dat", testing::xxh32_text("fresh"), 5),
    };
    // same.dat stands in both lists on purpose: duplicates are not merged, so it is checked,
    // counted and returned once for each list.
    std::vector<records::FileEntry> updates = {
        file_entry("same.dat", testing::xxh32_text("fresh"), 5),
        file_entry("absent/new.dat", "ABCDEF01 ", 8),
    };
    publish_list(game_files, updates);

    auto result = check();
    // Removed before the first ASSERT, which would leave the test early and strand this file, as
    // it lies outside the directory that TempDir manages.
    std::filesystem::remove(outside);
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_FALSE(result->up_to_date);
    // Eleven entries less the two that match, data/x.dat and sized.dat.
    EXPECT_EQ(result->files_needing_update, 9u);
    // Game files come first, then updates, each in list order. Paths are the normalised ones,
    // while sizes are passed on from the list as they stand.
    EXPECT_EQ(result->files_to_download, testing::files({
                                             {"a/b", "game-files", 6},
                                             {"folder.dat", "game-files", 1},
                                             {"unreadable.dat", "game-files", 2},
                                             {"", "game-files", 3},
                                             {"../" + outside.filename().string(), "game-files", 7},
                                             {"sized.dat/", "game-files", 4},
                                             {"same.dat", "game-files", 5},
                                             {"same.dat", "updates", 5},
                                             {"absent/new.dat", "updates", 8},
                                         }));
    EXPECT_EQ(read_if_present(kVersionCacheFileName), "1.0") << "files are missing: the cache stays";

    auto const log = lines_of(install_.read(kVerificationLogName));
    // One header, eleven records and one total.
    ASSERT_EQ(log.size(), 13u);
    EXPECT_TRUE(std::regex_match(log[0], std::regex(R"(=== Update check at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC ===)")))
        << log[0];
    // Fields are separated by two spaces, so the empty path of "///" shows as four in a row. The
    // expected hash is logged in its cleaned form: "ABCDEF01 " becomes abcdef01. Entries that
    // cannot be used as files get "missing" in place of a hash.
    std::vector<std::string> const expected_records = {
        "  game-files  data/x.dat  ok  expected=" + testing::xxh32_text(x) + "  actual=" + testing::xxh32_text(x),
        "  game-files  a/b  NEEDS_UPDATE  expected=" + testing::xxh32_text(b) +
            "  actual=" + testing::xxh32_text("stale b"),
        "  game-files  folder.dat  NEEDS_UPDATE  expected=00000000  actual=missing",
        "  game-files  unreadable.dat  NEEDS_UPDATE  expected=00000000  actual=missing",
        "  game-files    NEEDS_UPDATE  expected=00000000  actual=missing",
        "  game-files  ../" + outside.filename().string() +
            "  NEEDS_UPDATE  expected=" + testing::xxh32_text("outside") + "  actual=missing",
        "  game-files  sized.dat  ok  expected=" + testing::xxh32_text("sized") +
            "  actual=" + testing::xxh32_text("sized"),
        "  game-files  sized.dat/  NEEDS_UPDATE  expected=" + testing::xxh32_text("sized") + "  actual=missing",
        "  game-files  same.dat  NEEDS_UPDATE  expected=" + testing::xxh32_text("fresh") +
            "  actual=" + testing::xxh32_text("stale"),
        "  updates  same.dat  NEEDS_UPDATE  expected=" + testing::xxh32_text("fresh") +
            "  actual=" + testing::xxh32_text("stale"),
        "  updates  absent/new.dat  NEEDS_UPDATE  expected=abcdef01  actual=missing",
    };
    // The offset of one skips the header, which holds the time and was matched by pattern above.
    for (size_t i = 0; i < expected_records.size(); ++i) EXPECT_EQ(log[i + 1], expected_records[i]);
    EXPECT_EQ(log[12], "Total checked: 11, needing update: 9");
}

TEST_F(UpdateCheck, TheLogTimeIsTheCurrentUtcTime) {
    publish_list({});
    // Floored because the log holds whole seconds: a check begun at 12:00:05.7 may log 12:00:05,
    // which would otherwise seem to lie before the start.
    auto const before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    ASSERT_TRUE(check().ok());
    auto const after = std::chrono::system_clock::now();

    auto const header = lines_of(install_.read(kVerificationLogName)).at(0);
    std::tm fields{};
    // "=== Update check at " is 20 characters long, so parsing starts at the year.
    std::istringstream(header.substr(20)) >> std::get_time(&fields, "%Y-%m-%d %H:%M:%S");
    // tm counts years from 1900 and months from 0. Building the time from sys_days keeps it in
    // UTC, where mktime would read the fields as local time.
    auto const logged = std::chrono::sys_days(std::chrono::year(fields.tm_year + 1900) /
                                              std::chrono::month(static_cast<unsigned>(fields.tm_mon + 1)) /
                                              std::chrono::day(static_cast<unsigned>(fields.tm_mday))) +
                        std::chrono::hours(fields.tm_hour) + std::chrono::minutes(fields.tm_min) +
                        std::chrono::seconds(fields.tm_sec);
    EXPECT_GE(logged, before) << header;
    EXPECT_LE(logged, after) << header;
}

// The first check writes four lines and the second three. Appending would give seven, and
// overwriting without truncating could leave the end of the longer log behind.
TEST_F(UpdateCheck, RewritesTheLogOnEveryVerification) {
    publish_list({install_file("a.dat", "a"), file_entry("b.dat", "00000000")});
    ASSERT_TRUE(check().ok());
    publish_list({install_file("a.dat", "a")});
    ASSERT_TRUE(check().ok());
    auto const log = lines_of(install_.read(kVerificationLogName));
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[2], "Total checked: 1, needing update: 0");
}

// Covers the list step from the HTTP status through decryption to parsing, each with its own text.
// The inexact cases compare only a prefix, leaving room for the parser's own detail after it.
TEST_F(UpdateCheck, ReturnsTheTextOfTheFailingStep) {
    struct Case {
        std::string name;
        Reply list_reply;
        std::string expected_prefix;
        bool exact;
    } const cases[] = {
        {"not found", Reply::with_status(404), "Listfile request failed with status: 404 Not Found", true},
        {"unknown status", Reply::with_status(599), "Listfile request failed with status: 599 <unknown status code>",
         true},
        {"short body", Reply::ok("0123456789"), "Ciphertext too short", true},
        {"not json", Reply::ok(testing::seal_envelope("not json", testing::kTestContentKey)),
         "Invalid listfile: ", false},
        {"wrong shape", Reply::ok(testing::seal_envelope(R"({"gameFiles":[]})", testing::kTestContentKey)),
         "Invalid listfile: missing field `updates`", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the previous reply, so one server serves all the cases in turn.
        server_.set(kListPath, c.list_reply);
        auto result = check();
        ASSERT_FALSE(result.ok());
        if (c.exact)
            EXPECT_EQ(result.error_text(), c.expected_prefix);
        else
            EXPECT_EQ(result.error_text().substr(0, c.expected_prefix.size()), c.expected_prefix)
                << result.error_text();
    }
    // Checked once after all the cases: a list that cannot be fetched or read ends the check
    // before a log is written.
    EXPECT_FALSE(read_if_present(kVerificationLogName));
}

TEST_F(UpdateCheck, AnUnreachableServerFailsTheListFetch) {
    auto settings = server_.settings();
    // Port 1 on loopback, where normally nothing listens, so the connection itself fails and no
    // HTTP status is involved.
    settings.file_server_base_url = "https://127.0.0.1:1/launcher-files";
    app_.mutable_settings() = settings;
    auto result = check();
    ASSERT_FALSE(result.ok());
    std::string const prefix = "Failed to fetch listfile: ";
    EXPECT_EQ(result.error_text().substr(0, prefix.size()), prefix) << result.error_text();
    // Some detail must follow the prefix, but its wording depends on the system and is not
    // compared.
    EXPECT_GT(result.error_text().size(), prefix.size());
    // The event is sent before the list is requested, so it is seen even though the fetch fails.
    EXPECT_EQ(verifying_events(), 1u);
}

TEST_F(UpdateCheck, PassesTheInstallationDirectoryFailureOn) {
    app_.fail_install_dir("Failed to resolve launcher directory: gone");
    auto result = check();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Failed to resolve launcher directory: gone");
    // The directory is resolved before anything is requested, so this failure costs no network
    // traffic.
    EXPECT_EQ(server_.total_requests(), 0);
}

// Runs the verification as the update check does, on a runtime of its own
// whose blocking pool has a thread for every lane.
Verification verify_file_lists(std::vector<records::FileEntry> const& game_files,
                               std::vector<records::FileEntry> const& updates, std::filesystem::path const& install_dir,
                               HashingConcurrency concurrency) {
    Runtime runtime(1, kMaxHashingThreads);
    // Carries the result from the runtime's completion callback back to the test's thread, which
    // waits on the future.
    std::promise<Result<Verification>> reply;
    auto outcome = reply.get_future();
    runtime.spawn<Verification>(
        ql::verify_file_lists(runtime, game_files, updates, install_dir, std::nullopt, concurrency),
        [&](Result<Verification> done) { reply.set_value(std::move(done)); });
    EXPECT_EQ(outcome.wait_for(std::chrono::minutes(2)), std::future_status::ready);
    auto verification = outcome.get();
    EXPECT_TRUE(verification.ok()) << (verification.ok() ? "" : verification.error_text());
    // A failed run is already reported above; the empty Verification lets the caller's comparisons
    // go on without dereferencing an error.
    return verification.ok() ? std::move(*verification) : Verification{};
}

// Hashing on several threads keeps the reply and the log in list order.
TEST(VerifyFileLists, KeepsListOrderWhateverTheConcurrency) {
    // Files grow from 0 bytes (f0) to 198403 (f199), so with several threads they need not finish
    // in the order they were listed. Even numbers go to the game files and odd ones to the
    // updates, which spreads the damaged files over both lists.
    testing::TempDir install;
    std::vector<records::FileEntry> game_files, updates;
    for (int i = 0; i < 200; ++i) {
        std::string const name = "f" + std::to_string(i) + ".dat";
        std::string const content(static_cast<size_t>(i) * 997, static_cast<char>('a' + i % 26));
        install.write(name, content);
        // Every third file is damaged.
        std::string const hash = i % 3 == 0 ? "00000000" : testing::xxh32_text(content);
        (i % 2 ? updates : game_files).push_back(file_entry(name, hash, content.size()));
    }
    auto const one_at_a_time =
        verify_file_lists(game_files, updates, install.path(), HashingConcurrency::OneFileAtATime);
    // Reads the log anew at each call. The header is dropped because the two runs may fall in
    // different seconds.
    auto log_of = [&] {
        auto lines = lines_of(install.read(kVerificationLogName));
        lines.erase(lines.begin());  // the time
        return lines;
    };
    // Must be taken before the second run, which rewrites the same log file.
    auto const sequential_log = log_of();
    auto const per_core = verify_file_lists(game_files, updates, install.path(), HashingConcurrency::OnePerCore);
    // The multiples of 3 from 0 to 198.
    EXPECT_EQ(per_core.count, 67u);
    EXPECT_EQ(per_core.count, one_at_a_time.count);
    EXPECT_EQ(per_core.files_to_download, one_at_a_time.files_to_download);
    EXPECT_EQ(log_of(), sequential_log);
    // 200 records and the total, with the header already removed.
    ASSERT_EQ(sequential_log.size(), 201u);
    EXPECT_EQ(sequential_log[0].substr(0, 22), "  game-files  f0.dat  ");
}

#ifndef _WIN32
// Links and pipes are tested where they exist: Windows has no FIFOs, and its
// links need a privilege the tests do not have.
//
// The launcher's own files and a listed file with something else in their
// place: links out of the installation, pipes, and a data folder moved aside
// inside the installation and linked back. The check must return, read and
// write nothing outside, and treat what it cannot read as missing.
TEST_F(UpdateCheck, LinksAndPipesInPlaceOfItsFilesAreNeitherFollowedOutNorWaitedOn) {
    // Stands for the world beyond the installation. Its file holds the same text as the published
    // version, so reading it through a link would show in the result.
    testing::TempDir outside;
    auto const outside_file = outside.write("outside.txt", "2.0");
    auto const cache = install_.path() / kVersionCacheFileName;
    auto const log = install_.path() / kVerificationLogName;
    auto const listed = install_.path() / "data" / "b.dat";
    // to_download holds the paths the check must return; an empty list means the odd entry does no
    // harm and the installation counts as up to date.
    struct Case {
        char const* name;
        std::function<void()> arrange;
        std::vector<std::string> to_download;
    };
    Case const cases[] = {
        {"the log a link out", [&] { std::filesystem::create_symlink(outside_file, log); }, {}},
        {"the log a pipe", [&] { testing::make_pipe(log); }, {}},
        // Holding the server's version: followed, it would skip the check.
        {"the cache a link out", [&] { std::filesystem::create_symlink(outside_file, cache); }, {}},
        {"the cache a pipe", [&] { testing::make_pipe(cache); }, {}},
        {"a listed file a pipe", [&] { testing::make_pipe(listed); }, {"data/b.dat"}},
        {"a listed file a link out",
         [&] {
             // The link's target has exactly the content the list asks for, so the file can only
             // be reported missing because the link is not followed.
             outside.write("b.dat", "bb");
             std::filesystem::remove(listed);
             std::filesystem::create_symlink(outside.path() / "b.dat", listed);
         },
         {"data/b.dat"}},
        {"the data folder linked from inside",
         [&] {
             // Here the link stays within the installation, so data/b.dat is still reached through
             // it and matches.
             std::filesystem::rename(install_.path() / "data", install_.path() / "store");
             std::filesystem::create_directory_symlink(install_.path() / "store", install_.path() / "data");
         },
         {}},
    };
    publish_version("2.0");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty installation, with no cache that could skip the list.
        // remove_all deletes a link itself, not its target, so the files outside survive the
        // clean-up.
        for (auto const& entry : std::filesystem::directory_iterator(install_.path()))
            std::filesystem::remove_all(entry.path());
        // Must come before arrange(), which puts something else in place of these files; the list
        // keeps the hash of the good content.
        publish_list({install_file("a.dat", "a"), install_file("data/b.dat", "bb")});
        c.arrange();
        // The server counts over all the cases, so each one compares with its own starting value.
        int const list_requests = server_.requests(kListPath);

        // Opening a pipe normally waits for its other end, so a check that did so would hang the
        // test. The guard gives back an empty result instead when the check does not finish.
        auto result = testing::finished_within_guard([&] { return check(); }, {cache, log, listed});
        ASSERT_TRUE(result.has_value()) << "the check did not return";
        ASSERT_TRUE(result->ok()) << result->error_text();
        std::vector<std::string> to_download;
        for (auto const& item : (*result)->files_to_download) to_download.push_back(item.path);
        EXPECT_EQ(to_download, c.to_download);
        EXPECT_EQ(server_.requests(kListPath), list_requests + 1) << "the cache was not taken as read";
        EXPECT_EQ(outside.read("outside.txt"), "2.0");
        // symlink_status looks at the entry itself; following it would let a link to a regular
        // file pass. The log must have taken the place of the link or pipe.
        ASSERT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(log)));
        auto const log_lines = lines_of(install_.read(kVerificationLogName));
        // Header, a.dat, data/b.dat and the total, so index 2 is the file the cases tamper with.
        ASSERT_EQ(log_lines.size(), 4u);
        EXPECT_EQ(log_lines[2].find("  game-files  data/b.dat  "), 0u) << log_lines[2];
        bool const listed_missing = !c.to_download.empty();
        EXPECT_EQ(log_lines[2].ends_with("actual=missing"), listed_missing) << log_lines[2];
        // The version is recorded only when nothing is left to download. It must then stand in a
        // regular file of its own, even where a link or a pipe held the cache's name.
        if (c.to_download.empty()) {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache)));
            EXPECT_EQ(read_if_present(kVersionCacheFileName), "2.0");
        }
    }
}
#endif

}  // namespace
}  // namespace ql
