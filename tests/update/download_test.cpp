// The download run against a real HTTPS server on loopback: what lands on
// disk, the progress and completion events field by field, the returned
// texts, the version cache refresh, cancellation, the speed limit and the
// refusal of paths that would leave the installation directory.
#include "update/download.h"

#include <gtest/gtest.h>
#include <xxhash.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "commands/dispatch.h"
#include "install/file_hash.h"
#include "install/install_dir.h"
#include "records/records.h"
#include "server/file_server.h"
#include "settings/settings.h"
#include "support/temp_dir.h"
#include "support/test_application.h"
#include "support/test_bytes.h"
#include "support/test_envelope.h"
#include "support/test_server.h"
#include "update/detail/download_target_file.h"
#ifndef _WIN32
#include "support/nginx_server.h"
#include "support/pipe_guard.h"
#endif

namespace ql {
namespace {

using records::DownloadProgress;
using records::DownloadUpdatesArgs;
using records::FileToDownload;
using testing::pattern;
using testing::Reply;
using testing::TempDir;
using testing::TestApplication;
using testing::TestServer;

constexpr char kProgress[] = "download-progress";
constexpr char kComplete[] = "download-complete";
constexpr double kMebibyte = 1048576.0;

// A list entry's hash: the XXH32 of the content as lower-case hex.
std::string listed_hash(std::string_view content) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", XXH32(content.data(), content.size(), 0));
    return text;
}

std::string sealed_version(std::string_view version) {
    return testing::seal_envelope(std::string(R"({"version":")") + std::string(version) + "\"}",
                                  testing::kTestContentKey);
}

// The payload with its speed set to 0: the speed depends on timing, every
// other field is exact.
std::string without_speed(std::string const& payload) {
    static std::regex const speed(R"("speedBytesPerSec":[^,}]*)");
    return std::regex_replace(payload, speed, R"("speedBytesPerSec":0.0)");
}

double speed_of(std::string const& payload) {
    static std::regex const speed(R"("speedBytesPerSec":([^,}]*))");
    std::smatch match;
    if (!std::regex_search(payload, match, speed)) return -1;
    return std::stod(match[1]);
}

// An expected progress payload, written as the launcher writes it.
std::string progress(uint64_t index, uint64_t files, std::string path, uint64_t file_bytes,
                     std::optional<uint64_t> file_total, double percent, uint64_t total, uint64_t downloaded) {
    DownloadProgress expected;
    expected.current_file_index = index;
    expected.total_files = files;
    expected.current_file_path = std::move(path);
    expected.current_file_bytes = file_bytes;
    expected.current_file_total = file_total;
    expected.overall_percent = percent;
    expected.total_bytes_to_download = total;
    expected.total_bytes_downloaded = downloaded;
    expected.speed_bytes_per_sec = 0;
    return records::write(expected);
}

std::string completion(std::optional<std::string> failure = std::nullopt) {
    records::DownloadComplete complete;
    complete.success = !failure;
    complete.error = std::move(failure);
    return records::write(complete);
}

// Where the run assembles `local` before it renames it into place.
std::filesystem::path assembling(std::filesystem::path const& local) {
    return detail::download_temporary_path(local);
}

// Every temporary the runs left anywhere below `folder`: none, whatever
// became of a run.
std::vector<std::string> leftover_temporaries(std::filesystem::path const& folder) {
    std::vector<std::string> found;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename().string().ends_with(".ql-download")) found.push_back(entry.path().string());
    return found;
}

// One installation below a scratch folder, so a test can prove that nothing
// was written beside it, and a server primed per test.
class DownloadTest : public ::testing::Test {
protected:
    DownloadTest() { std::filesystem::create_directories(install_dir); }

    void serve(std::string const& source, std::string const& path, Reply reply) {
        server.set("/launcher-files/" + source + "/" + path, std::move(reply));
    }
    std::string url(std::string const& source, std::string const& path) const {
        return server.url("/launcher-files/" + source + "/" + path);
    }
    void serve_version(std::string_view version) {
        server.set("/launcher-files/version.xq", Reply::ok(sealed_version(version)));
    }
    int version_requests() const { return server.requests("/launcher-files/version.xq"); }

    Result<void> download(DownloadUpdatesArgs args) { return app.run(download_updates(app, std::move(args))); }

    // Event payloads in order, speeds masked; completion payloads as sent.
    std::vector<std::string> events_named(std::string_view name) const {
        std::vector<std::string> payloads;
        for (auto const& event : app.events())
            if (event.name == name)
                payloads.push_back(name == kProgress ? without_speed(event.payload) : event.payload);
        return payloads;
    }

    std::string read(std::filesystem::path const& relative) const { return scratch.read("install" / relative); }

    TempDir scratch;
    std::filesystem::path install_dir = scratch.path() / "install";
    TestServer server;
    TestApplication app{install_dir, server.settings()};
};

// ---------------------------------------------------------------------------
// Whole runs, one table: the files asked for, how the server answers, and
// everything a run leaves behind.

struct Served {
    std::string target;  // request target below the server's root
    Reply reply;
};

struct RunCase {
    std::string name{};
    std::vector<FileToDownload> files{};
    std::vector<Served> served{};
    std::optional<std::string> server_version{};  // the version document, when served
    // Expected, with "{install}" and "{base}" filled in at run time.
    std::string returned_text{};  // empty: success
    bool returned_text_is_prefix = false;
    std::vector<std::string> progress{};
    std::vector<std::string> completions{};
    std::map<std::string, std::optional<std::string>> on_disk{};  // relative path -> content, nullopt: absent
    std::string cache_after{};                                    // the cache starts as "1.0.0"
    std::map<std::string, int> requests{};                        // target -> count
};

std::string fill(std::string text, std::string const& install, std::string const& base) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{install}", install}, {"{base}", base}}) {
        for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    }
    return text;
}

std::vector<RunCase> run_cases() {
    std::string const a = "hello";
    std::string const b = pattern(200000);  // several chunks
    std::string const c = pattern(3000, 'k');
    double const after_a = 5.0 / 200005.0 * 100.0;
    double const after_b = 200005.0 / 200005.0 * 100.0;

    std::vector<RunCase> cases;

    cases.push_back({
        .name = "two files with sizes and declared lengths",
        .files = {{"a.dat", "game-files", 5}, {"data/b.dat", "updates", 200000}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)},
                   {"/launcher-files/updates/data/b.dat", Reply::ok(b)}},
        .server_version = " 2.0.0\\n",
        .progress = {progress(0, 2, "a.dat", 0, 5, 0.0, 200005, 0), progress(1, 2, "a.dat", 5, 5, after_a, 200005, 5),
                     progress(1, 2, "data/b.dat", 0, 200000, 50.0, 200005, 5),
                     progress(2, 2, "data/b.dat", 200000, 200000, after_b, 200005, 200005)},
        .completions = {completion()},
        .on_disk = {{"a.dat", a}, {"data/b.dat", b}},
        .cache_after = "2.0.0",
        .requests = {{"/launcher-files/game-files/a.dat", 1},
                     {"/launcher-files/updates/data/b.dat", 1},
                     {"/launcher-files/version.xq", 1}},
    });

    Reply undeclared = Reply::ok(c);
    undeclared.length = Reply::Length::Omitted;
    cases.push_back({
        .name = "a body without a declared length",
        .files = {{"c.dat", "game-files", 3000}},
        .served = {{"/launcher-files/game-files/c.dat", undeclared}},
        .server_version = "2.0.0",
        .progress = {progress(0, 1, "c.dat", 0, std::nullopt, 0.0, 3000, 0),
                     progress(1, 1, "c.dat", 3000, 3000, 100.0, 3000, 3000)},
        .completions = {completion()},
        .on_disk = {{"c.dat", c}},
        .cache_after = "2.0.0",
    });

    cases.push_back({
        .name = "all sizes 0: percent by file count",
        .files = {{"a.dat", "game-files", 0}, {"c.dat", "game-files", 0}, {"z.dat", "game-files", 0}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)},
                   {"/launcher-files/game-files/c.dat", Reply::ok(c)},
                   {"/launcher-files/game-files/z.dat", Reply::ok("")}},
        .server_version = "2.0.0",
        .progress = {progress(0, 3, "a.dat", 0, 5, 0.0, 0, 0), progress(1, 3, "a.dat", 5, 5, 1.0 / 3.0 * 100.0, 0, 5),
                     progress(1, 3, "c.dat", 0, 3000, 1.0 / 3.0 * 100.0, 0, 5),
                     progress(2, 3, "c.dat", 3000, 3000, 2.0 / 3.0 * 100.0, 0, 3005),
                     progress(2, 3, "z.dat", 0, 0, 2.0 / 3.0 * 100.0, 0, 3005),
                     progress(3, 3, "z.dat", 0, 0, 100.0, 0, 3005)},
        .completions = {completion()},
        .on_disk = {{"a.dat", a}, {"c.dat", c}, {"z.dat", ""}},
        .cache_after = "2.0.0",
    });

    cases.push_back({
        .name = "a 404 for the second file",
        .files = {{"a.dat", "game-files", 5}, {"sub/missing.dat", "updates", 7}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)}},
        .server_version = "2.0.0",
        .returned_text = "Download failed: 404 Not Found for sub/missing.dat\n"
                         "URL: {base}/launcher-files/updates/sub/missing.dat",
        .progress = {progress(0, 2, "a.dat", 0, 5, 0.0, 12, 0),
                     progress(1, 2, "a.dat", 5, 5, 5.0 / 12.0 * 100.0, 12, 5)},
        .completions = {completion("HTTP 404 Not Found for sub/missing.dat\n"
                                   "URL: {base}/launcher-files/updates/sub/missing.dat")},
        .on_disk = {{"a.dat", a}, {"sub/missing.dat", std::nullopt}},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/updates/sub/missing.dat", 1}, {"/launcher-files/version.xq", 0}},
    });

    Reply dropped = Reply::ok(pattern(100000));
    dropped.fault = Reply::Fault::DropMidBody;
    dropped.fault_offset = 40000;
    cases.push_back({
        .name = "a connection dropped mid-body",
        .files = {{"a.dat", "game-files", 5}, {"cut.dat", "game-files", 100000}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)}, {"/launcher-files/game-files/cut.dat", dropped}},
        .server_version = "2.0.0",
        .returned_text = "Stream error: ",
        .returned_text_is_prefix = true,
        .progress = {progress(0, 2, "a.dat", 0, 5, 0.0, 100005, 0),
                     progress(1, 2, "a.dat", 5, 5, 5.0 / 100005.0 * 100.0, 100005, 5),
                     progress(1, 2, "cut.dat", 0, 100000, 50.0, 100005, 5)},
        .completions = {},
        // The cut body was assembled beside the name and went with the run.
        .on_disk = {{"a.dat", a}, {"cut.dat", std::nullopt}},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/version.xq", 0}},
    });

    for (std::string refused : {"..\\outside.dat", "../outside.dat", "\\rooted.dat", "/etc/outside.dat",
                                "data/../../outside.dat", "C:\\outside.dat"}) {
        cases.push_back({
            .name = "refused path " + refused,
            .files = {{refused, "game-files", 5}},
            .served = {{"/launcher-files/game-files/outside.dat", Reply::ok(a)}},
            .server_version = "2.0.0",
            .returned_text = "Failed to create file " + (std::filesystem::path("{install}") / refused).string() + ": ",
            .returned_text_is_prefix = true,
            .completions = {},
            .cache_after = "1.0.0",
            .requests = {{"/launcher-files/game-files/outside.dat", 0}, {"/launcher-files/version.xq", 0}},
        });
    }

    cases.push_back({
        .name = "a path ending in a separator names a folder: no file is created there",
        .files = {{"data/x.dat/", "game-files", 5}},
        .served = {{"/launcher-files/game-files/data/x.dat/", Reply::ok(a)}},
        .server_version = "2.0.0",
        .returned_text = "Failed to create file {install}/data/x.dat/: ",
        .returned_text_is_prefix = true,
        .progress = {progress(0, 1, "data/x.dat/", 0, 5, 0.0, 5, 0)},
        .completions = {},
        .on_disk = {{"data/x.dat", std::nullopt}},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/game-files/data/x.dat/", 1}, {"/launcher-files/version.xq", 0}},
    });

    cases.push_back({
        .name = "a refused path after a good file stops the run there",
        .files = {{"a.dat", "game-files", 5}, {"..\\outside.dat", "game-files", 5}, {"c.dat", "game-files", 3000}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)},
                   {"/launcher-files/game-files/c.dat", Reply::ok(c)}},
        .server_version = "2.0.0",
        .returned_text = "Failed to create file {install}/..\\outside.dat: ",
        .returned_text_is_prefix = true,
        .progress = {progress(0, 3, "a.dat", 0, 5, 0.0, 3010, 0),
                     progress(1, 3, "a.dat", 5, 5, 5.0 / 3010.0 * 100.0, 3010, 5)},
        .completions = {},
        .on_disk = {{"a.dat", a}, {"c.dat", std::nullopt}},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/game-files/c.dat", 0}},
    });

    cases.push_back({
        .name = "the version document fails after all files",
        .files = {{"a.dat", "game-files", 5}},
        .served = {{"/launcher-files/game-files/a.dat", Reply::ok(a)},
                   {"/launcher-files/version.xq", Reply::with_status(500, "broken")}},
        .progress = {progress(0, 1, "a.dat", 0, 5, 0.0, 5, 0), progress(1, 1, "a.dat", 5, 5, 100.0, 5, 5)},
        .completions = {completion()},
        .on_disk = {{"a.dat", a}},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/version.xq", 1}},
    });

    cases.push_back({
        .name = "a space and backslashes in a path",
        .files = {{"data\\sub dir\\file one.dat", "updates", 5}},
        .served = {{"/launcher-files/updates/data/sub%20dir/file%20one.dat", Reply::ok(a)}},
        .server_version = "2.0.0",
        .progress = {progress(0, 1, "data\\sub dir\\file one.dat", 0, 5, 0.0, 5, 0),
                     progress(1, 1, "data\\sub dir\\file one.dat", 5, 5, 100.0, 5, 5)},
        .completions = {completion()},
        .on_disk = {{"data/sub dir/file one.dat", a}},
        .cache_after = "2.0.0",
        .requests = {{"/launcher-files/updates/data/sub%20dir/file%20one.dat", 1}},
    });

    cases.push_back({
        .name = "an empty list: no request, the cache untouched",
        .files = {},
        .server_version = "2.0.0",
        .completions = {completion()},
        .cache_after = "1.0.0",
        .requests = {{"/launcher-files/version.xq", 0}},
    });

    return cases;
}

TEST_F(DownloadTest, RunsAsTheTableSays) {
    for (RunCase const& run_case : run_cases()) {
        SCOPED_TRACE(run_case.name);
        // A fresh installation, server and host per case.
        TempDir case_scratch;
        std::filesystem::path case_install = case_scratch.path() / "install";
        std::filesystem::create_directories(case_install);
        TestServer case_server;
        TestApplication case_app(case_install, case_server.settings());
        write_version_cache(case_install, "1.0.0");
        for (auto const& served : run_case.served) case_server.set(served.target, served.reply);
        if (run_case.server_version)
            case_server.set("/launcher-files/version.xq", Reply::ok(sealed_version(*run_case.server_version)));

        DownloadUpdatesArgs args;
        args.files_to_download = run_case.files;
        Result<void> outcome = case_app.run(download_updates(case_app, args));

        std::string const install_text = case_install.string();
        std::string const base = case_server.url();
        if (run_case.returned_text.empty()) {
            EXPECT_TRUE(outcome.ok()) << outcome.error_text();
        } else {
            ASSERT_FALSE(outcome.ok());
            std::string expected = fill(run_case.returned_text, install_text, base);
            bool compare_prefix = run_case.returned_text_is_prefix;
#ifdef _WIN32
            // Windows joins and shows these paths its own way (a drive for a
            // rooted name, backslashes): its product prefix is compared, up to
            // the path.
            constexpr std::string_view kCreateFailure = "Failed to create file ";
            if (expected.starts_with(kCreateFailure)) {
                expected = kCreateFailure;
                compare_prefix = true;
            }
#endif
            if (compare_prefix)
                EXPECT_EQ(outcome.error_text().substr(0, expected.size()), expected) << outcome.error_text();
            else
                EXPECT_EQ(outcome.error_text(), expected);
        }

        std::vector<std::string> progress_events, completion_events;
        for (auto const& event : case_app.events()) {
            if (event.name == kProgress)
                progress_events.push_back(without_speed(event.payload));
            else if (event.name == kComplete)
                completion_events.push_back(event.payload);
            else
                ADD_FAILURE() << "unexpected event " << event.name;
        }
        EXPECT_EQ(progress_events, run_case.progress);
        std::vector<std::string> expected_completions;
        for (auto const& text : run_case.completions) expected_completions.push_back(fill(text, install_text, base));
        EXPECT_EQ(completion_events, expected_completions);

        for (auto const& [relative, content] : run_case.on_disk) {
            SCOPED_TRACE(relative);
            std::filesystem::path local = case_install / relative;
            if (!content) {
                EXPECT_FALSE(std::filesystem::exists(local));
            } else {
                ASSERT_TRUE(std::filesystem::is_regular_file(local));
                EXPECT_EQ(std::filesystem::file_size(local), content->size());
                EXPECT_TRUE(case_scratch.read("install" / std::filesystem::path(relative)) == *content);
            }
        }
        // Nothing beside the installation directory, whatever the paths said.
        std::vector<std::filesystem::path> beside;
        for (auto const& entry : std::filesystem::directory_iterator(case_scratch.path()))
            beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::filesystem::path>{"install"});
        EXPECT_EQ(leftover_temporaries(case_install), std::vector<std::string>{});

        EXPECT_EQ(read_version_cache(case_install).value_or("<none>"), run_case.cache_after);
        for (auto const& [target, count] : run_case.requests) EXPECT_EQ(case_server.requests(target), count) << target;
        if (run_case.files.empty()) {
            EXPECT_EQ(case_server.total_requests(), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Failures that need a particular installation or host.

TEST_F(DownloadTest, AnInstallationDirectoryThatCannotBeResolvedEndsTheRunWithoutAnEvent) {
    serve("game-files", "a.dat", Reply::ok("hello"));
    app.fail_install_dir("Failed to resolve launcher directory: no executable path");
    DownloadUpdatesArgs args;
    args.files_to_download = {{"a.dat", "game-files", 5}};
    Result<void> outcome = download(args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Failed to resolve launcher directory: no executable path");
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(DownloadTest, AnUnwritableTargetEndsTheRunAfterItsFileStartEvent) {
    // A folder where the file should go: no file can be created there,
    // whatever the user's rights.
    std::filesystem::create_directories(install_dir / "busy.dat");
    serve("game-files", "busy.dat", Reply::ok("hello"));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"busy.dat", "game-files", 5}};
    Result<void> outcome = download(args);
    ASSERT_FALSE(outcome.ok());
    // The product's text, then the system's reason (its own words on Windows).
    std::string const prefix = "Failed to create file " + (install_dir / "busy.dat").string() + ": ";
    EXPECT_TRUE(outcome.error_text().starts_with(prefix)) << outcome.error_text();
#ifndef _WIN32
    EXPECT_EQ(outcome.error_text(), prefix + "Is a directory");
#endif
    EXPECT_EQ(events_named(kProgress), std::vector<std::string>{progress(0, 1, "busy.dat", 0, 5, 0.0, 5, 0)});
    EXPECT_TRUE(events_named(kComplete).empty());
}

// Whatever ends a file early, the earlier file at its name stays whole and
// nothing of the new body is left at the name or beside it. A body cut short
// at the name would be worse than missing: XXH32 can be matched by appending
// a few chosen bytes, so a prefix made to carry the listed hash would pass
// every later check there, and the game would run it.
TEST_F(DownloadTest, AFileThatEndsEarlyLeavesTheEarlierFileWholeAndNothingBesideIt) {
    std::string const earlier = "the earlier, working file";
    std::string const forged = "#!/bin/sh\necho not the game\n";  // the bytes sent before the cut
    std::string const genuine = pattern(100000);
    struct Case {
        char const* name;
        Reply reply;
        FileToDownload item;
        char const* returned_prefix;
    };
    Reply cut = Reply::ok(forged + genuine);
    cut.fault = Reply::Fault::DropMidBody;
    cut.fault_offset = forged.size();
    Reply wrong_bytes = Reply::ok(std::string(genuine.size(), 'w'));
    Reply over_long = Reply::ok(genuine + "more");
    Case const cases[] = {
        {"a body cut short whose prefix carries the listed hash",
         cut,
         {"system/ef.exe", "game-files", forged.size() + genuine.size(), listed_hash(forged)},
         "Stream error: "},
        {"a whole body with other bytes",
         wrong_bytes,
         {"system/ef.exe", "game-files", genuine.size(), listed_hash(genuine)},
         "Downloaded file does not match the list: system/ef.exe"},
        {"a body longer than listed",
         over_long,
         {"system/ef.exe", "game-files", genuine.size(), listed_hash(genuine)},
         "Downloaded file does not match the list: system/ef.exe"},
        {"a body whose SHA-256 is not the signed list's",
         Reply::ok(genuine),
         {"system/ef.exe", "game-files", genuine.size(), listed_hash(genuine), std::string(64, '0')},
         "Downloaded file does not match the list: system/ef.exe"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        scratch.write("install/system/ef.exe", earlier);
        serve("game-files", "system/ef.exe", c.reply);
        DownloadUpdatesArgs args;
        args.files_to_download = {c.item};
        Result<void> outcome = download(args);
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error_text().starts_with(c.returned_prefix)) << outcome.error_text();
        EXPECT_TRUE(read("system/ef.exe") == earlier);
        EXPECT_EQ(leftover_temporaries(install_dir), std::vector<std::string>{});
        // The next check judges the earlier file, so it lists the file again.
        records::FileEntry entry;
        entry.path = "system/ef.exe";
        entry.hash = *c.item.hash;
        EXPECT_TRUE(check_file(install_dir / "system" / "ef.exe", entry, install_dir).needs_update);
    }
}

// A good body replaces the earlier file whole and leaves nothing beside it.
TEST_F(DownloadTest, AGoodFileReplacesTheEarlierOneWhole) {
    scratch.write("install/data/a.dat", "earlier");
    std::string const body = pattern(300000);
    serve("game-files", "data/a.dat", Reply::ok(body));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"data/a.dat", "game-files", body.size(), listed_hash(body)}};
    ASSERT_TRUE(download(args).ok());
    EXPECT_TRUE(read("data/a.dat") == body);
    EXPECT_EQ(leftover_temporaries(install_dir), std::vector<std::string>{});
}

TEST_F(DownloadTest, AFolderThatCannotBeCreatedEndsTheRunBeforeTheRequest) {
    scratch.write("install/data", "a file where a folder should be");
    serve("game-files", "data/x.dat", Reply::ok("hello"));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"data\\x.dat", "game-files", 5}};
    Result<void> outcome = download(args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text().rfind("Failed to create directory: ", 0), 0u) << outcome.error_text();
    EXPECT_EQ(outcome.error_text().find(install_dir.string()), std::string::npos) << "the path is not part of the text";
    EXPECT_TRUE(app.events().empty());
    EXPECT_EQ(server.total_requests(), 0);
}

TEST_F(DownloadTest, AServerThatCannotBeReachedFailsTheRequest) {
    Settings unreachable = server.settings();
    unreachable.file_server_base_url = "https://127.0.0.1:1/launcher-files";
    app.mutable_settings() = unreachable;
    DownloadUpdatesArgs args;
    args.files_to_download = {{"a.dat", "game-files", 5}};
    Result<void> outcome = download(args);
    ASSERT_FALSE(outcome.ok());
    std::string const expected = "Failed to request https://127.0.0.1:1/launcher-files/game-files/a.dat: ";
    EXPECT_EQ(outcome.error_text().substr(0, expected.size()), expected) << outcome.error_text();
    EXPECT_TRUE(app.events().empty());
}

#ifndef _WIN32
// Links and pipes are tested where they exist: Windows has no FIFOs, and its
// links need a privilege the tests do not have.
//
// What may stand at a listed file's name or the cache's: a link to a file
// outside the installation, a pipe. The run replaces each with a regular file
// and never writes through it or waits on it; a folder moved aside inside the
// installation and linked back is written through as before.
TEST_F(DownloadTest, LinksAndPipesInPlaceOfItsFilesAreReplacedNeverWrittenThrough) {
    auto const outside = scratch.write("outside.txt", "outside content");
    auto const cache = install_dir / kVersionCacheFileName;
    auto const listed = install_dir / "data" / "a.dat";
    struct Case {
        char const* name;
        std::function<void()> arrange;
    };
    Case const cases[] = {
        {"a listed file a link out", [&] { std::filesystem::create_symlink(outside, listed); }},
        {"a listed file a pipe", [&] { testing::make_pipe(listed); }},
        {"the cache a link out", [&] { std::filesystem::create_symlink(outside, cache); }},
        {"the cache a pipe", [&] { testing::make_pipe(cache); }},
        {"the data folder linked from inside",
         [&] {
             std::filesystem::remove(install_dir / "data");
             std::filesystem::create_directories(install_dir / "store");
             std::filesystem::create_directory_symlink(install_dir / "store", install_dir / "data");
         }},
    };
    serve("game-files", "data/a.dat", Reply::ok("hello"));
    serve_version("3.0");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto const& entry : std::filesystem::directory_iterator(install_dir))
            std::filesystem::remove_all(entry.path());
        std::filesystem::create_directories(install_dir / "data");
        c.arrange();
        DownloadUpdatesArgs args;
        args.files_to_download = {{"data/a.dat", "game-files", 5}};

        auto outcome = testing::finished_within_guard([&] { return download(args); }, {listed, cache});
        ASSERT_TRUE(outcome.has_value()) << "the run did not return";
        ASSERT_TRUE(outcome->ok()) << outcome->error_text();
        EXPECT_EQ(scratch.read("outside.txt"), "outside content");
        EXPECT_EQ(read("data/a.dat"), "hello");
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(cache)));
        EXPECT_EQ(read(kVersionCacheFileName), "3.0");
        bool const folder_linked = std::filesystem::is_symlink(install_dir / "data");
        EXPECT_EQ(folder_linked, std::string_view(c.name) == "the data folder linked from inside");
        if (folder_linked) {
            EXPECT_EQ(scratch.read("install/store/a.dat"), "hello");
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(listed)));
        }
    }
}
#endif

TEST_F(DownloadTest, AGoodResponseTruncatesAnExistingFileAndABadOneLeavesItAlone) {
    scratch.write("install/old.dat", "old content that is longer");
    scratch.write("install/kept.dat", "kept as it was");
    serve("game-files", "old.dat", Reply::ok("new"));
    serve("game-files", "kept.dat", Reply::with_status(503));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"old.dat", "game-files", 3}, {"kept.dat", "game-files", 14}};
    Result<void> outcome = download(args);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(),
              "Download failed: 503 Service Unavailable for kept.dat\nURL: " + url("game-files", "kept.dat"));
    EXPECT_EQ(read("old.dat"), "new");
    EXPECT_EQ(read("kept.dat"), "kept as it was");
}

// ---------------------------------------------------------------------------
// Requests sent ahead: while one file arrives, the next ones are already
// asked for; what the page and the disk see stays as with one request at a
// time. The test server speaks HTTP/1.1 only, so the requests ahead travel on
// a few connections of their own.

// Six files, each in its own folder, sizes from empty to several chunks.
std::string content_of(size_t index, uint64_t size) {
    return pattern(size, static_cast<char>('a' + index));
}

// Each with its listed hash, as an update check names them: only such items
// are asked for ahead.
std::vector<FileToDownload> six_files() {
    std::vector<FileToDownload> files;
    for (uint64_t size : {50000, 0, 200000, 7, 131072, 3000})
        files.push_back({"d" + std::to_string(files.size() + 1) + "/f.dat", "game-files", size,
                         listed_hash(content_of(files.size(), size))});
    return files;
}

// One run of `files` in a fresh installation against a fresh server, with
// `requests_ahead`; `prime` adjusts the replies first.
struct IsolatedRun {
    explicit IsolatedRun(std::vector<FileToDownload> list, uint64_t requests_ahead,
                         std::function<void(size_t, Reply&)> const& prime = {})
        : files(std::move(list)) {
        std::filesystem::create_directories(install_dir);
        write_version_cache(install_dir, "1.0.0");
        server.set("/launcher-files/version.xq", Reply::ok(sealed_version("2.0.0")));
        for (size_t i = 0; i < files.size(); ++i) {
            Reply reply = Reply::ok(content_of(i, files[i].size));
            if (prime) prime(i, reply);
            server.set(target(i), std::move(reply));
        }
        app.mutable_settings().requests_ahead = requests_ahead;
    }

    std::string target(size_t index) const { return "/launcher-files/game-files/" + files[index].path; }

    Result<void> run() {
        DownloadUpdatesArgs args;
        args.files_to_download = files;
        return app.run(download_updates(app, std::move(args)));
    }

    // Every event, progress speeds masked.
    std::vector<std::string> events() const {
        std::vector<std::string> seen;
        for (auto const& event : app.events())
            seen.push_back(event.name + " " + (event.name == kProgress ? without_speed(event.payload) : event.payload));
        return seen;
    }

    std::vector<FileToDownload> files;
    TempDir scratch;
    std::filesystem::path install_dir = scratch.path() / "install";
    TestServer server;
    TestApplication app{install_dir, server.settings()};
};

TEST(RequestsAhead, ThePageAndTheDiskSeeTheSameRunWithAndWithoutThem) {
    std::vector<FileToDownload> const files = six_files();
    std::string const last = "/launcher-files/game-files/" + files.back().path;

    // One request at a time: the server never sees two at once.
    IsolatedRun one_at_a_time(files, 0, [](size_t i, Reply& reply) {
        if (i == 0) reply.bytes_per_second = 100000;  // half a second, as below
    });
    ASSERT_TRUE(one_at_a_time.run().ok());
    EXPECT_EQ(one_at_a_time.server.most_requests_at_once(), 1);
    EXPECT_EQ(one_at_a_time.server.most_connections_at_once(), 1);

    // Ahead: the first file's answer waits until the last file was asked for.
    IsolatedRun ahead(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        if (i == 0) {
            reply.bytes_per_second = 100000;
            reply.after_request_of = last;
            reply.stall_for = std::chrono::seconds(30);
        }
    });
    Result<void> outcome = ahead.run();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_GT(ahead.server.most_requests_at_once(), 1);
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(ahead.server.requests(ahead.target(i)), 1) << files[i].path;

    EXPECT_EQ(ahead.events(), one_at_a_time.events());
    EXPECT_EQ(ahead.events().size(), 2 * files.size() + 1);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_TRUE(ahead.scratch.read("install/" + files[i].path) == content_of(i, files[i].size)) << files[i].path;
    EXPECT_EQ(read_version_cache(ahead.install_dir).value_or("<none>"), "2.0.0");
}

TEST(RequestsAhead, ABadStatusOfALaterFileIsReportedOnItsTurnAndNothingAfterItIsTouched) {
    std::vector<FileToDownload> const files = six_files();
    IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        if (i == 0) {
            reply.after_request_of = "/launcher-files/game-files/" + files.back().path;
            reply.stall_for = std::chrono::seconds(30);
        }
        if (i == 3) reply = Reply::with_status(404, "not here");
    });
    Result<void> outcome = run.run();
    ASSERT_FALSE(outcome.ok());
    std::string const failure = "404 Not Found for d4/f.dat\nURL: " + run.server.url(run.target(3));
    EXPECT_EQ(outcome.error_text(), "Download failed: " + failure);
    EXPECT_EQ(run.server.requests(run.target(5)), 1) << "the last file was asked for ahead";

    // Files 1 to 3 started and completed in order, then the failure; no
    // event of a later file.
    uint64_t const total = 50000 + 0 + 200000 + 7 + 131072 + 3000;
    auto percent = [&](uint64_t bytes) { return static_cast<double>(bytes) / static_cast<double>(total) * 100.0; };
    auto by_files = [](uint64_t files) { return static_cast<double>(files) / 6.0 * 100.0; };
    std::vector<std::string> const expected = {
        std::string(kProgress) + " " + progress(0, 6, "d1/f.dat", 0, 50000, 0.0, total, 0),
        std::string(kProgress) + " " + progress(1, 6, "d1/f.dat", 50000, 50000, percent(50000), total, 50000),
        std::string(kProgress) + " " + progress(1, 6, "d2/f.dat", 0, 0, by_files(1), total, 50000),
        std::string(kProgress) + " " + progress(2, 6, "d2/f.dat", 0, 0, percent(50000), total, 50000),
        std::string(kProgress) + " " + progress(2, 6, "d3/f.dat", 0, 200000, by_files(2), total, 50000),
        std::string(kProgress) + " " + progress(3, 6, "d3/f.dat", 200000, 200000, percent(250000), total, 250000),
        std::string(kComplete) + " " + completion("HTTP " + failure),
    };
    EXPECT_EQ(run.events(), expected);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(run.scratch.read("install/" + files[i].path) == content_of(i, files[i].size)) << files[i].path;
    for (char const* folder : {"d4", "d5", "d6"})
        EXPECT_FALSE(std::filesystem::exists(run.install_dir / folder)) << folder;
    EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "1.0.0");
}

// A file's last checks run while the next file's body comes in. One that
// fails there still ends the run as the file's own failure, before the next
// file has said a word, and the next file's bytes go with it: nothing of it
// stands at its name or beside it.
TEST(RequestsAhead, AFileFoundWrongAtItsEndStopsTheRunBeforeTheNextFileSaysAnything) {
    std::vector<FileToDownload> const listed = {{"f1.dat", "game-files", 50000, listed_hash(content_of(0, 50000))},
                                                {"f2.dat", "game-files", 80000, listed_hash(content_of(1, 80000))},
                                                {"f3.dat", "game-files", 80000, listed_hash(content_of(2, 80000))}};
    struct Case {
        char const* name;
        std::string second_body;
        std::optional<std::string> second_sha256;
        char const* completion_start;
    };
    Case const cases[] = {
        {"other bytes than listed", std::string(80000, 'w'), std::nullopt, "Hash mismatch for f2.dat: expected "},
        {"a SHA-256 that is not the signed list's", content_of(1, 80000), std::string(64, '0'),
         "Downloaded file does not match the list: f2.dat (expected 0000"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<FileToDownload> files = listed;
        files[1].sha256 = c.second_sha256;
        IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
            if (i == 1) reply.body = c.second_body;
        });
        run.scratch.write("install/f2.dat", "the earlier f2");
        run.scratch.write("install/f3.dat", "the earlier f3");
        Result<void> outcome = run.run();
        ASSERT_FALSE(outcome.ok());
        EXPECT_TRUE(outcome.error_text().starts_with("Downloaded file does not match the list: f2.dat (expected "))
            << outcome.error_text();

        uint64_t const total = 50000 + 80000 + 80000;
        std::vector<std::string> events = run.events();
        std::vector<std::string> const expected_before_failure = {
            std::string(kProgress) + " " + progress(0, 3, "f1.dat", 0, 50000, 0.0, total, 0),
            std::string(kProgress) + " " +
                progress(1, 3, "f1.dat", 50000, 50000, 50000.0 / total * 100.0, total, 50000),
            std::string(kProgress) + " " + progress(1, 3, "f2.dat", 0, 80000, 1.0 / 3.0 * 100.0, total, 50000),
        };
        ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
        EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 3), expected_before_failure);
        EXPECT_TRUE(events.back().starts_with(std::string(kComplete) + " ")) << events.back();
        EXPECT_NE(events.back().find(c.completion_start), std::string::npos) << events.back();

        EXPECT_TRUE(run.scratch.read("install/f1.dat") == content_of(0, 50000));
        EXPECT_TRUE(run.scratch.read("install/f2.dat") == "the earlier f2");
        EXPECT_TRUE(run.scratch.read("install/f3.dat") == "the earlier f3");
        EXPECT_EQ(leftover_temporaries(run.install_dir), std::vector<std::string>{});
        EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "1.0.0");
    }
}

// Waits until an event satisfies `wanted`, at most a generous while.
bool wait_for_event(TestApplication const& app, std::function<bool(testing::RecordedEvent const&)> const& wanted) {
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        for (auto const& event : app.events())
            if (wanted(event)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(RequestsAhead, ACancelDuringTheSecondFileAbandonsTheRequestsAheadAndWritesNothingMore) {
    constexpr size_t kPartial = 30000;
    std::vector<FileToDownload> files;
    for (int n = 1; n <= 5; ++n)
        files.push_back({"f" + std::to_string(n) + ".dat", "game-files", 80000, listed_hash(content_of(n - 1, 80000))});
    IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        if (i == 0) {
            reply.after_request_of = "/launcher-files/game-files/f5.dat";
            reply.stall_for = std::chrono::seconds(30);
        }
        if (i == 1) {
            reply.fault = Reply::Fault::StallMidBody;
            reply.fault_offset = kPartial;
            reply.stall_for = std::chrono::milliseconds(3000);
        }
    });
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto finished = promise->get_future();
    DownloadUpdatesArgs args;
    args.files_to_download = files;
    run.app.runtime().spawn<void>(download_updates(run.app, args),
                                  [promise](Result<void> result) { promise->set_value(std::move(result)); });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ignored;
    auto const second_assembled = assembling(run.install_dir / "f2.dat");
    while (std::filesystem::file_size(second_assembled, ignored) != kPartial &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(std::filesystem::file_size(second_assembled, ignored), kPartial);
    run.app.cancel_flag().store(true);

    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<void> outcome = finished.get();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text(), "Download cancelled");
    EXPECT_EQ(run.server.requests("/launcher-files/game-files/f5.dat"), 1) << "the last file was asked for ahead";
    std::vector<std::string> events = run.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), std::string(kComplete) + " " + completion("cancelled"));
    EXPECT_TRUE(run.scratch.read("install/f1.dat") == content_of(0, 80000));
    for (char const* name : {"f3.dat", "f4.dat", "f5.dat"})
        EXPECT_FALSE(std::filesystem::exists(run.install_dir / name)) << name;
    // The second file's part went with the run: nothing at its name, nothing
    // beside it.
    EXPECT_FALSE(std::filesystem::exists(run.install_dir / "f2.dat"));
    EXPECT_EQ(leftover_temporaries(run.install_dir), std::vector<std::string>{});
    EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "1.0.0");
}

// A later file's body arrives ahead, longer than its list entry: the check
// at its turn cuts it off and fails the run there, after the files before it
// were written whole, and nothing after it is touched.
TEST(RequestsAhead, ABodyReceivedAheadIsCheckedAgainstItsListEntryOnItsTurn) {
    std::vector<FileToDownload> files;
    for (int n = 1; n <= 4; ++n) {
        std::string const path = "f" + std::to_string(n) + ".dat";
        files.push_back({path, "game-files", 80000, listed_hash(content_of(files.size(), 80000))});
    }
    IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        if (i == 0) {
            // The first answer waits until the last file was asked for.
            reply.after_request_of = "/launcher-files/game-files/f4.dat";
            reply.stall_for = std::chrono::seconds(30);
        }
        if (i == 2) {
            reply.body.clear();
            reply.filler_bytes = 50u << 20;
        }
    });
    Result<void> outcome = run.run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error_text().rfind(
                  "Downloaded file does not match the list: f3.dat (expected " + listed_hash(content_of(2, 80000)), 0),
              0u)
        << outcome.error_text();
    EXPECT_EQ(run.server.requests("/launcher-files/game-files/f4.dat"), 1) << "the last file was asked for ahead";
    EXPECT_TRUE(run.scratch.read("install/f1.dat") == content_of(0, 80000));
    EXPECT_TRUE(run.scratch.read("install/f2.dat") == content_of(1, 80000));
    EXPECT_FALSE(std::filesystem::exists(run.install_dir / "f3.dat")) << "a refused body stands at its name";
    EXPECT_EQ(leftover_temporaries(run.install_dir), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(run.install_dir / "f4.dat"));
    EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "1.0.0");
}

// A list without hashes (an older caller's) names no binding sizes: its files
// are asked for one at a time, each on its turn, however large their bodies.
TEST(RequestsAhead, BodiesReceivedAheadStayWithinTheBudgetWhileTheDiskIsSlow) {
    // Twelve listed files of 1 MiB after a first one of 2 MiB: more than the
    // budget ahead. The speed limit makes the writing slow while the server
    // could send at loopback speed, so what the server has sent for the files
    // after the second is what the run holds ahead: at most their listed
    // sizes within the budget.
    constexpr uint64_t kMebibyte = 1024 * 1024;
    constexpr uint64_t kBudget = 8 * kMebibyte;
    std::vector<FileToDownload> files;
    for (size_t i = 0; i < 13; ++i) {
        uint64_t const size = i == 0 ? 2 * kMebibyte : kMebibyte;
        files.push_back({"f" + std::to_string(i) + ".dat", "game-files", size, listed_hash(content_of(i, size))});
    }
    IsolatedRun run(files, kDefaultRequestsAhead, [](size_t, Reply& reply) { reply.send_buffer_bytes = 64 * 1024; });
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto finished = promise->get_future();
    DownloadUpdatesArgs args;
    args.files_to_download = files;
    args.speed_limit_mbps = 2.0;
    run.app.runtime().spawn<void>(download_updates(run.app, args),
                                  [promise](Result<void> result) { promise->set_value(std::move(result)); });

    bool const second_started = wait_for_event(run.app, [](testing::RecordedEvent const& event) {
        return event.name == kProgress && event.payload.find("\"currentFileIndex\":1,") != std::string::npos;
    });
    uint64_t sent_ahead = 0;
    for (size_t i = 2; i < files.size(); ++i) sent_ahead += run.server.body_bytes_sent(run.target(i));
    run.app.cancel_flag().store(true);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(second_started);
    EXPECT_GT(sent_ahead, 0u) << "the files after the second were asked for ahead";
    EXPECT_LE(sent_ahead, kBudget);
    EXPECT_EQ(finished.get().error_text(), "Download cancelled");
}

TEST(RequestsAhead, FilesWithoutAListedHashAreAskedForOnTheirTurn) {
    constexpr size_t kBig = 24 * 1024 * 1024;
    std::vector<FileToDownload> files = {{"first.dat", "game-files", 0}};
    for (int n = 2; n <= 5; ++n) files.push_back({"big" + std::to_string(n) + ".dat", "game-files", 0});
    IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        reply.body = i == 0 ? pattern(2 * 1024 * 1024) : std::string(kBig, 'x');
        reply.send_buffer_bytes = 64 * 1024;
    });
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto finished = promise->get_future();
    DownloadUpdatesArgs args;
    args.files_to_download = files;
    args.speed_limit_mbps = 2.0;  // the second file takes a dozen seconds: the run is stopped in it
    run.app.runtime().spawn<void>(download_updates(run.app, args),
                                  [promise](Result<void> result) { promise->set_value(std::move(result)); });

    // The second file's request went out on its turn, after the first was
    // written: its own events name it (the first file's last event already
    // counts one file done, so the index alone does not tell).
    bool const second_started = wait_for_event(run.app, [](testing::RecordedEvent const& event) {
        return event.name == kProgress && event.payload.find("\"currentFilePath\":\"big2.dat\"") != std::string::npos;
    });
    for (size_t i = 2; i < files.size(); ++i) EXPECT_EQ(run.server.requests(run.target(i)), 0) << files[i].path;
    run.app.cancel_flag().store(true);
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(second_started);
    EXPECT_EQ(run.server.requests(run.target(1)), 1);
    for (size_t i = 2; i < files.size(); ++i) EXPECT_EQ(run.server.requests(run.target(i)), 0) << files[i].path;
    EXPECT_EQ(finished.get().error_text(), "Download cancelled");
}

// A hostile server sends a file ahead far longer than listed: the request
// keeps one byte past the listed size and is stopped there, so the run
// holds no more than the listed sizes allow, and the file fails on its turn
// as any body not matching its list entry does.
TEST(RequestsAhead, ABodyAheadFarLongerThanListedIsStoppedOneBytePastItsSize) {
    constexpr uint64_t kListed = 64 * 1024;
    constexpr uint64_t kSent = 64ull * 1024 * 1024;
    constexpr uint64_t kSentAtMost = 8 * 1024 * 1024;  // the kept bytes plus socket buffers, generously
    std::vector<FileToDownload> files;
    for (int n = 1; n <= 4; ++n) {
        std::string const path = "f" + std::to_string(n) + ".dat";
        files.push_back({path, "game-files", kListed, listed_hash(content_of(files.size(), kListed))});
    }
    IsolatedRun run(files, kDefaultRequestsAhead, [&](size_t i, Reply& reply) {
        if (i == 0) {
            // The first answer waits until the long one was asked for, so it is received ahead.
            reply.after_request_of = "/launcher-files/game-files/f4.dat";
            reply.stall_for = std::chrono::seconds(30);
        }
        if (i == 2) {
            reply.body.clear();
            reply.filler_bytes = kSent;
            reply.send_buffer_bytes = 64 * 1024;
        }
    });
    Result<void> outcome = run.run();
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(
        outcome.error_text().rfind(
            "Downloaded file does not match the list: f3.dat (expected " + listed_hash(content_of(2, kListed)), 0),
        0u)
        << outcome.error_text();
    EXPECT_EQ(run.server.requests("/launcher-files/game-files/f3.dat"), 1);
    EXPECT_EQ(run.server.requests("/launcher-files/game-files/f4.dat"), 1) << "the last file was asked for ahead";
    EXPECT_LT(run.server.body_bytes_sent("/launcher-files/game-files/f3.dat"), kSentAtMost);
    EXPECT_TRUE(run.scratch.read("install/f1.dat") == content_of(0, kListed));
    EXPECT_TRUE(run.scratch.read("install/f2.dat") == content_of(1, kListed));
    EXPECT_FALSE(std::filesystem::exists(run.install_dir / "f3.dat")) << "a refused body stands at its name";
    EXPECT_EQ(leftover_temporaries(run.install_dir), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(run.install_dir / "f4.dat"));
    EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "1.0.0");
}

TEST(RequestsAhead, AServerThatClosesEachConnectionAfterOneAnswerServesTheWholeRun) {
    std::vector<FileToDownload> const files = six_files();
    IsolatedRun run(files, kDefaultRequestsAhead, [](size_t, Reply& reply) { reply.close_after = true; });
    Result<void> outcome = run.run();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_TRUE(run.scratch.read("install/" + files[i].path) == content_of(i, files[i].size)) << files[i].path;
        EXPECT_EQ(run.server.requests(run.target(i)), 1) << files[i].path;
    }
    EXPECT_GE(run.server.connections(), static_cast<int>(files.size()));
    EXPECT_EQ(run.events().back(), std::string(kComplete) + " " + completion());
    EXPECT_EQ(read_version_cache(run.install_dir).value_or("<none>"), "2.0.0");
}

#ifndef _WIN32  // nginx, for HTTP/2, runs only on the test machine itself
// Whether `event` is a progress event sent after a chunk: some bytes of the
// file it names, with that file's own index (a file-done event counts the
// file as done: its index is the next one).
bool is_chunk_event(std::string const& event, std::vector<FileToDownload> const& files) {
    static std::regex const fields(
        R"re("currentFileIndex":(\d+),.*"currentFilePath":"([^"]*)","currentFileBytes":(\d+),)re");
    std::smatch match;
    if (!event.starts_with(kProgress) || !std::regex_search(event, match, fields)) return false;
    size_t const index = std::stoul(match[1]);
    return match[3] != "0" && index < files.size() && files[index].path == match[2];
}

// Over HTTP/2 (nginx): the requests ahead share the run's one connection,
// and what the page and the disk see is what one request at a time on
// HTTP/1.1 shows. Files larger than a receive buffer make the streams ahead
// pause and go on again; the speed limit keeps the writing behind the
// network so that they do.
TEST(RequestsAhead, OverHttp2TheyShareOneConnectionAndTheRunIsTheSame) {
    testing::NginxServer nginx;
    if (!nginx.running()) GTEST_SKIP() << nginx.failure();
    std::vector<FileToDownload> files = six_files();
    for (uint64_t size : {1500000, 1200000})
        files.push_back({"big/f" + std::to_string(files.size() + 1) + ".dat", "updates", size,
                         listed_hash(content_of(files.size(), size))});
    for (size_t i = 0; i < files.size(); ++i)
        nginx.write("launcher-files/" + files[i].source + "/" + files[i].path, content_of(i, files[i].size));
    nginx.write("launcher-files/version.xq", sealed_version("2.0.0"));

    struct Outcome {
        std::vector<std::string> events;
        std::vector<testing::NginxServer::Logged> requests;
    };
    auto run = [&](uint64_t requests_ahead) {
        size_t const logged_before = nginx.requests().size();
        TempDir scratch;
        std::filesystem::path const install_dir = scratch.path() / "install";
        std::filesystem::create_directories(install_dir);
        TestApplication app(install_dir, nginx.settings());
        app.mutable_settings().requests_ahead = requests_ahead;
        DownloadUpdatesArgs args;
        args.files_to_download = files;
        args.speed_limit_mbps = 8.0;
        Result<void> outcome = app.run(download_updates(app, args));
        EXPECT_TRUE(outcome.ok()) << outcome.error_text();
        for (size_t i = 0; i < files.size(); ++i)
            EXPECT_TRUE(scratch.read("install/" + files[i].path) == content_of(i, files[i].size)) << files[i].path;
        EXPECT_EQ(read_version_cache(install_dir).value_or("<none>"), "2.0.0");
        Outcome seen;
        for (auto const& event : app.events())
            seen.events.push_back(event.name + " " +
                                  (event.name == kProgress ? without_speed(event.payload) : event.payload));
        // Chunk events come once a second by the clock: only the file-start
        // and file-done events are the same in every run.
        std::erase_if(seen.events, [&](std::string const& event) { return is_chunk_event(event, files); });
        auto const all = nginx.requests();
        seen.requests.assign(all.begin() + static_cast<std::ptrdiff_t>(logged_before), all.end());
        return seen;
    };

    Outcome const one_at_a_time = run(0);
    Outcome const ahead = run(kDefaultRequestsAhead);
    EXPECT_EQ(ahead.events, one_at_a_time.events);
    EXPECT_EQ(ahead.events.size(), 2 * files.size() + 1);

    // The version refresh has a client of its own; the files come on one
    // connection, HTTP/1.1 one at a time, HTTP/2 all together.
    auto file_requests = [](std::vector<testing::NginxServer::Logged> const& requests) {
        std::vector<testing::NginxServer::Logged> files_only;
        for (auto const& request : requests)
            if (request.uri != "/launcher-files/version.xq") files_only.push_back(request);
        return files_only;
    };
    for (auto const& [name, outcome, protocol] :
         {std::tuple{"one at a time", &one_at_a_time, "HTTP/1.1"}, std::tuple{"ahead", &ahead, "HTTP/2.0"}}) {
        SCOPED_TRACE(name);
        auto const requests = file_requests(outcome->requests);
        ASSERT_EQ(requests.size(), files.size());
        for (auto const& request : requests) {
            EXPECT_EQ(request.protocol, protocol) << request.uri;
            EXPECT_EQ(request.status, 200) << request.uri;
            EXPECT_EQ(request.connection, requests.front().connection) << request.uri;
        }
    }
}
#endif

// ---------------------------------------------------------------------------
// Cancellation.

// Five files; the third stalls after `kPartial` bytes long enough for the
// test to raise the flag, then sends the rest.
class CancelTest : public DownloadTest {
protected:
    static constexpr size_t kPartial = 30000;

    CancelTest() {
        for (int n = 1; n <= 5; ++n) {
            std::string name = "f" + std::to_string(n) + ".dat";
            Reply reply = Reply::ok(pattern(80000, static_cast<char>('a' + n)));
            if (n == 3) {
                reply.fault = Reply::Fault::StallMidBody;
                reply.fault_offset = kPartial;
                reply.stall_for = std::chrono::milliseconds(3000);
            }
            serve("game-files", name, reply);
            args.files_to_download.push_back({name, "game-files", 80000});
        }
        serve_version("2.0.0");
        write_version_cache(install_dir, "1.0.0");
    }

    // Waits until the third file holds its first part, which the server
    // sends before it stalls.
    bool third_file_partly_written() const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::error_code ignored;
        while (std::chrono::steady_clock::now() < deadline) {
            if (std::filesystem::file_size(assembling(install_dir / "f3.dat"), ignored) == kPartial) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    void expect_cancelled_during_third_file(Result<void> const& outcome) {
        ASSERT_FALSE(outcome.ok());
        EXPECT_EQ(outcome.error_text(), "Download cancelled");
        EXPECT_EQ(events_named(kComplete), std::vector<std::string>{completion("cancelled")});
        EXPECT_TRUE(read("f1.dat") == pattern(80000, 'b')) << "f1.dat";
        EXPECT_TRUE(read("f2.dat") == pattern(80000, 'c')) << "f2.dat";
        // The cancelled file's part went with the run.
        EXPECT_FALSE(std::filesystem::exists(install_dir / "f3.dat"));
        EXPECT_EQ(leftover_temporaries(install_dir), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(install_dir / "f4.dat"));
        EXPECT_FALSE(std::filesystem::exists(install_dir / "f5.dat"));
        // Asked for at most ahead of its turn, which never came.
        EXPECT_LE(server.requests("/launcher-files/game-files/f4.dat"), 1);
        EXPECT_EQ(version_requests(), 0);
        EXPECT_EQ(read_version_cache(install_dir).value_or("<none>"), "1.0.0");
        // The last progress event is the third file's start: no file-done
        // event for a cancelled file.
        auto progress_events = events_named(kProgress);
        ASSERT_FALSE(progress_events.empty());
        EXPECT_EQ(progress_events.back(), progress(2, 5, "f3.dat", 0, 80000, 40.0, 400000, 160000));
    }

    DownloadUpdatesArgs args;
};

TEST_F(CancelTest, CancelDownloadFromAnotherTaskStopsTheRunDuringTheThirdFile) {
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto outcome = promise->get_future();
    app.runtime().spawn<void>(download_updates(app, args),
                              [promise](Result<void> result) { promise->set_value(std::move(result)); });
    ASSERT_TRUE(third_file_partly_written());

    // The page's cancel button: the command, dispatched from another thread.
    std::promise<Result<std::string>> reply;
    std::thread canceller(
        [&] { dispatch(app, "cancel_download", "{}", [&](Result<std::string> r) { reply.set_value(std::move(r)); }); });
    canceller.join();
    Result<std::string> cancel_reply = reply.get_future().get();
    ASSERT_TRUE(cancel_reply.ok()) << cancel_reply.error_text();
    EXPECT_EQ(*cancel_reply, "null");

    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    expect_cancelled_during_third_file(outcome.get());
}

TEST_F(CancelTest, ACancelBeforeTheRunHasNoEffect) {
    app.cancel_flag().store(true);
    Result<void> outcome = download(args);
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_EQ(events_named(kComplete), std::vector<std::string>{completion()});
    for (int n = 1; n <= 5; ++n)
        EXPECT_TRUE(read("f" + std::to_string(n) + ".dat") == pattern(80000, static_cast<char>('a' + n))) << n;
    EXPECT_EQ(read_version_cache(install_dir).value_or("<none>"), "2.0.0");
}

// The end of a body is no cancellation point. The first file's bytes all
// arrive, then the server waits before it ends the body (no declared length:
// the connection's close ends it); the flag goes up in that wait. The first
// file is still completed, synced and reported done, and the run stops before
// the second file.
TEST_F(DownloadTest, TheEndOfABodyIsNoCancellationPoint) {
    // The cancel is raised while the file's last chunk is followed by a
    // speed-limit pause (no cancellation point), and the body's end comes
    // meanwhile: the file is completed, and the cancel is found before the
    // next item. (A cancel raised while the run waits on the server for the
    // rest of a body ends that wait at once: hostile_download_test.cpp.)
    std::string const first = pattern(5000, 'e');
    serve("game-files", "first.dat", Reply::ok(first));
    serve("game-files", "second.dat", Reply::ok("second"));
    serve_version("2.0.0");
    write_version_cache(install_dir, "1.0.0");
    DownloadUpdatesArgs args;
    args.files_to_download = {{"first.dat", "game-files", first.size()}, {"second.dat", "game-files", 6}};
    args.speed_limit_mbps = 5000.0 / kMebibyte;  // the first file's bytes are due one second in

    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto outcome = promise->get_future();
    app.runtime().spawn<void>(download_updates(app, args),
                              [promise](Result<void> result) { promise->set_value(std::move(result)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::error_code ignored;
    // The body is whole once the file's temporary holds it (or, past its
    // end, the file itself).
    auto first_received = [&] {
        return std::filesystem::file_size(assembling(install_dir / "first.dat"), ignored) == first.size() ||
               std::filesystem::file_size(install_dir / "first.dat", ignored) == first.size();
    };
    while (!first_received() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    app.cancel_flag().store(true);

    ASSERT_EQ(outcome.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    Result<void> result = outcome.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Download cancelled");
    EXPECT_EQ(events_named(kComplete), std::vector<std::string>{completion("cancelled")});
    auto progress_events = events_named(kProgress);
    ASSERT_FALSE(progress_events.empty());
    EXPECT_EQ(progress_events.back(), progress(1, 2, "first.dat", 5000, 5000, 5000.0 / 5006.0 * 100.0, 5006, 5000))
        << "the first file is reported done";
    EXPECT_TRUE(read("first.dat") == first);
    // Asked for at most ahead of its turn, which never came.
    EXPECT_LE(server.requests("/launcher-files/game-files/second.dat"), 1);
    EXPECT_FALSE(std::filesystem::exists(install_dir / "second.dat"));
    EXPECT_EQ(read_version_cache(install_dir).value_or("<none>"), "1.0.0");
}

#ifdef QL_LAUNCHER_CLI
// The headless runner, as an operator would stop it: SIGINT while the third
// file streams.
TEST_F(CancelTest, SigintToTheRunnerStopsTheRunDuringTheThirdFile) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer intercepts signal delivery to the runner; the other builds run this";
#endif
    Settings settings = server.settings();
    std::filesystem::path settings_file = scratch.write(
        "launcher-settings.json", "{\"fileServerBaseUrl\":" + records::write_string(settings.file_server_base_url) +
                                      ",\"contentKey\":" + records::write_string(settings.content_key) +
                                      ",\"caFile\":" + records::write_string(settings.ca_file) + "}");
    std::filesystem::path output_file = scratch.path() / "output.txt";
    std::string files;
    for (auto const& item : args.files_to_download) files += (files.empty() ? "" : ",") + records::write(item);
    std::string payload = "{\"args\":{\"filesToDownload\":[" + files + "]}}";
    std::vector<std::string> arguments = {QL_LAUNCHER_CLI, "--install-dir",        install_dir.string(),
                                          "--settings",    settings_file.string(), "download_updates",
                                          payload};

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int output = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(output, STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    bool reached = third_file_partly_written();
    ::kill(child, reached ? SIGINT : SIGKILL);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "launcher-cli did not end after SIGINT";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(reached);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);

    std::string output = scratch.read("output.txt");
    std::string const cancelled_event =
        "{\"event\":\"download-complete\",\"payload\":" + completion("cancelled") + "}\n";
    std::string const outcome = "{\"error\":\"Download cancelled\"}\n";
    ASSERT_GE(output.size(), cancelled_event.size() + outcome.size()) << output;
    EXPECT_EQ(output.substr(output.size() - cancelled_event.size() - outcome.size()), cancelled_event + outcome);
    EXPECT_TRUE(read("f1.dat") == pattern(80000, 'b')) << "f1.dat";
    EXPECT_TRUE(read("f2.dat") == pattern(80000, 'c')) << "f2.dat";
    EXPECT_FALSE(std::filesystem::exists(install_dir / "f3.dat"));
    EXPECT_FALSE(std::filesystem::exists(install_dir / "f4.dat"));
    EXPECT_EQ(leftover_temporaries(install_dir), std::vector<std::string>{});
    EXPECT_EQ(read_version_cache(install_dir).value_or("<none>"), "1.0.0");
}
#endif

// ---------------------------------------------------------------------------
// Speed limit.

TEST_F(DownloadTest, HalfAMebibytePerSecondHoldsTheRunsAverageThere) {
    // 1.5 MiB at 0.5 MiB/s: three seconds.
    std::string big = pattern(1048576), small = pattern(524288, 'q');
    serve("game-files", "big.dat", Reply::ok(big));
    serve("game-files", "small.dat", Reply::ok(small));
    DownloadUpdatesArgs args;
    args.files_to_download = {{"big.dat", "game-files", big.size()}, {"small.dat", "game-files", small.size()}};
    args.speed_limit_mbps = 0.5;

    auto started = std::chrono::steady_clock::now();
    Result<void> outcome = download(args);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ASSERT_TRUE(outcome.ok()) << outcome.error_text();
    EXPECT_TRUE(read("big.dat") == big);
    EXPECT_TRUE(read("small.dat") == small);

    // The run's average, as the last event reports it: never above the limit,
    // and near it. The lower bound is loose because a busy machine may serve
    // the bytes late; it still catches a limiter that waits far too long.
    std::vector<std::string> raw;
    for (auto const& event : app.events())
        if (event.name == kProgress) raw.push_back(event.payload);
    ASSERT_FALSE(raw.empty());
    double const limit = 0.5 * kMebibyte;
    double const average = speed_of(raw.back());
    EXPECT_LE(average, limit * 1.0001);
    EXPECT_GE(average, limit * 0.8);
    EXPECT_GE(seconds, 1.5 * kMebibyte / limit * 0.97);

    // Throttled chunk events: within a file at least a whole second apart,
    // so the run sends at most one per whole second it took (three on a quiet
    // machine). Without the throttle there would be one per chunk, dozens.
    std::vector<std::string> progress_events = events_named(kProgress);
    ASSERT_GE(progress_events.size(), 4u);
    EXPECT_LE(progress_events.size(), 4u + static_cast<std::size_t>(seconds));
    EXPECT_EQ(progress_events.front(), progress(0, 2, "big.dat", 0, 1048576, 0.0, 1572864, 0));
    EXPECT_EQ(progress_events.back(), progress(2, 2, "small.dat", 524288, 524288, 100.0, 1572864, 1572864));
}

TEST_F(DownloadTest, NoLimitValueMeansNoPauses) {
    // Read as a limit, any of these values would stall the run for minutes
    // (-0.001 MiB/s taken by its size: a quarter of an hour for these
    // 256 KiB; 0 taken as a limit: an endless wait), far beyond the watchdog.
    std::string body = pattern(262144);
    serve("game-files", "body.dat", Reply::ok(body));
    std::vector<std::pair<std::string, std::optional<double>>> const cases = {
        {"absent", std::nullopt}, {"zero", 0.0}, {"negative", -0.001}, {"not a number", std::nan("")}};
    for (auto const& [name, limit] : cases) {
        SCOPED_TRACE(name);
        DownloadUpdatesArgs args;
        args.files_to_download = {{"body.dat", "game-files", body.size()}};
        args.speed_limit_mbps = limit;
        Result<void> outcome = app.run(download_updates(app, args), std::chrono::seconds(30));
        ASSERT_TRUE(outcome.ok()) << outcome.error_text();
        EXPECT_TRUE(read("body.dat") == body);
    }
}

// ---------------------------------------------------------------------------
// The download URL of a rooted, backslashed path with a blank (such a path is
// refused as a local path, so the URL rule is shown on its own).

TEST(DownloadUrl, ARootedBackslashedPathWithABlankBecomesAnEscapedRelativeUrl) {
    Settings settings;
    settings.file_server_base_url = "https://files.example/launcher-files";
    EXPECT_EQ(file_download_url(settings, "updates", "\\data\\sub dir\\file one.dat"),
              "https://files.example/launcher-files/updates/data/sub%20dir/file%20one.dat");
}

}  // namespace
}  // namespace ql
