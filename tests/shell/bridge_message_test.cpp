/*
 * Checks the text that crosses between the launcher's page and its native side, in both
 * directions. Incoming messages are JSON that parse_page_call splits into an id, a command and a
 * payload, from which url_argument and path_argument take one string. Outgoing event_script and
 * reply_script build JavaScript calls whose strings are quoted literals, in the escaping that
 * write_string is tested for here. The functions are called with plain values and results are
 * compared as text, so the tests share no state and need no order.
 */
#include "shell/bridge_message.h"

#include <gtest/gtest.h>

#include "records/records.h"

namespace ql::shell {
namespace {

TEST(ParsePageCall, ReadsCommandAndPayload) {
    struct Case {
        char const* message;
        std::uint64_t id;
        char const* command;
        char const* payload;
    };
    // Zero is a valid id, and the order of members is free. A payload that is absent or null
    // becomes "{}", so later code can read an object. The largest id, 9007199254740991, is 2^53 -
    // 1, the top of the range in which JavaScript numbers represent every integer exactly.
    Case const cases[] = {
        {R"({"id":1,"command":"check_for_updates","payload":{}})", 1, "check_for_updates", "{}"},
        {R"({"id":0,"command":"repair_check","payload":{"args":{"mode":"quick"}}})", 0, "repair_check",
         R"({"args":{"mode":"quick"}})"},
        {R"({"command":"window.show","id":9007199254740991})", 9007199254740991, "window.show", "{}"},
        {R"({"id":3,"command":"window.show","payload":null})", 3, "window.show", "{}"},
        {R"({"id":4,"command":"x","payload":{"s":"\u00e9\n\"q\""}})", 4, "x", R"({"s":"é\n\"q\""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const call = parse_page_call(c.message);
        ASSERT_TRUE(call.ok()) << call.error_text();
        EXPECT_EQ(call->id, c.id);
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->payload_json, c.payload);
    }
}

TEST(ParsePageCall, RejectsWhatIsNoEnvelope) {
    struct Case {
        char const* message;
        std::optional<std::uint64_t> id;  // what an answer can still name
    };
    // An id can survive a bad command, as in the case with command 7, which still yields 2. The
    // message with the trailing comma is not JSON, so its visible 3 is lost. The last id is 2^53,
    // one above the accepted range.
    Case const cases[] = {
        {"", std::nullopt},
        {"not json", std::nullopt},
        {"[]", std::nullopt},
        {"\"text\"", std::nullopt},
        {R"({"id":1,"payload":{}})", 1},
        {R"({"id":2,"command":7})", 2},
        {R"({"id":3,"command":"x",})", std::nullopt},
        {R"({"command":"window.show"})", std::nullopt},
        {R"({"id":"1","command":"window.show"})", std::nullopt},
        {R"({"id":-1,"command":"window.show"})", std::nullopt},
        {R"({"id":1.5,"command":"window.show"})", std::nullopt},
        {R"({"id":9007199254740992,"command":"window.show"})", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const call = parse_page_call(c.message);
        ASSERT_FALSE(call.ok());
        EXPECT_TRUE(call.error_text().starts_with("Invalid bridge message: ")) << call.error_text();
        // The id is looked up separately from the failed parse, so that an error reply can still
        // be addressed to its call.
        EXPECT_EQ(page_call_id(c.message), c.id);
    }
}

TEST(UrlArgument, TakesTheUrlString) {
    EXPECT_EQ(*url_argument(R"({"url":"https://a.example/"})"), "https://a.example/");
    // A missing member, a wrong type, a payload that is no object and text that is no JSON all
    // give the same error, so callers need not tell them apart.
    for (char const* payload : {"{}", R"({"url":5})", "[]", "nonsense", R"({"path":"https://a.example/"})"}) {
        SCOPED_TRACE(payload);
        auto const url = url_argument(payload);
        ASSERT_FALSE(url.ok());
        EXPECT_EQ(url.error_text(), "Missing url");
    }
}

TEST(PathArgument, TakesThePathString) {
    EXPECT_EQ(*path_argument(R"({"path":"/home/player/Emberfall/system/ef.exe"})"),
              "/home/player/Emberfall/system/ef.exe");
    // A string inside an array is not unwrapped, and a url member does not stand in for the path.
    for (char const* payload : {"{}", R"({"path":null})", R"({"path":["/tmp"]})", R"({"url":"/tmp"})", "nonsense"}) {
        SCOPED_TRACE(payload);
        auto const path = path_argument(payload);
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error_text(), "Missing path");
    }
}

// The bridge's strings are the records' JSON strings, escaped for script.
TEST(ScriptSafeString, EscapesEverythingThatCouldBreakOutOfAScript) {
    struct Case {
        std::string text;
        // Includes the surrounding quotes, since write_string returns a complete literal.
        std::string literal;
    };
    Case const cases[] = {
        {"plain", R"("plain")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(back\slash)", R"("back\\slash")"},
        {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
        {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
        {"\xe2\x80\xa8 and \xe2\x80\xa9", R"("\u2028 and \u2029")"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\xa5\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
        {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(records::write_string(c.text, records::StringEscaping::ScriptSafe), c.literal);
    }
}

TEST(EventScript, PassesNameAndPayloadAsStringLiterals) {
    // The payload is JSON inside a string literal, so its quotes are escaped once more and the
    // page receives text that it still has to parse. The leading check makes the script do nothing
    // when the page has no bridge object.
    EXPECT_EQ(event_script("download-progress", R"({"fileIndex":1})"),
              R"(window.__launcherBridge && window.__launcherBridge.event("download-progress", "{\"fileIndex\":1}");)");
    // A hostile name or payload stays inside its literal.
    EXPECT_EQ(
        event_script(R"(x"); alert(1); (")", "\"</script>\xe2\x80\xa8"),
        R"(window.__launcherBridge && window.__launcherBridge.event("x\"); alert(1); (\"", "\"\u003c/script>\u2028");)");
}

TEST(ReplyScript, NamesTheCallAndPassesTheOutcomeAsAStringLiteral) {
    struct Case {
        std::uint64_t id;
        Result<std::string> outcome;
        std::string script;
    };
    // The id is written as a bare number, the flag tells success from failure, and the last
    // argument is the result's JSON or the error text. Both go through the same escaping, so an
    // error message containing quotes or a closing script tag stays inside its literal.
    Case const cases[] = {
        {7, std::string(R"({"a":1})"),
         R"(window.__launcherBridge && window.__launcherBridge.reply(7, true, "{\"a\":1}");)"},
        {0, std::string("null"), R"(window.__launcherBridge && window.__launcherBridge.reply(0, true, "null");)"},
        {9007199254740991, error("Failed to fetch listfile: 404 Not Found"),
         R"(window.__launcherBridge && window.__launcherBridge.reply(9007199254740991, false, "Failed to fetch listfile: 404 Not Found");)"},
        {2, error(R"(x"); alert(1); ("</script>)"),
         R"(window.__launcherBridge && window.__launcherBridge.reply(2, false, "x\"); alert(1); (\"\u003c/script>");)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(reply_script(c.id, c.outcome), c.script);
    }
}

}  // namespace
}  // namespace ql::shell
