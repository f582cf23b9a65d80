#include "shell/bridge_message.h"

#include <gtest/gtest.h>

namespace ql::shell {
namespace {

TEST(ParsePageCall, ReadsCommandAndPayload) {
    struct Case {
        char const* message;
        char const* command;
        char const* payload;
    };
    Case const cases[] = {
        {R"({"id":1,"command":"check_for_updates","payload":{}})", "check_for_updates", "{}"},
        {R"({"command":"repair_check","payload":{"args":{"mode":"quick"}}})", "repair_check",
         R"({"args":{"mode":"quick"}})"},
        {R"({"command":"window.show"})", "window.show", "{}"},
        {R"({"command":"window.show","payload":null})", "window.show", "{}"},
        {R"({"command":"x","payload":{"s":"\u00e9\n\"q\""}})", "x", R"({"s":"é\n\"q\""})"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.message);
        auto const call = parse_page_call(c.message);
        ASSERT_TRUE(call.ok()) << call.error_text();
        EXPECT_EQ(call->command, c.command);
        EXPECT_EQ(call->payload_json, c.payload);
    }
}

TEST(ParsePageCall, RejectsWhatIsNoEnvelope) {
    for (char const* message :
         {"", "not json", "[]", "\"text\"", R"({"payload":{}})", R"({"command":7})", R"({"command":"x",})"}) {
        SCOPED_TRACE(message);
        auto const call = parse_page_call(message);
        ASSERT_FALSE(call.ok());
        EXPECT_TRUE(call.error_text().starts_with("Invalid bridge message: ")) << call.error_text();
    }
}

TEST(UrlArgument, TakesTheUrlString) {
    EXPECT_EQ(*url_argument(R"({"url":"https://a.example/"})"), "https://a.example/");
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
    for (char const* payload : {"{}", R"({"path":null})", R"({"path":["/tmp"]})", R"({"url":"/tmp"})", "nonsense"}) {
        SCOPED_TRACE(payload);
        auto const path = path_argument(payload);
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error_text(), "Missing path");
    }
}

TEST(JsonString, EscapesEverythingThatCouldBreakOutOfAScript) {
    struct Case {
        std::string text;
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
        EXPECT_EQ(json_string(c.text), c.literal);
    }
}

TEST(EventScript, PassesNameAndPayloadAsStringLiterals) {
    EXPECT_EQ(event_script("download-progress", R"({"fileIndex":1})"),
              R"(window.__launcherBridge && window.__launcherBridge.emit("download-progress", "{\"fileIndex\":1}");)");
    // A hostile name or payload stays inside its literal.
    EXPECT_EQ(event_script(R"(x"); alert(1); (")", R"("</script>)"),
              R"(window.__launcherBridge && window.__launcherBridge.emit("x\"); alert(1); (\"", "\"\u003c/script>");)");
}

}  // namespace
}  // namespace ql::shell
