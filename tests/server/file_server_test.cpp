// The version and file list fetches against the real HTTPS server on
// loopback, every message of the file list fetch, and the download URLs.
#include "server/file_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "runtime/http_client.h"
#include "runtime/runtime.h"
#include "support/test_application.h"
#include "support/test_envelope.h"
#include "support/test_server.h"

namespace ql {
namespace {

using namespace std::chrono_literals;
using ql::testing::kTestContentKey;
using ql::testing::Reply;
using ql::testing::seal_envelope;
using ql::testing::TestApplication;
using ql::testing::TestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The raw string keeps both backslashes, so the JSON text holds an escape and the parsed path has
// a single backslash, as in system\ef.exe.
constexpr char kListJson[] =
    R"({"gameFiles":[{"name":"ef.exe","path":"system\\ef.exe","size":3,"modified":"2024-01-01","hash":"0a1b2c3d","fileType":"exe"}],)"
    R"("updates":[],"version":"ignored"})";

// Builds a client with the given timeout and awaits the list through it; a client that cannot be
// built ends the coroutine early with that error. Settings come in by value, so the coroutine
// frame holds its own copy across suspensions. The runtime is a reference and must outlive the
// call.
asio::awaitable<Result<records::ListDistributionResult>> listfile_with(Runtime& runtime, Settings settings,
                                                                       std::chrono::seconds timeout) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, timeout));
    // Awaiting inside this frame keeps the client and the settings alive until the fetch has
    // finished.
    co_return co_await fetch_listfile(*client, settings);
}

// The outer Result reports a client that could not be built, while a fetch that fails is a success
// holding nullopt, so a caller has two things to check.
asio::awaitable<Result<std::optional<std::string>>> version_with(Runtime& runtime, Settings settings) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 30s));
    co_return co_await fetch_version(*client, settings);
}

// The test framework makes a new fixture for each test, so replies and request counts do not carry
// over from one test to the next.
class FileServerTest : public ::testing::Test {
protected:
    Result<records::ListDistributionResult> listfile(std::chrono::seconds timeout = 30s) {
        return app.run(listfile_with(app.runtime(), server.settings(), timeout));
    }
    // Uses EXPECT because a fatal ASSERT returns without a value and so fits only void functions.
    // After a failed check it returns nullopt, which a test expecting no version would accept, but
    // the recorded failure still fails that test.
    std::optional<std::string> version() {
        auto outcome = app.run(version_with(app.runtime(), server.settings()));
        EXPECT_TRUE(outcome.ok()) << outcome.error_text();
        return outcome.ok() ? *outcome : std::nullopt;
    }

    // Must stay above app, whose initializer calls server.settings(). Members are built in
    // declaration order and destroyed in reverse, so the app goes before the server it talks to.
    TestServer server;
    TestApplication app{{}, server.settings()};
};

TEST_F(FileServerTest, ListfileIsFetchedDecryptedAndRead) {
    server.set("/launcher-files/listfile.qx", Reply::ok(seal_envelope(kListJson, kTestContentKey)));
    auto list = listfile();
    ASSERT_TRUE(list.ok()) << list.error_text();
    ASSERT_EQ(list->game_files.size(), 1u);
    EXPECT_EQ(list->game_files[0].path, "system\\ef.exe");
    EXPECT_EQ(list->game_files[0].hash, "0a1b2c3d");
    EXPECT_TRUE(list->updates.empty());
}

TEST_F(FileServerTest, ListfileBehindARedirectIsASuccess) {
    server.set("/launcher-files/listfile.qx", Reply::redirect(server.url("/moved/listfile.qx")));
    server.set("/moved/listfile.qx", Reply::ok(seal_envelope(kListJson, kTestContentKey)));
    auto list = listfile();
    ASSERT_TRUE(list.ok()) << list.error_text();
    EXPECT_EQ(list->game_files.size(), 1u);
    // Shows that the list came from the redirect's target, which was asked exactly once.
    EXPECT_EQ(server.requests("/moved/listfile.qx"), 1);
}

TEST_F(FileServerTest, EveryListfileFailureHasItsMessage) {
    // The three faulty replies share one valid sealed body and the offset 20 and differ in the
    // kind of fault, so what fails is the transfer and not the content.
    Reply stall_mid_body = Reply::ok(seal_envelope(kListJson, kTestContentKey));
    stall_mid_body.fault = Reply::Fault::StallMidBody;
    stall_mid_body.fault_offset = 20;
    Reply stall_before_head = stall_mid_body;
    stall_before_head.fault = Reply::Fault::StallBeforeHeaders;
    Reply dropped = stall_mid_body;
    dropped.fault = Reply::Fault::DropMidBody;

    // The error text must open with expected_start and contain expected_part; an empty part
    // matches any text. The split suits messages that end in the transport's own wording, such as
    // "Failed to read response: " with "timed out" somewhere after it.
    struct Case {
        char const* name;
        Reply reply;
        char const* expected_start;
        char const* expected_part;
    } const cases[] = {
        {"404", Reply::with_status(404), "Listfile request failed with status: 404 Not Found", ""},
        {"599", Reply::with_status(599), "Listfile request failed with status: 599 <unknown status code>", ""},
        {"500", Reply::with_status(500, "oops"), "Listfile request failed with status: 500 Internal Server Error", ""},
        {"redirect loop", Reply::redirect("/launcher-files/listfile.qx"),
         "Failed to fetch listfile: ", "Maximum (10) redirects followed"},
        {"stall before the head", stall_before_head, "Failed to fetch listfile: ", "timed out"},
        {"stall in the body", stall_mid_body, "Failed to read response: ", "timed out"},
        {"dropped in the body", dropped, "Failed to read response: ", "transfer closed"},
        {"10-byte body", Reply::ok("0123456789"), "Ciphertext too short", ""},
        {"17-byte body", Reply::ok(std::string(17, 'b')), "Decrypt failed: BlockModeError", ""},
        {"wrong key",
         Reply::ok(seal_envelope(kListJson, "AnotherKeyAnotherKeyAnotherKey!!", ql::testing::Padding::Pkcs7,
                                 "0123456789abcdef")),
         "Decrypt failed: BlockModeError", ""},
        {"plain JSON instead of an envelope", Reply::ok(std::string(kListJson) + "          "),
         "Decrypt failed: BlockModeError", ""},
        {"plaintext not JSON", Reply::ok(seal_envelope("not json at all", kTestContentKey)),
         "Invalid listfile: ", "at line 1 column"},
        {"list without updates", Reply::ok(seal_envelope(R"({"gameFiles":[]})", kTestContentKey)),
         "Invalid listfile: missing field `updates` at line 1 column ", ""},
        {"trailing text", Reply::ok(seal_envelope(std::string(kListJson) + " x", kTestContentKey)),
         "Invalid listfile: trailing characters at line 1 column ", ""},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/launcher-files/listfile.qx", c.reply);
        // The two stalling replies end by the client's timeout, so one second replaces the default
        // 30 to keep the table quick.
        auto list = listfile(1s);
        ASSERT_FALSE(list.ok());
        EXPECT_THAT(list.error_text(), StartsWith(c.expected_start));
        EXPECT_THAT(list.error_text(), HasSubstr(c.expected_part));
        // With no expected_part the start is the whole message and is compared exactly: the 500
        // case thereby proves that its body "oops" does not leak into the text. Starts ending in
        // "column " are exempt, since the column number that follows is left open.
        if (*c.expected_part == '\0' && !std::string_view(c.expected_start).ends_with("column ")) {
            EXPECT_EQ(list.error_text(), c.expected_start);
        }
    }
}

TEST_F(FileServerTest, InvalidBaseUrlFailsAtTheRequest) {
    Settings settings = server.settings();
    // The bad URL goes into a copy that is passed to the coroutines directly, because the
    // fixture's helpers use the server's own settings. Building the client still succeeds, and the
    // error carries the request's prefix.
    settings.file_server_base_url = "not a url";
    auto list = app.run(listfile_with(app.runtime(), settings, 5s));
    ASSERT_FALSE(list.ok());
    EXPECT_THAT(list.error_text(), StartsWith("Failed to fetch listfile: "));
    // The message must be longer than its prefix, so that some reason follows it.
    EXPECT_GT(list.error_text().size(), std::string("Failed to fetch listfile: ").size());
    EXPECT_EQ(server.total_requests(), 0);

    // The same settings that make the list fetch an error give the version fetch a success without
    // a version.
    auto version = app.run(version_with(app.runtime(), settings));
    ASSERT_TRUE(version.ok()) << version.error_text();
    EXPECT_EQ(*version, std::nullopt);
}

TEST_F(FileServerTest, VersionIsTrimmed) {
    // The doubled backslashes leave JSON escapes in the text, so the newlines and the ideographic
    // space U+3000 appear once the JSON is decoded. Trimming must therefore come after parsing and
    // cover more than ASCII blanks. The nested "extra" member is ignored.
    server.set(
        "/launcher-files/version.xq",
        Reply::ok(seal_envelope("{\"version\":\" \\n 1.4.2\\u3000\\n \",\"extra\":[{\"a\":[1]}]}", kTestContentKey)));
    EXPECT_EQ(version(), "1.4.2");
}

TEST_F(FileServerTest, BlankVersionIsAVersion) {
    server.set("/launcher-files/version.xq", Reply::ok(seal_envelope(R"({"version":"   "})", kTestContentKey)));
    // Three blanks trim to an empty string, which is still a value: an optional holding "" is not
    // equal to nullopt.
    EXPECT_EQ(version(), "");
}

TEST_F(FileServerTest, VersionFailuresGiveNoVersion) {
    // This reply is cut off at offset 5 and ends at once. One that merely stalled would hold the
    // test for the 30 seconds version_with allows.
    Reply stalled = Reply::ok(seal_envelope(R"({"version":"1"})", kTestContentKey));
    stalled.fault = Reply::Fault::DropMidBody;
    stalled.fault_offset = 5;
    struct Case {
        char const* name;
        Reply reply;
    } const cases[] = {
        {"404", Reply::with_status(404)},
        {"envelope too short", Reply::ok("short")},
        {"plain JSON", Reply::ok(R"({"version":"1.0.0"})")},
        {"not JSON", Reply::ok(seal_envelope("1.0.0", kTestContentKey))},
        {"no version key", Reply::ok(seal_envelope(R"({"ver":"1.0.0"})", kTestContentKey))},
        {"body dropped", stalled},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        server.set("/launcher-files/version.xq", c.reply);
        EXPECT_EQ(version(), std::nullopt);
    }
}

// The URL is base, source and path joined with slashes, then normalized. For "///a/./b/../c.txt"
// the leading slashes go, "." vanishes and ".." removes "b", leaving a/c.txt. In
// "../../escape.txt" the first step up removes "updates" and the second "launcher-files"; further
// steps stop at the host's root. Existing percent escapes are kept, so a name with a literal
// percent sign must arrive already escaped.
TEST(FileDownloadUrl, JoinsNormalizesAndEncodes) {
    Settings settings;
    settings.file_server_base_url = "https://files.example/launcher-files";
    struct Case {
        char const* source;
        char const* path;
        char const* expected;
    } const cases[] = {
        {"updates", "\\data\\sub dir\\my file.pak",
         "https://files.example/launcher-files/updates/data/sub%20dir/my%20file.pak"},
        {"game-files", "system/ef.exe", "https://files.example/launcher-files/game-files/system/ef.exe"},
        {"game-files", "///a/./b/../c.txt", "https://files.example/launcher-files/game-files/a/c.txt"},
        {"updates", "../../escape.txt", "https://files.example/escape.txt"},
        {"updates", "../../../../../past-the-root.txt", "https://files.example/past-the-root.txt"},
        {"updates", "caf\xc3\xa9.txt", "https://files.example/launcher-files/updates/caf%C3%A9.txt"},
        {"updates", "<odd> {name}`\".txt",
         "https://files.example/launcher-files/updates/%3Codd%3E%20%7Bname%7D%60%22.txt"},
        {"updates", "already%20encoded.txt", "https://files.example/launcher-files/updates/already%20encoded.txt"},
        // Tabs and line breaks are dropped, and so are controls and blanks at the very end.
        {"updates", "a\tb\r\n.txt", "https://files.example/launcher-files/updates/ab.txt"},
        {"updates", "trailing.txt \x01 ", "https://files.example/launcher-files/updates/trailing.txt"},
        {"updates", " lead.txt", "https://files.example/launcher-files/updates/%20lead.txt"},
        // Only plain dot segments move; one that reads as such only through
        // %2e or once cleaned up stays a name, inside the source folder.
        {"updates", "a/%2E/b.txt", "https://files.example/launcher-files/updates/a/%2E/b.txt"},
        {"updates", "a/.%2e/b.txt", "https://files.example/launcher-files/updates/a/%2E%2e/b.txt"},
        {"updates", "..\t/x.txt", "https://files.example/launcher-files/updates/%2E%2E/x.txt"},
        {"updates", "a/.. ", "https://files.example/launcher-files/updates/a/%2E%2E"},
        {"updates", ".. ", "https://files.example/launcher-files/updates/%2E%2E"},
        {"updates", "a/./b/..", "https://files.example/launcher-files/updates/a/"},
        // A "?" starts the query and a "#" the fragment, each with its own escapes.
        {"updates", "What?{x} 'y'#frag`{z} ",
         "https://files.example/launcher-files/updates/What?{x}%20%27y%27#frag%60{z}"},
        // Dots after the path's end are the query's and stay as they are.
        {"updates", "a/b?x=/../c", "https://files.example/launcher-files/updates/a/b?x=/../c"},
        {"up\\dates", "a.txt", "https://files.example/launcher-files/up/dates/a.txt"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(file_download_url(settings, c.source, c.path), c.expected);
    }
}

TEST(FileDownloadUrl, TextThatIsNoUrlIsHandedOnAsItIs) {
    Settings settings;
    settings.file_server_base_url = "not a url";
    // When the base does not parse as a URL there is no error and no escaping: the backslash still
    // becomes a slash, but the blanks in the base remain. The failure then surfaces at the
    // request.
    EXPECT_EQ(file_download_url(settings, "updates", "\\a.txt"), "not a url/updates/a.txt");
}

// Checks the status before reading the body, so an error page is returned as an error and never as
// file content. The body is collected in memory as one string.
asio::awaitable<Result<std::string>> download_body(Runtime& runtime, Settings settings, std::string url) {
    QL_CO_TRY(auto client, HttpClient::build(runtime, settings, 30s));
    QL_CO_TRY(auto response, co_await client->get(std::move(url)));
    if (!response.is_success()) co_return error(status_text(response.status()));
    co_return co_await response.read_all();
}

TEST_F(FileServerTest, DownloadUrlReachesTheServersFile) {
    // Registered under the escaped name, the form file_download_url produces from the backslashed
    // path with a blank below.
    server.set("/launcher-files/updates/data/my%20file.pak", Reply::ok("pak bytes"));
    auto url = file_download_url(server.settings(), "updates", "\\data\\my file.pak");
    auto body = app.run(download_body(app.runtime(), server.settings(), url));
    ASSERT_TRUE(body.ok()) << body.error_text();
    EXPECT_EQ(*body, "pak bytes");
}

}  // namespace
}  // namespace ql
