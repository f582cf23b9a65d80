/*
 * Checks two path functions against tables of literal cases. The first only rewrites separators
 * and cannot fail; the second joins a relative text below a folder and returns either the joined
 * path or an error text. Its accepted and refused inputs sit in separate tests, so a change to the
 * rules should touch both tables. Each loop puts its input in the trace, which tells the rows
 * apart when one fails.
 */
#include "layout/paths.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

// Conversion comes before stripping: "\/\/a\b" turns into "////a/b" and then "a/b". In " /lead"
// the space comes first, so its slash is not a leading one and stays.
TEST(NormalizePath, TurnsBackslashesIntoSlashesAndDropsLeadingOnes) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    } const cases[] = {
        {"data/x.dat", "data/x.dat"},
        {"\\data\\x.dat", "data/x.dat"},
        {"//a/b", "a/b"},
        {"\\/\\/a\\b", "a/b"},
        {"///", ""},
        {"", ""},
        // Nothing else changes: interior doubles, dots, case and trailing slashes stay.
        {"a//B/./../c/", "a//B/./../c/"},
        {" /lead", " /lead"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(normalize_path(c.input), c.expected);
    }
}

// Near misses of the refusal rules belong here. Dots are fine beside other characters ("..data",
// "x..y"), and a colon is fine after two letters ("ab:c"). Empty and "." components vanish, so
// "a//b/./c" ends in "a/b/c".
TEST(ContainedPath, JoinsEveryComponentBelowTheInstallationDirectory) {
    std::filesystem::path const install_dir = "/games/emberfall";
    struct Case {
        std::string_view relative;
        std::string_view expected;  // UTF-8, in generic form
    } const cases[] = {
        {"data/x.dat", "/games/emberfall/data/x.dat"},
        {"data\\sub\\x.dat", "/games/emberfall/data/sub/x.dat"},
        {"a//b/./c", "/games/emberfall/a/b/c"},
        {"system/ef.exe", "/games/emberfall/system/ef.exe"},
        {"..data/x..y/.hidden", "/games/emberfall/..data/x..y/.hidden"},
        {"data/ab:c", "/games/emberfall/data/ab:c"},
        {"with space/ü.dat", "/games/emberfall/with space/ü.dat"},
        // A trailing separator or "." names a folder, and stays a trailing separator.
        {"data/", "/games/emberfall/data/"},
        {"data\\x.dat\\", "/games/emberfall/data/x.dat/"},
        {"data/.", "/games/emberfall/data/"},
        {"data/./", "/games/emberfall/data/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.relative));
        auto joined = contained_path(install_dir, c.relative);
        ASSERT_TRUE(joined.ok()) << joined.error_text();
        // In generic form (whatever separator the system joins with; Windows:
        // a backslash) and as UTF-8, so a name read in another code page shows.
        std::u8string const generic = joined->generic_u8string();
        // The UTF-8 text is made of char8_t, which does not compare with the char table, so its
        // bytes are copied into a plain string.
        EXPECT_EQ(std::string(generic.begin(), generic.end()), c.expected);
    }
}

// Backslashes count as separators here too, and a drive letter is refused in any component, even
// without a slash after it ("c:x.dll"). Components of dots and spaces such as "..." and ". ." are
// refused like "..". The NUL row needs its sv suffix: a plain literal would be cut at the NUL and
// leave just "data/x". That row also holds "..", yet the NUL is the reason expected.
TEST(ContainedPath, RefusesEveryPathThatWouldLeaveTheInstallationDirectory) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view relative;
        std::string_view reason;
    } const cases[] = {
        {"/etc/passwd", "an absolute path would leave the installation directory"},
        {"\\Windows\\system32", "an absolute path would leave the installation directory"},
        {"\\\\server\\share\\x", "an absolute path would leave the installation directory"},
        {"C:/Windows/x.dll", "a drive letter would leave the installation directory"},
        {"c:x.dll", "a drive letter would leave the installation directory"},
        {"data/D:/x", "a drive letter would leave the installation directory"},
        {"..", "a \"..\" component would leave the installation directory"},
        {"../outside.dat", "a \"..\" component would leave the installation directory"},
        {"..\\outside.dat", "a \"..\" component would leave the installation directory"},
        {"data/../../x", "a \"..\" component would leave the installation directory"},
        {"data/..", "a \"..\" component would leave the installation directory"},
        {"data/.../x", "a \"..\" component would leave the installation directory"},
        {"data/. ./x", "a \"..\" component would leave the installation directory"},
        {"data/x\0/../../y"sv, "the path holds a NUL character"},
        {"", "the path names no file"},
        {"./.", "the path names no file"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.relative));
        auto joined = contained_path("/games/emberfall", c.relative);
        // The path is streamed only when the join wrongly succeeded, so there is a value to print.
        ASSERT_FALSE(joined.ok()) << joined->string();
        EXPECT_EQ(joined.error_text(), c.reason);
    }
}

}  // namespace
}  // namespace ql
