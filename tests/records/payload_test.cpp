// The invoke payload: one JSON object whose members are cut out as raw text.
#include <gtest/gtest.h>

#include "records/records.h"

namespace ql::records {
namespace {

// A member's text keeps its inner blanks and escapes but not the blanks around it: the space
// between the first object and its comma is dropped, the one inside "[1, [2]]" stays.
TEST(Payload, MembersAreTheirRawText) {
    auto parsed = Payload::parse(
        " {\"args\" :\n {\"mode\": \"quick\"} , \"list\":[1, [2]],\"n\":-12.5e1,\"s\":\"a\\\"b\",\"t\":true,"
        "\"z\":null, \"a\\u0062\":{}, \"args\":\"second\"}\n");
    ASSERT_TRUE(parsed.ok()) << parsed.error_text();
    // Moving the payload keeps its members valid.
    Payload payload = std::move(parsed).value();
    struct Case {
        std::string_view key;
        std::optional<std::string_view> text;
    };
    Case const cases[] = {
        {"args", R"({"mode": "quick"})"},  // the first of two
        {"list", "[1, [2]]"},
        {"n", "-12.5e1"},
        {"s", R"("a\"b")"},
        {"t", "true"},
        {"z", "null"},
        {"ab", "{}"},            // keys are compared unescaped
        {"mode", std::nullopt},  // only top-level keys are members
        {"Args", std::nullopt},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(payload.member(c.key), c.text);
    }
    // The raw text of a member is a complete JSON value, so it can be handed to a second parser as
    // it is.
    auto args = read_repair_check_args(*payload.member("args"));
    ASSERT_TRUE(args.ok()) << args.error_text();
    EXPECT_EQ(args->mode, "quick");
}

// 1e999 is too large for a double and 1e-999 too small. They pass because numbers are checked for
// form only and kept as text, at the top level as well as nested.
TEST(Payload, NumbersNoDoubleHoldsAreStillMembers) {
    auto payload = Payload::parse(R"({"n":1e999,"args":{"mode":"quick","x":-0e400},"m":[1e-999]})");
    ASSERT_TRUE(payload.ok()) << payload.error_text();
    EXPECT_EQ(payload->member("n"), "1e999");
    EXPECT_EQ(payload->member("args"), R"({"mode":"quick","x":-0e400})");
    EXPECT_EQ(payload->member("m"), "[1e-999]");
    // The input after such a number is still checked to its end.
    EXPECT_EQ(Payload::parse(R"({"n":1e999} x)").error_text(), "trailing characters");
}

TEST(Payload, AnEmptyObjectHasNoMembers) {
    auto payload = Payload::parse("{}");
    ASSERT_TRUE(payload.ok());
    // An absent member is nullopt, not an empty text.
    EXPECT_EQ(payload->member("args"), std::nullopt);
}

TEST(Payload, OnlyAWellFormedObjectIsAPayload) {
    struct Case {
        std::string json;
        std::string_view expected;
    };
    // The 200 open brackets are never closed, so that case also shows that the depth limit is
    // reported before the missing end.
    Case const cases[] = {
        {"[]", "invalid type: sequence, expected a map"},
        {"null", "invalid type: null, expected a map"},
        {"\"args\"", "invalid type: string \"args\", expected a map"},
        {"7", "invalid type: integer `7`, expected a map"},
        {"", "EOF while parsing a value"},
        {R"({"args":{"mode":"quick"})", "EOF while parsing an object"},
        {R"({"args":[1,]})", "trailing comma"},
        {R"({} {})", "trailing characters"},
        {"{\"a\":" + std::string(200, '['), "recursion limit exceeded"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.json);
        auto payload = Payload::parse(c.json);
        ASSERT_FALSE(payload.ok());
        EXPECT_EQ(payload.error_text(), c.expected);
    }
}

}  // namespace
}  // namespace ql::records
