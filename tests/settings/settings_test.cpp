/*
 * Checks how launcher settings are built from JSON laid over the build's defaults. load_settings
 * reads a file, either the one with the standard name in a directory or one given explicitly,
 * while parse_settings takes the text and a folder and follows the same rules. Members that are
 * absent or null keep their defaults, and relative file paths are anchored to the folder of the
 * settings file. Text that is malformed or has a wrong type gives an error starting with "Invalid
 * settings file: ". Tests that need files write them into their own temporary directory, so they
 * share no state and can run in any order.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_dir.h"

namespace ql {
namespace {

using testing::TempDir;

TEST(Settings, DefaultsComeFromTheBuild) {
    Settings settings = default_settings();
    // The expected values are macros and not literals, so the test holds for whichever defaults
    // the build is configured with.
    EXPECT_EQ(settings.file_server_base_url, QL_TEST_DEFAULT_BASE_URL);
    EXPECT_EQ(settings.content_key, QL_TEST_DEFAULT_CONTENT_KEY);
    EXPECT_EQ(settings.ca_file, "");
}

TEST(Settings, WithoutAFileTheDefaultsHold) {
    TempDir dir;
    // No file at the standard place is a normal state and not an error, unlike a missing file that
    // was named explicitly.
    auto settings = load_settings(dir.path());
    ASSERT_TRUE(settings.ok()) << settings.error_text();
    EXPECT_EQ(settings->file_server_base_url, default_settings().file_server_base_url);
    EXPECT_EQ(settings->content_key, default_settings().content_key);
    EXPECT_EQ(settings->ca_file, "");
}

TEST(Settings, TheFileOverridesWhatItNames) {
    struct Case {
        std::string_view json;
        std::string base_url;  // empty: the default
        // Empty means the default here too.
        std::string content_key;
        std::string ca_file;  // relative to the directory; "-": none
    };
    // Each case names at most one effective setting and checks that the others keep their
    // defaults. Trailing slashes are stripped from the base URL, however many there are, so paths
    // can be appended with one slash. An empty caFile stays empty and is not joined to the folder,
    // which would yield the folder itself.
    Case const cases[] = {
        {R"({"fileServerBaseUrl":"https://cdn.test/launcher-files"})", "https://cdn.test/launcher-files", "", "-"},
        {R"({"fileServerBaseUrl":"https://cdn.test/launcher-files//"})", "https://cdn.test/launcher-files", "", "-"},
        // The length of a key is the envelope's concern, not the settings'.
        {R"({"contentKey":"short"})", "", "short", "-"},
        {R"({"caFile":"certs/root.pem"})", "", "", "certs/root.pem"},
        {R"({"caFile":""})", "", "", "-"},
        {R"({"caFile":null,"contentKey":null})", "", "", "-"},
        {"\n{ \"extra\": [1, {\"nested\": true}], \"contentKey\": \"k\" }\r\n", "", "k", "-"},
        {R"({})", "", "", "-"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        // A new directory per case keeps one case's file from being read by the next.
        TempDir dir;
        dir.write(kSettingsFileName, c.json);
        auto settings = load_settings(dir.path());
        ASSERT_TRUE(settings.ok()) << settings.error_text();
        EXPECT_EQ(settings->file_server_base_url,
                  c.base_url.empty() ? default_settings().file_server_base_url : c.base_url);
        EXPECT_EQ(settings->content_key, c.content_key.empty() ? default_settings().content_key : c.content_key);
        EXPECT_EQ(settings->ca_file, c.ca_file == "-" ? "" : (dir.path() / c.ca_file).string());
    }
}

// Without the key the launcher checks no signatures, exactly as before it
// had one; a relative key file is the settings file's neighbour.
TEST(Settings, TheReleasePublicKeyFileIsOptionalAndBesideTheSettings) {
    EXPECT_EQ(default_settings().release_public_key_file, "");
    struct Case {
        std::string_view json;
        std::string expected;  // "{dir}/" stands for the settings file's folder
    } const cases[] = {
        {R"({})", ""},
        {R"({"releasePublicKeyFile":null})", ""},
        {R"({"releasePublicKeyFile":""})", ""},
        {R"({"releasePublicKeyFile":"keys/release.pub"})", "{dir}/keys/release.pub"},
        {R"({"releasePublicKeyFile":"/etc/emberfall/release.pub"})", "/etc/emberfall/release.pub"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.json);
        // The folder is just a prefix for relative paths, so it need not exist on this machine.
        auto settings = parse_settings(c.json, "/opt/game");
        ASSERT_TRUE(settings.ok()) << settings.error_text();
        // For "{dir}/keys/release.pub" the six characters of the marker are cut off and the rest
        // is joined to the folder, giving /opt/game/keys/release.pub. The other expectations are
        // compared unchanged.
        std::string expected = c.expected;
        // Joined as the system joins paths (with `\` on Windows).
        if (expected.starts_with("{dir}/"))
            expected = (std::filesystem::path("/opt/game") / expected.substr(6)).string();
        EXPECT_EQ(settings->release_public_key_file, expected);
        // Setting the key file must not affect the other path setting.
        EXPECT_EQ(settings->ca_file, "");
    }
    // Null and an empty string mean no key file, but a number is a type error and does not quietly
    // switch the key off.
    auto wrong_type = parse_settings(R"({"releasePublicKeyFile":7})", "/opt/game");
    ASSERT_FALSE(wrong_type.ok());
    EXPECT_TRUE(wrong_type.error_text().starts_with("Invalid settings file: ")) << wrong_type.error_text();
}

TEST(Settings, AnAbsoluteCaFileStaysAsWritten) {
    TempDir dir;
    // Absolute on every system ("/etc/..." has no drive on Windows); written
    // with forward slashes, which JSON needs no escape for.
    std::string const absolute = (std::filesystem::temp_directory_path() / "ssl" / "private-root.pem").generic_string();
    // Guards the test's premise: a relative path would be joined to the folder, and the comparison
    // below would then test another rule.
    ASSERT_TRUE(std::filesystem::path(absolute).is_absolute());
    dir.write(kSettingsFileName, R"({"caFile":")" + absolute + R"("})");
    auto settings = load_settings(dir.path());
    ASSERT_TRUE(settings.ok()) << settings.error_text();
    // The comparison is with the text as written. The test does not create the file, so loading
    // the settings does not depend on its being there.
    EXPECT_EQ(settings->ca_file, absolute);
}

TEST(Settings, AGivenFileIsReadInsteadAndItsFolderAnchorsTheCaFile) {
    TempDir dir;
    dir.write(kSettingsFileName, R"({"contentKey":"from-install-dir"})");
    auto other = dir.write("elsewhere/test-settings.json", R"({"contentKey":"given","caFile":"ca.pem"})");
    // The given file replaces the one in the directory and is not merged with it: both set
    // contentKey and "given" wins. Its own folder, not the directory passed first, anchors ca.pem.
    auto settings = load_settings(dir.path(), other);
    ASSERT_TRUE(settings.ok()) << settings.error_text();
    EXPECT_EQ(settings->content_key, "given");
    EXPECT_EQ(settings->ca_file, (dir.path() / "elsewhere" / "ca.pem").string());
}

TEST(Settings, TextReadsInMemoryAsTheSameFileWouldInItsFolder) {
    auto settings =
        parse_settings(R"({"fileServerBaseUrl":"https://files.example/x//","caFile":"ca.pem"})", "/opt/game");
    ASSERT_TRUE(settings.ok()) << settings.error_text();
    EXPECT_EQ(settings->file_server_base_url, "https://files.example/x");
    EXPECT_EQ(settings->content_key, default_settings().content_key);
    EXPECT_EQ(settings->ca_file, (std::filesystem::path("/opt/game") / "ca.pem").string());

    auto malformed = parse_settings("{\"caFile\":1}", "/opt/game");
    ASSERT_FALSE(malformed.ok());
    // Searching backwards from position 0 can match at the very start alone, so this is a prefix
    // test.
    EXPECT_EQ(malformed.error_text().rfind("Invalid settings file: ", 0), 0u) << malformed.error_text();
}

TEST(Settings, RequestsAheadIsAWholeNumberWithADefault) {
    struct Case {
        std::string_view json;
        std::optional<uint64_t> requests_ahead;  // none: the text is refused
    };
    // Zero is a real value and not a request for the default, which comes from an absent or null
    // member. Negative, fractional and quoted numbers are refused, with no rounding or conversion.
    Case const cases[] = {
        {R"({})", kDefaultRequestsAhead},
        {R"({"requestsAhead":null})", kDefaultRequestsAhead},
        {R"({"requestsAhead":0})", 0},
        {R"({"requestsAhead":3})", 3},
        {R"({"requestsAhead":-1})", std::nullopt},
        {R"({"requestsAhead":2.5})", std::nullopt},
        {R"({"requestsAhead":"4"})", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        auto settings = parse_settings(c.json, "/opt/game");
        // Compares both directions at once: a case with a number must parse and one without must
        // fail. Either way the branch below may then read the value or the error.
        ASSERT_EQ(settings.ok(), c.requests_ahead.has_value()) << (settings ? "" : settings.error_text());
        if (settings)
            EXPECT_EQ(settings->requests_ahead, *c.requests_ahead);
        else
            EXPECT_EQ(settings.error_text().rfind("Invalid settings file: ", 0), 0u) << settings.error_text();
    }
}

TEST(Settings, DeltaUpdatesAreOnUnlessTheFileTurnsThemOff) {
    EXPECT_TRUE(parse_settings("{}", "/opt/game")->delta_updates);
    EXPECT_TRUE(parse_settings(R"({"deltaUpdates":true})", "/opt/game")->delta_updates);
    EXPECT_FALSE(parse_settings(R"({"deltaUpdates":false})", "/opt/game")->delta_updates);
    // A string is refused and not read as a truth value, so "no" does not turn the updates off.
    EXPECT_FALSE(parse_settings(R"({"deltaUpdates":"no"})", "/opt/game").ok());
}

TEST(Settings, AMalformedFileIsAnErrorWithTheReadersText) {
    struct Case {
        std::string_view json;
        std::string_view error;
    };
    Case const cases[] = {
        {"", "Invalid settings file: EOF while parsing a value at line 1 column 0"},
        {"{\"contentKey\":", "Invalid settings file: EOF while parsing a value at line 1 column 14"},
        {"{\"contentKey\": 32}",
         "Invalid settings file: invalid type: integer `32`, expected a string at line 1 column 17"},
        {"{\"caFile\":\"a\",\n\"caFile\":\"b\"}", "Invalid settings file: duplicate field `caFile` at line 2 column 8"},
        {"[]", "Invalid settings file: invalid type: sequence, expected struct Settings at line 1 column 1"},
        {"{} {}", "Invalid settings file: trailing characters at line 1 column 4"},
        {"\xEF\xBB\xBF{}", "Invalid settings file: expected value at line 1 column 1"},
        {"{\"fileServerBaseUrl\": \"https://x\",}", "Invalid settings file: trailing comma at line 1 column 35"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        TempDir dir;
        dir.write(kSettingsFileName, c.json);
        auto settings = load_settings(dir.path());
        ASSERT_FALSE(settings.ok());
        EXPECT_EQ(settings.error_text(), c.error);
    }
}

TEST(Settings, AFileThatCannotBeReadIsAnError) {
    TempDir dir;
    // A directory under the settings file's name makes the path exist but not readable as a file.
    // That must be an error, since falling back to the defaults would hide it.
    std::filesystem::create_directories(dir.path() / kSettingsFileName);
    auto unreadable = load_settings(dir.path());
    ASSERT_FALSE(unreadable.ok());
    EXPECT_EQ(unreadable.error_text(),
              "Invalid settings file: " + (dir.path() / kSettingsFileName).string() + ": is a directory");

    // Naming a file makes it mandatory, so its absence is reported with the full path.
    auto missing = load_settings(dir.path(), dir.path() / "absent.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error_text(),
              "Invalid settings file: " + (dir.path() / "absent.json").string() + ": No such file or directory");
}

}  // namespace
}  // namespace ql
