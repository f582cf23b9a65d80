// The download run's target file, through the same interface on every
// system: assembled under a temporary beside its name, written, synced,
// readable by others while open, renamed into place or discarded, with
// non-ASCII and very long names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#ifndef _WIN32
#include "support/pipe_guard.h"  // FIFOs: Linux only
#endif
#include "support/temp_dir.h"
#include "update/detail/download_target_file.h"

namespace ql::detail {
namespace {

using ql::testing::TempDir;

std::string read_all(std::filesystem::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TargetFile, AssemblesBesideTheNameAndCommitsByRenameUnderAnyName) {
    TempDir dir;
    std::string long_folder = "deep";
    while (long_folder.size() < 200) long_folder += "/folder-with-a-long-name";
    struct Case {
        char const* name;
        std::filesystem::path relative;
    } const cases[] = {
        {"plain name", "game.dat"},
        {"spaces and non-ASCII", std::filesystem::path(u8"Spiele Ordner/données ünd 日本.pak")},
        {"past the classic 260-character limit", std::filesystem::path(long_folder) / "data-0001.pak"},
    };
    std::string const content =
        std::string("first chunk\n") + std::string(70000, '\x7f') + std::string(1, '\0') + "end";
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const path = dir.path() / c.relative;
        std::filesystem::create_directories(path.parent_path());
        {
            std::ofstream earlier(path, std::ios::binary);
            earlier << "earlier";
        }
        auto file = TargetFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error_text();
        EXPECT_EQ(file->temporary_path(), download_temporary_path(path));
        EXPECT_EQ(file->temporary_path().parent_path(), path.parent_path());
        size_t accepted = 99;
        ASSERT_TRUE(file->write(std::string_view(content).substr(0, 12), &accepted).ok());
        EXPECT_EQ(accepted, 12u);
        ASSERT_TRUE(file->write(std::string_view(content).substr(12), &accepted).ok());
        EXPECT_EQ(accepted, content.size() - 12);
        ASSERT_TRUE(file->sync().ok());
        // Another reader sees the synced bytes while the file is still open;
        // the name keeps the earlier file until the commit.
        EXPECT_EQ(read_all(file->temporary_path()), content);
        EXPECT_EQ(read_all(path), "earlier");
        ASSERT_TRUE(file->commit().ok());
        EXPECT_EQ(read_all(path), content);
        EXPECT_FALSE(std::filesystem::exists(download_temporary_path(path)));
    }
}

TEST(TargetFile, DiscardingOrDroppingRemovesTheTemporaryAndKeepsTheName) {
    TempDir dir;
    auto const path = dir.write("data.pak", "earlier");
    {
        auto file = TargetFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error_text();
        ASSERT_TRUE(file->write("half of it").ok());
        file->discard();
        EXPECT_FALSE(std::filesystem::exists(download_temporary_path(path)));
    }
    {
        auto file = TargetFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error_text();
        ASSERT_TRUE(file->write("half of it").ok());
    }  // dropped without a commit
    EXPECT_FALSE(std::filesystem::exists(download_temporary_path(path)));
    EXPECT_EQ(read_all(path), "earlier");
}

TEST(TargetFile, ALeftoverTemporaryIsStartedAfresh) {
    TempDir dir;
    auto const path = dir.path() / "data.pak";
    dir.write(download_temporary_path(path).filename(), std::string(5000, 'o'));
    auto file = TargetFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error_text();
    EXPECT_EQ(std::filesystem::file_size(file->temporary_path()), 0u);
    ASSERT_TRUE(file->write("new").ok());
    ASSERT_TRUE(file->commit().ok());
    EXPECT_EQ(read_all(path), "new");
}

// The run makes a small file's temporary on the job that writes its bytes:
// until open() nothing of it is on disk, and dropping or discarding it then
// leaves whatever stands at the temporary's name (it may be a kept download
// that another step still reads) and at the name itself.
TEST(TargetFile, AnUnopenedTargetTouchesNothingUntilItIsOpened) {
    TempDir dir;
    auto const path = dir.write("data.pak", "earlier");
    auto const leftover = dir.write(download_temporary_path(path).filename(), "kept bytes");
    {
        TargetFile file = TargetFile::unopened(path);
        EXPECT_FALSE(file.opened());
        file.discard();
    }
    {
        TargetFile file = TargetFile::unopened(path);
        file.keep();
    }
    { TargetFile dropped = TargetFile::unopened(path); }
    EXPECT_EQ(read_all(leftover), "kept bytes");
    EXPECT_EQ(read_all(path), "earlier");

    TargetFile file = TargetFile::unopened(path);
    ASSERT_TRUE(file.open().ok());
    EXPECT_TRUE(file.opened());
    EXPECT_EQ(std::filesystem::file_size(leftover), 0u);  // started afresh, as create() does
    EXPECT_FALSE(file.open().ok());                       // once only
    ASSERT_TRUE(file.write("new").ok());
    ASSERT_TRUE(file.commit().ok());
    EXPECT_EQ(read_all(path), "new");
    EXPECT_FALSE(std::filesystem::exists(leftover));
}

TEST(TargetFile, ANameThatEndsInASeparatorIsRefused) {
    TempDir dir;
    auto file = TargetFile::create(dir.path() / "folder/");
    EXPECT_FALSE(file.ok());
}

TEST(TargetFile, ACommitOverAFolderFailsAndLeavesNothingBehind) {
    TempDir dir;
    auto const path = dir.path() / "busy.pak";
    std::filesystem::create_directories(path / "inside");
    auto file = TargetFile::create(path);
    ASSERT_TRUE(file.ok()) << file.error_text();
    ASSERT_TRUE(file->write("new").ok());
    auto committed = file->commit();
    EXPECT_FALSE(committed.ok());
    EXPECT_FALSE(committed.error_text().empty());
    EXPECT_TRUE(std::filesystem::is_directory(path / "inside"));
    EXPECT_FALSE(std::filesystem::exists(download_temporary_path(path)));
}

#ifndef _WIN32
// A link or a pipe at the temporary's name (put there by anyone who can write
// into the folder) is removed, never followed or waited on; a link at the
// final name is replaced by the commit, and what it led to stays as it was.
TEST(TargetFile, LinksAndPipesAtEitherNameAreReplacedNeverFollowed) {
    TempDir dir;
    auto const outside = dir.write("outside.txt", "outside content");
    auto const path = dir.path() / "data.pak";
    struct Case {
        char const* name;
        std::function<void()> arrange;
    } const cases[] = {
        {"a link at the temporary's name",
         [&] { std::filesystem::create_symlink(outside, download_temporary_path(path)); }},
        {"a pipe at the temporary's name", [&] { testing::make_pipe(download_temporary_path(path)); }},
        {"a link at the final name", [&] { std::filesystem::create_symlink(outside, path); }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        std::filesystem::remove(download_temporary_path(path), ignored);
        c.arrange();
        auto file = TargetFile::create(path);
        ASSERT_TRUE(file.ok()) << file.error_text();
        ASSERT_TRUE(file->write("new").ok());
        ASSERT_TRUE(file->commit().ok());
        EXPECT_FALSE(std::filesystem::is_symlink(path));
        EXPECT_EQ(read_all(path), "new");
        EXPECT_EQ(read_all(outside), "outside content");
    }
}
#endif

TEST(TargetFile, CreateInAMissingFolderFailsWithTheSystemText) {
    TempDir dir;
    auto file = TargetFile::create(dir.path() / "no-such-folder" / "data.pak");
    ASSERT_FALSE(file.ok());
    EXPECT_FALSE(file.error_text().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "no-such-folder"));
}

TEST(TargetFile, MovingHandsTheOpenFileOnAndClosesTheOneReplaced) {
    TempDir dir;
    auto first = TargetFile::create(dir.path() / "first.pak");
    auto second = TargetFile::create(dir.path() / "second.pak");
    ASSERT_TRUE(first.ok() && second.ok());
    TargetFile moved = std::move(*first);
    ASSERT_TRUE(moved.write("one").ok());
    moved = std::move(*second);  // discards first.pak's temporary
    EXPECT_FALSE(std::filesystem::exists(download_temporary_path(dir.path() / "first.pak")));
    ASSERT_TRUE(moved.write("two").ok());
    ASSERT_TRUE(moved.sync().ok());
    ASSERT_TRUE(moved.commit().ok());
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "first.pak"));
    EXPECT_EQ(read_all(dir.path() / "second.pak"), "two");
    // A committed file is closed: it can be removed on every system (an open
    // one cannot on Windows).
    EXPECT_TRUE(std::filesystem::remove(dir.path() / "second.pak"));
}

}  // namespace
}  // namespace ql::detail
