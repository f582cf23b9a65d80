/*
 * Checks how errors travel through QL_TRY and prefixed: a sum of two digits stops at the first one
 * that fails to parse.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace ql {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return error(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_of_digits(char a, char b) {
    QL_TRY(int first, parse_digit(a));
    // The prefix goes on before QL_TRY returns the error, so a bad first digit keeps its bare
    // text.
    QL_TRY(int second, parse_digit(b).prefixed("second: "));
    return first + second;
}

TEST(Result, PropagatesTheFirstErrorWithItsPrefix) {
    EXPECT_EQ(*sum_of_digits('2', '3'), 5);
    EXPECT_EQ(sum_of_digits('x', '3').error_text(), "not a digit: x");
    EXPECT_EQ(sum_of_digits('2', 'y').error_text(), "second: not a digit: y");
}

TEST(Result, VoidResultCarriesOnlyAnError) {
    Result<void> fine;
    EXPECT_TRUE(fine.ok());
    Result<void> failed = Result<void>(error("inner")).prefixed("outer: ");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error_text(), "outer: inner");
}

}  // namespace
}  // namespace ql
