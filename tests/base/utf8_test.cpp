/*
 * Checks UTF-8 validation, the decoding of one code point at a byte offset, and the turning of
 * arbitrary bytes into displayable text.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

TEST(IsValidUtf8, AcceptsWellFormedAndRejectsTheRest) {
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC"));
    EXPECT_TRUE(is_valid_utf8("\xF4\x8F\xBF\xBF"));   // U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xE2\x82"));          // truncated
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(DecodeUtf8, GivesTheCodePointAndItsLength) {
    char32_t c = 0;
    EXPECT_EQ(decode_utf8("a", 0, c), 1u);
    EXPECT_EQ(c, U'a');
    // Offset 1 skips the x, and the length 3 counts only the bytes of U+3000.
    EXPECT_EQ(decode_utf8("x\xE3\x80\x80", 1, c), 3u);
    EXPECT_EQ(c, U'\x3000');
    // A lone continuation byte starts no character, which length 0 reports.
    EXPECT_EQ(decode_utf8("\x80", 0, c), 0u);
}

TEST(ToDisplayText, ReplacesEveryStrayByteWithTheReplacementCharacter) {
    // A hex escape takes in every hex digit after it, so the literal is split lest \xBC swallow
    // the "be" of "ber".
    struct Case {
        std::string_view bytes;
        std::string_view expected;
    } const cases[] = {
        {"/games/emberfall/system/ef.exe", "/games/emberfall/system/ef.exe"},
        {"/spiele/\xC3\xBC"
         "ber",
         "/spiele/\xC3\xBC"
         "ber"},
        {"/bad/\xFF\xFE/x", "/bad/\xEF\xBF\xBD\xEF\xBF\xBD/x"},
        {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a cut sequence: each byte on its own
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.bytes));
        EXPECT_EQ(to_display_text(c.bytes), c.expected);
    }
}

}  // namespace
}  // namespace ql
