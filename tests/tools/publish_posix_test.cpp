// launcher-publish on what only POSIX has: symbolic links in the release and
// the output, named pipes, file modes (a private key only its owner reads,
// served files everyone reads), a publish killed half-way in a child process,
// and names Windows cannot hold. The rest is in publish_test.cpp.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/publish/atomic_file.h"
#include "tools/publish/file_copy.h"
#include "tools/publish/publish.h"
#include "tools/publish/signing_keys.h"
#include "tools/publish/verify.h"
#include "tools/publish_fixture.h"

namespace ql::publish {
namespace {

// Lets a file without read permission be unreadable even when the tests run
// as root: the calling thread drops the capabilities that override file
// modes, and gets them back at the end of the scope. (Without those
// capabilities, as an ordinary user, this changes nothing.)
class WithoutReadOverride {
public:
    WithoutReadOverride() {
        if (syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        dropped_ = syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutReadOverride() {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }
    WithoutReadOverride(WithoutReadOverride const&) = delete;
    WithoutReadOverride& operator=(WithoutReadOverride const&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool dropped_ = false;
};

// ------------------------------------------------------------ publishing

TEST(Publish, ServedFilesAreReadableByEveryone) {
    Release release;
    // A release file only its owner may read is still served to everyone.
    fs::permissions(release.input / "game-files" / "README", fs::perms::owner_read | fs::perms::owner_write);
    auto summary = publish_release(release.options(), nullptr);
    ASSERT_TRUE(summary.ok()) << summary.error_text();
    auto list = open_list(release.output);
    size_t served_count = 0;
    for (auto const& [source, entries] : {std::pair{"game-files", &list.game_files}, {"updates", &list.updates}})
        for (auto const& entry : *entries) {
            SCOPED_TRACE(entry.path);
            fs::path served = release.output / source / entry.path;
            EXPECT_EQ(read_all(served), read_all(release.input / source / entry.path));
            EXPECT_EQ(fs::status(served).permissions(), fs::perms(0644));
            ++served_count;
        }
    EXPECT_EQ(served_count, 7u);
}

// Links, named pipes, unreadable modes and the names Windows cannot hold (a
// client there could not either, which is why they are refused).
TEST(Publish, RefusesWhatOnlyPosixHoldsBeforeTouchingTheOutput) {
    WithoutReadOverride unreadable_means_unreadable;
    expect_refusals_before_touching_the_output({
        {"link out of the release",
         [](Release& r, PublishOptions&) {
             r.root.write("secret.txt", "private");
             fs::create_symlink(r.root.path() / "secret.txt", r.input / "game-files" / "leak.txt");
         },
         "refusing game-files/leak.txt: a symbolic link that leads outside the release folder"},
        {"link to a folder",
         [](Release& r, PublishOptions&) {
             fs::create_directory_symlink(r.input / "updates", r.input / "game-files" / "again");
         },
         "refusing game-files/again: a symbolic link to a folder"},
        {"backslash in a name",
         [](Release& r, PublishOptions&) { r.root.write("release/updates/..\\..\\evil.dll", "x"); },
         "a backslash in a name would become a folder separator on the client"},
        {"a name of dots, which the launcher reads as \"..\"",
         [](Release& r, PublishOptions&) { r.root.write("release/game-files/data/...", "x"); },
         "refusing game-files/data/...: Windows drops a dot or blank at the end of a name"},
        {"a folder with a query mark",
         [](Release& r, PublishOptions&) { r.root.write("release/game-files/what?/a.txt", "x"); },
         "refusing game-files/what?: a \"#\", \"?\" or \"%\" in a name changes the address"},
        {"a trailing blank", [](Release& r, PublishOptions&) { r.root.write("release/game-files/data/trail ", "x"); },
         "refusing game-files/data/trail : Windows drops a dot or blank at the end of a name"},
        {"a drive-like name", [](Release& r, PublishOptions&) { r.root.write("release/game-files/c:boot.ini", "x"); },
         "refusing game-files/c:boot.ini: Windows clients cannot hold a name with < > : \" | * in it"},
        {"a device name", [](Release& r, PublishOptions&) { r.root.write("release/updates/aux.cfg", "x"); },
         "refusing updates/aux.cfg: Windows clients reserve this name for a device"},
        {"a line feed in a name", [](Release& r, PublishOptions&) { r.root.write("release/updates/two\nlines", "x"); },
         "a control character in a name is lost from the address the launcher fetches"},
        // Shown with U+FFFD. The same rule refuses a name with an unpaired
        // surrogate on Windows, which Wine cannot create (CreateFileW fails).
        {"a name that is not UTF-8",
         [](Release& r, PublishOptions&) { r.root.write("release/game-files/lone-\xFF.pak", "x"); },
         "refusing game-files/lone-\xEF\xBF\xBD.pak: the name is not UTF-8"},
        {"an unreadable file",
         [](Release& r, PublishOptions&) { fs::permissions(r.input / "updates/patch/notes.TXT", fs::perms::none); },
         "cannot read updates/patch/notes.TXT: Permission denied"},
        {"names differing in case beyond ASCII",
         [](Release& r, PublishOptions&) {
             r.root.write("release/updates/Ärger/café.pak", "one");
             r.root.write("release/updates/äRGER/CAFÉ.pak", "two");
         },
         "refusing updates/äRGER/CAFÉ.pak: differs from Ärger/café.pak only in letter case"},
        {"names differing in case",
         [](Release& r, PublishOptions&) { r.root.write("release/game-files/readme", "other"); },
         "refusing game-files/readme: differs from README only in letter case"},
        {"a named pipe", [](Release& r, PublishOptions&) { ::mkfifo((r.input / "updates" / "pipe").c_str(), 0644); },
         "refusing updates/pipe: neither a folder nor a regular file"},
    });
}

TEST(Publish, RepublishingOverFilesThatBecameFoldersAndTheOtherWayRound) {
    Release release;
    ASSERT_TRUE(publish_release(release.options("1.4.0"), nullptr).ok());

    // README becomes a folder, data/maps a file; in the output someone put a
    // link where system/ was, leading out of it.
    fs::remove(release.input / "game-files" / "README");
    release.root.write("release/game-files/README/en.txt", "english");
    fs::remove_all(release.input / "game-files" / "data" / "maps");
    release.root.write("release/game-files/data/maps", "now a file");
    fs::create_directory(release.root.path() / "elsewhere");
    fs::remove_all(release.output / "game-files" / "system");
    fs::create_directory_symlink(release.root.path() / "elsewhere", release.output / "game-files" / "system");
    // And one where a single file was, leading to a file of theirs.
    release.root.write("elsewhere-file.txt", "not the publisher's");
    fs::remove(release.output / "updates" / "patch" / "notes.TXT");
    fs::create_symlink(release.root.path() / "elsewhere-file.txt", release.output / "updates" / "patch" / "notes.TXT");

    auto second = publish_release(release.options("1.4.1"), nullptr);
    ASSERT_TRUE(second.ok()) << second.error_text();
    // Links below the trees are cleared, never written or deleted through.
    EXPECT_TRUE(fs::is_empty(release.root.path() / "elsewhere"));
    EXPECT_FALSE(fs::is_symlink(release.output / "game-files" / "system"));
    EXPECT_EQ(read_all(release.root.path() / "elsewhere-file.txt"), "not the publisher's");
    EXPECT_FALSE(fs::is_symlink(release.output / "updates" / "patch" / "notes.TXT"));
    EXPECT_EQ(read_all(release.output / "updates" / "patch" / "notes.TXT"), "patch notes");
    auto list = open_list(release.output);
    std::vector<std::string> paths;
    for (auto const& entry : list.game_files) paths.push_back(entry.path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{"README/en.txt", "data/maps", "data/world.pak", "empty.cfg", "system/ef.exe"}));
    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
}

// A tree of the output that is a link is refused before anything is touched:
// publishing clears from the trees every file it did not write, which through
// a link would be files it never wrote (the release's own, or anyone's).
TEST(Publish, RefusesALinkedOutputTreeAndTouchesNothing) {
    struct Case {
        char const* name;
        char const* tree;
        // The folder the tree is made to lead to, and a file that must survive.
        std::function<std::pair<fs::path, fs::path>(Release&)> target;
    };
    Case const cases[] = {
        {"updates leading to the release's game files", "updates",
         [](Release& r) {
             return std::pair{r.input / "game-files", r.input / "game-files" / "data" / "world.pak"};
         }},
        {"game-files leading to a folder of other files", "game-files",
         [](Release& r) {
             auto kept = r.root.write("other-disk/photos/holiday.jpg", "someone's photo");
             return std::pair{r.root.path() / "other-disk", kept};
         }},
        // The block indexes are cleared of what a publish did not write too.
        {"block-index leading to a folder of other files", "block-index",
         [](Release& r) {
             auto kept = r.root.write("other-disk/game-files/data/world.pak", "someone's file");
             return std::pair{r.root.path() / "other-disk", kept};
         }},
        {"block-index/updates leading to the release's updates", "block-index/updates",
         [](Release& r) {
             return std::pair{r.input / "updates", r.input / "updates" / "patch" / "notes.TXT"};
         }},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Release release;
        ASSERT_TRUE(publish_release(release.options("1.4.0"), nullptr).ok());
        auto const [folder, kept] = c.target(release);
        std::string const kept_bytes = read_all(kept);
        fs::remove_all(release.output / c.tree);
        fs::create_directory_symlink(folder, release.output / c.tree);
        auto const list_before = read_all(release.output / kListDocument);

        auto second = publish_release(release.options("1.4.1"), nullptr);
        ASSERT_FALSE(second.ok());
        EXPECT_EQ(second.error_text(), "Output folder " + (release.output / c.tree).string() +
                                           " is a link: publishing clears files through it that it never wrote; "
                                           "make it a plain folder (the whole output folder may live on another disk)");
        EXPECT_EQ(read_all(kept), kept_bytes);
        EXPECT_TRUE(fs::is_symlink(release.output / c.tree));
        EXPECT_EQ(read_all(release.output / kListDocument), list_before);
        EXPECT_EQ(open_version(release.output), "1.4.0");
    }
}

// Progress goes to a stream that ends the process at its first line: files
// are being copied, no document but the news is written. Running again must
// finish the publish.
TEST(Publish, ARunStoppedHalfWayIsFinishedByRunningAgain) {
    Release release;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cookie_io_functions_t stop_at_first_line{};
        stop_at_first_line.write = [](void*, char const*, size_t) -> ssize_t { _exit(42); };
        std::FILE* progress = fopencookie(nullptr, "w", stop_at_first_line);
        (void)publish_release(release.options(), progress);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);
    ASSERT_TRUE(fs::exists(release.output / "game-files"));
    EXPECT_FALSE(fs::exists(release.output / kListDocument));
    EXPECT_FALSE(fs::exists(release.output / kVersionDocument));

    auto again = publish_release(release.options(), nullptr);
    ASSERT_TRUE(again.ok()) << again.error_text();
    EXPECT_EQ(open_version(release.output), "1.4.0");
    for (auto const& entry : fs::recursive_directory_iterator(release.output))
        EXPECT_EQ(entry.path().string().find(kTemporarySuffix), std::string::npos) << entry.path();
    VerifyOptions verify;
    verify.published_dir = release.output;
    verify.content_key = kKey;
    auto report = verify_published(verify, nullptr);
    ASSERT_TRUE(report.ok()) << report.error_text();
    EXPECT_EQ(report->files_checked, 7u);
    EXPECT_TRUE(report->problems.empty()) << report->problems.front();
}

TEST(Publish, LinkInsideTheReleaseIsPublishedAsAFile) {
    Release release;
    fs::create_symlink(release.input / "game-files" / "README", release.input / "updates" / "README.link");
    ASSERT_TRUE(publish_release(release.options(), nullptr).ok());
    auto list = open_list(release.output);
    ASSERT_EQ(list.updates.size(), 3u);
    EXPECT_EQ(list.updates[0].path, "README.link");
    EXPECT_EQ(list.updates[0].hash, reference_hash("read me"));
    EXPECT_FALSE(fs::is_symlink(release.output / "updates" / "README.link"));
}

// ------------------------------------------------------------ copies

TEST(FileCopy, CopiesEveryByteWithinAndAcrossFileSystems) {
    // /dev/shm is another file system than the temporary folder on most
    // machines: there the kernel refuses its in-kernel copy and the plain
    // read/write loop runs.
    TempDir here;
    std::vector<fs::path> folders = {here.path()};
    std::string shared = "/dev/shm/ql-publish-test-XXXXXX";
    if (fs::is_directory("/dev/shm") && mkdtemp(shared.data()) != nullptr) folders.push_back(shared);
    for (auto const& folder : folders) {
        for (size_t size : {size_t{0}, size_t{1}, size_t{(1u << 20) + 3}}) {
            SCOPED_TRACE(folder.string() + " " + std::to_string(size));
            std::string bytes = pseudo_random_bytes(size, static_cast<unsigned>(size));
            std::ofstream(folder / "source", std::ios::binary) << bytes;
            fs::permissions(folder / "source", fs::perms::owner_read);
            auto target = here.path() / "copy";
            std::ofstream(target) << "an older, longer content than some of the copies";
            uint64_t reported = 0;
            auto copied = copy_file_contents(folder / "source", target, [&](uint64_t n) { reported += n; });
            ASSERT_TRUE(copied.ok()) << copied.error_text();
            EXPECT_EQ(read_all(target), bytes);
            EXPECT_EQ(reported, size);
            EXPECT_EQ(fs::status(target).permissions(), fs::perms(0644));
            fs::remove(folder / "source");
        }
    }
    if (folders.size() > 1) fs::remove_all(folders.back());
    auto missing = copy_file_contents(here.path() / "none", here.path() / "copy", [](uint64_t) {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(), "cannot copy " + (here.path() / "none").string() + ": No such file or directory");
}

// ------------------------------------------------------------ signing

TEST(SigningKeys, ThePrivateFileOnlyItsOwnerReads) {
    SigningKeys keys;
    struct stat private_stat {
    }, public_stat{};
    ASSERT_EQ(::stat(keys.private_pem.c_str(), &private_stat), 0);
    ASSERT_EQ(::stat(keys.public_pem.c_str(), &public_stat), 0);
    EXPECT_EQ(private_stat.st_mode & 0777, 0600u);
    EXPECT_EQ(public_stat.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace ql::publish
