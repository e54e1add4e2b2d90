// The matchers read only the side a result holds, and say which side was there when they fail.
#include "support/expected_matchers.hpp"
#include <gtest/gtest-spi.h>
#include <string>
using namespace qm::testing;
using ::testing::Eq; using ::testing::Not;
// Err has no printer of its own, so the expected failure texts below stop short of the error's
// value, while the int 7 is spelled out.
enum class Err { A, B };
std::expected<int, Err> v(int x) { return x; }
std::expected<int, Err> e(Err x) { return std::unexpected(x); }
std::expected<void, Err> ok() { return {}; }
std::expected<void, Err> bad() { return std::unexpected(Err::B); }
TEST(ExpectedMatchers, MatchesTheSideHeld) {
    EXPECT_THAT(v(3), HoldsValue(3));
    EXPECT_THAT(v(3), HoldsValue(Eq(3)));
    EXPECT_THAT(v(3), HoldsValue());
    // Asking for the side that is absent has to be an ordinary mismatch, which Not can turn into a
    // match.
    EXPECT_THAT(v(3), Not(HoldsError()));
    EXPECT_THAT(e(Err::A), HoldsError(Err::A));
    EXPECT_THAT(e(Err::A), Not(HoldsError(Err::B)));
    EXPECT_THAT(e(Err::A), Not(HoldsValue()));
    EXPECT_THAT(ok(), HoldsValue());
    EXPECT_THAT(bad(), HoldsError(Err::B));
    EXPECT_THAT(bad(), Not(HoldsValue()));
}
TEST(ExpectedMatchers, FailureNamesTheOtherSide) {
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(e(Err::B), HoldsValue(3)), "which holds the error");
    EXPECT_NONFATAL_FAILURE(EXPECT_THAT(v(7), HoldsError(Err::A)), "which holds the value 7");
}
TEST(ExpectedMatchers, ValueOfGivesTheValueOrFailsAtTheCallersLine) {
    EXPECT_EQ(value_of(v(5)), 5);
    auto held = v(6);
    // Writing through the result shows that value_of gives a reference into an lvalue argument: a
    // copy would leave held at 6.
    value_of(held) = 8;
    EXPECT_EQ(*held, 8);
    // The failure names the error and the line of the call; the throw ends the test there.
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(value_of(e(Err::B)), ResultHeldAnError),
                            "expected a value, but the result holds the error");
    ::testing::TestPartResultArray failures;
    int line = 0;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(&failures);
        try {
            // __LINE__ + 1 is the line of the call, so the two statements must stay adjacent.
            line = __LINE__ + 1;
            value_of(e(Err::A));
        } catch (const ResultHeldAnError&) {
        }
    }
    // An assertion that ends the test, because entry 0 is read further down. The fake reporter
    // kept that failure away from this test's own result.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NO_THROW(require_value(ok()));
    EXPECT_NONFATAL_FAILURE(EXPECT_THROW(require_value(bad()), ResultHeldAnError), "holds the error");
    EXPECT_EQ(failures.GetTestPartResult(0).line_number(), line);
    EXPECT_STREQ(failures.GetTestPartResult(0).file_name(), __FILE__);
}
