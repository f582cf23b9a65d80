#include "base/whitespace.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
    struct Case {
        std::string_view input;
        std::string_view expected;
    } const cases[] = {
        {"  1.2.3\r\n", "1.2.3"},
        {"", ""},
        {" \t\n\v\f\r ", ""},
        {"\xC2\x85\xC2\xA0x\xE3\x80\x80", "x"},  // U+0085, U+00A0, U+3000
        {"\xE2\x80\xA8"
         "a b"
         "\xE2\x80\xAF",
         "a b"},  // U+2028, U+202F
        {"\xEF\xBB\xBF"
         "1.2.3",
         "\xEF\xBB\xBF"
         "1.2.3"},  // a byte-order mark is not white space
        {"\xE2\x80\x8B"
         "x",
         "\xE2\x80\x8B"
         "x"},               // U+200B is not White_Space
        {" \xFF ", "\xFF"},  // invalid bytes stay
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.input));
        EXPECT_EQ(trim_white_space(c.input), c.expected);
    }
}

}  // namespace
}  // namespace ql
