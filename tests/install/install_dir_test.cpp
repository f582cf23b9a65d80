/*
 * Checks how the installation folder is found and how the version cache file inside it is read and
 * written. The folder comes from the executable's path, with a resource directory supplied by a
 * callback as the fallback. Reading reduces every failure and every unusable content tested here
 * to an empty optional. Writing trims the text first, and several tests read the file back, either
 * raw or through read_version_cache, to show that the two sides agree.
 */
#include "install/install_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ql {
namespace {

using ql::testing::TempDir;

// A fallback that fails: where the folder comes from the executable, it shows that the result does
// not depend on the resource directory.
Result<std::filesystem::path> no_resource_dir() {
    return error("no resource directory");
}

TEST(ResolveInstallDir, IsTheFolderOfTheExecutableAsReported) {
    struct Case {
        std::string executable;
        std::string expected;
    } const cases[] = {
        {"/opt/emberfall/launcher", "/opt/emberfall"},
        {"/launcher", "/"},                                   // started from a root directory
        {"/opt/ember fall/./launcher", "/opt/ember fall/."},  // no canonicalisation
        {"/opt/link-to-game/launcher", "/opt/link-to-game"},  // no link resolution, no existence check
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.executable);
        auto dir = resolve_install_dir(std::filesystem::path(c.executable), no_resource_dir);
        ASSERT_TRUE(dir.ok()) << dir.error_text();
        // generic_string gives forward slashes on every platform, so one set of expected texts
        // serves them all.
        EXPECT_EQ(dir->generic_string(), c.expected);
    }
}

// A bare "launcher" has an empty parent path and counts as unknown, unlike "/launcher" above,
// whose parent is the root.
TEST(ResolveInstallDir, FallsBackToTheResourceDirectory) {
    auto const resource_dir = []() -> Result<std::filesystem::path> { return std::filesystem::path("/srv/res"); };
    struct Case {
        char const* label;
        Result<std::filesystem::path> executable;
    } const cases[] = {
        {"executable path unknown", error("cannot read /proc/self/exe")},
        {"executable path without a parent", std::filesystem::path("launcher")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        auto dir = resolve_install_dir(c.executable, resource_dir);
        ASSERT_TRUE(dir.ok()) << dir.error_text();
        EXPECT_EQ(dir->generic_string(), "/srv/res");
    }
}

// When both sources fail, the message carries the resource directory's reason only; the
// executable's error does not appear in it.
TEST(ResolveInstallDir, FailsWithTheResourceDirectoryError) {
    auto dir = resolve_install_dir(error("cannot read /proc/self/exe"), no_resource_dir);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error_text(), "Failed to resolve launcher directory: no resource directory");
}

// Three kinds of content give no version: an empty file, one with nothing but white space, and one
// that is not valid UTF-8. Trimming works on Unicode white space at both ends, so U+0085 goes as
// well, while the byte-order mark does not count as white space. The zero byte needs the explicit
// length of 6: built from the bare literal, both strings would stop at "1.2" and the case would
// test nothing.
TEST(ReadVersionCache, TrimsWhiteSpaceAndRejectsWhatIsNoVersion) {
    struct Case {
        std::string content;
        std::optional<std::string> expected;
    } const cases[] = {
        {"  1.2.3\r\n", "1.2.3"},
        {"1.2.3", "1.2.3"},
        {"\xC2\xA0\xE3\x80\x80"
         "2.0 beta"
         "\xE2\x80\xA9",
         "2.0 beta"},  // U+00A0, U+3000, U+2029; inner blank stays
        {"", std::nullopt},
        {" \t\r\n\v\f"
         "\xC2\x85",
         std::nullopt},
        {"1.2.\xFF", std::nullopt},  // not UTF-8
        {"\xEF\xBB\xBF"
         "1.2.3",
         "\xEF\xBB\xBF"
         "1.2.3"},                                               // a byte-order mark stays part of the text
        {std::string("1.2\0.3", 6), std::string("1.2\0.3", 6)},  // opaque bytes, compared as they are
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.content);
        TempDir dir;
        dir.write(kVersionCacheFileName, c.content);
        EXPECT_EQ(read_version_cache(dir.path()), c.expected);
    }
}

// No file, no folder and a folder in the file's place all read alike, so a caller cannot learn
// from the result why there is no version.
TEST(ReadVersionCache, MissingOrUnreadableReadsAsNoVersion) {
    TempDir dir;
    EXPECT_EQ(read_version_cache(dir.path()), std::nullopt);
    EXPECT_EQ(read_version_cache(dir.path() / "no-such-folder"), std::nullopt);

    std::filesystem::create_directory(dir.path() / kVersionCacheFileName);  // a folder where the file should be
    EXPECT_EQ(read_version_cache(dir.path()), std::nullopt);
}

TEST(WriteVersionCache, StoresExactlyTheTrimmedText) {
    struct Case {
        std::string version;
        std::string stored;
    } const cases[] = {
        {"1.2.3\n", "1.2.3"},
        {"\xE2\x80\x83 1.2.3 \xE3\x80\x80", "1.2.3"},
        {"  \r\n", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.version);
        TempDir dir;
        write_version_cache(dir.path(), c.version);
        // Separates a blank version, which leaves an empty file, from one that writes no file at
        // all.
        ASSERT_TRUE(std::filesystem::exists(dir.path() / kVersionCacheFileName));
        EXPECT_EQ(dir.read(kVersionCacheFileName), c.stored);
    }
}

// Without truncation the three new bytes would only cover the start of the old text and leave
// "1.220.30-long-previous-version".
TEST(WriteVersionCache, TruncatesAnEarlierLongerVersion) {
    TempDir dir;
    dir.write(kVersionCacheFileName, "10.20.30-long-previous-version\n");
    write_version_cache(dir.path(), "1.2");
    EXPECT_EQ(dir.read(kVersionCacheFileName), "1.2");
    EXPECT_EQ(read_version_cache(dir.path()), "1.2");
}

// The write leaves an empty file and the read treats it as no version, so storing a blank version
// has the same effect for a reader as having no cache.
TEST(WriteVersionCache, BlankVersionReadsBackAsNoVersion) {
    TempDir dir;
    write_version_cache(dir.path(), " \t ");
    EXPECT_EQ(read_version_cache(dir.path()), std::nullopt);
}

// The call has to return normally although nothing can be stored, and it must not bring an
// installation folder into being as a side effect.
TEST(WriteVersionCache, MissingDirectoryFailsSilentlyAndIsNotCreated) {
    TempDir dir;
    auto const missing = dir.path() / "not-installed";
    write_version_cache(missing, "1.2.3");
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace ql
