/*
 * Runs repair_check against a test file server and an installation folder, and checks which listed
 * files it reports for download. A test puts files on disk, publishes a list with two groups
 * ("game-files" and "updates"), calls repair() with a mode, and compares the result with the list.
 * The fixture plants a version cache before each test, and expect_no_side_effects() must come
 * after the repair, since it expects that cache to be gone.
 */
#include "update/repair_check.h"

#include "install/install_dir.h"
#include "update/update_check.h"
#include "update_check_fixture.h"

namespace ql {
namespace {

using testing::CheckTest;
using testing::file_entry;
using testing::kListPath;
using testing::kVersionPath;

class RepairCheck : public CheckTest {
protected:
    // Without a cache file to begin with, the check that it is gone would pass even if the repair
    // deleted nothing.
    RepairCheck() { install_.write(kVersionCacheFileName, "1.0"); }
    Result<records::UpdateCheckResult> repair(std::string mode) {
        return app_.run(repair_check(app_, records::RepairCheckArgs{std::move(mode)}));
    }
    // Nothing a repair does besides its list request and its cache deletion.
    void expect_no_side_effects() {
        EXPECT_FALSE(read_if_present(kVersionCacheFileName)) << "the cache is always deleted";
        EXPECT_FALSE(read_if_present(kVerificationLogName)) << "a repair writes no log";
        EXPECT_TRUE(app_.events().empty()) << "a repair sends no event";
        // A repair works from the list alone and never asks which version is current.
        EXPECT_EQ(server_.requests(kVersionPath), 0);
    }
};

TEST_F(RepairCheck, FullListsEveryEntryWithoutLookingAtTheDisk) {
    auto const intact = install_file("data/a.dat", "a");
    // The intact file stands in both groups, and the other path has backslashes and a leading
    // separator, which the result shows as "data/b.dat".
    publish_list({intact, file_entry("\\data\\b.dat", "00000000", 4)}, {intact});

    auto result = repair("full");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_FALSE(result->up_to_date);
    // Two game files plus one update: a path listed in both groups counts twice.
    EXPECT_EQ(result->files_needing_update, 3u);
    EXPECT_EQ(result->files_to_download, testing::files({
                                             {"data/a.dat", "game-files", 1},
                                             {"data/b.dat", "game-files", 4},
                                             {"data/a.dat", "updates", 1},
                                         }));
    EXPECT_EQ(server_.requests(kListPath), 1);
    expect_no_side_effects();
}

TEST_F(RepairCheck, EveryOtherModeIsQuickAndListsOnlyDamagedFiles) {
    auto const intact = install_file("data/a.dat", "a");
    install_.write("data/b.dat", "damaged");
    // An entry that exists but cannot be read counts as damaged and does not fail the check.
    testing::make_unreadable_entry(install_.path() / "unreadable.dat");
    publish_list({intact, file_entry("data/b.dat", testing::xxh32_text("b"), 1),
                  file_entry("unreadable.dat", "00000000", 2), file_entry("../outside.dat", "00000000", 3)},
                 {file_entry("//absent.dat", "ABCDEF01", 9)});

    // Only the exact text "full" selects the full mode: case, spaces, a newline or an empty string
    // all lead to the quick one.
    for (std::string const mode : {"quick", "Full", "", " full", "full\n"}) {
        SCOPED_TRACE("mode '" + mode + "'");
        // The previous round's repair deleted the cache, so each round needs a new one.
        install_.write(kVersionCacheFileName, "1.0");
        auto result = repair(mode);
        ASSERT_TRUE(result.ok()) << result.error_text();
        EXPECT_FALSE(result->up_to_date);
        // Five entries are listed and one is intact, which leaves three game files and one update.
        EXPECT_EQ(result->files_needing_update, 4u);
        EXPECT_EQ(result->files_to_download, testing::files({
                                                 {"data/b.dat", "game-files", 1},
                                                 {"unreadable.dat", "game-files", 2},
                                                 {"../outside.dat", "game-files", 3},
                                                 {"absent.dat", "updates", 9},
                                             }));
        expect_no_side_effects();
    }
}

TEST_F(RepairCheck, QuickWithEveryFileIntactIsUpToDateButStillDropsTheCache) {
    publish_list({install_file("a.dat", "a")}, {install_file("b.dat", "b")});
    auto result = repair("quick");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(result->files_needing_update, 0u);
    EXPECT_TRUE(result->files_to_download.empty());
    expect_no_side_effects();
}

TEST_F(RepairCheck, BothListsEmptyInFullMode) {
    publish_list({}, {});
    auto result = repair("full");
    ASSERT_TRUE(result.ok()) << result.error_text();
    // With nothing listed, even the full mode reports up to date.
    EXPECT_TRUE(result->up_to_date);
    EXPECT_EQ(result->files_needing_update, 0u);
    expect_no_side_effects();
}

TEST_F(RepairCheck, DeletesOnlyACacheFileNotAFolderOfThatName) {
    // The fixture's file holds the name, so it must go before a folder can take its place.
    std::filesystem::remove(install_.path() / kVersionCacheFileName);
    // The folder stays empty on purpose: std::filesystem::remove would delete an empty folder too,
    // so its survival shows that the repair tells the two apart.
    std::filesystem::create_directory(install_.path() / kVersionCacheFileName);
    publish_list({}, {});
    auto result = repair("full");
    ASSERT_TRUE(result.ok()) << result.error_text();
    EXPECT_TRUE(std::filesystem::is_directory(install_.path() / kVersionCacheFileName));
}

TEST_F(RepairCheck, TheCacheIsGoneEvenWhenTheServerIsDown) {
    auto settings = server_.settings();
    // Nothing is expected to listen on this port, so the request fails without an HTTP status.
    settings.file_server_base_url = "https://127.0.0.1:1/launcher-files";
    app_.mutable_settings() = settings;
    auto result = repair("quick");
    ASSERT_FALSE(result.ok());
    // Only the prefix is compared, because the rest of the text depends on how the connection
    // failed.
    std::string const prefix = "Failed to fetch listfile: ";
    EXPECT_EQ(result.error_text().substr(0, prefix.size()), prefix) << result.error_text();
    expect_no_side_effects();
}

TEST_F(RepairCheck, ReturnsTheListFailureText) {
    // Here the server does answer, so the error carries the HTTP status instead of a connection
    // failure.
    server_.set(kListPath, testing::Reply::with_status(404));
    auto result = repair("full");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error_text(), "Listfile request failed with status: 404 Not Found");
    expect_no_side_effects();
}

}  // namespace
}  // namespace ql
