#pragma once
// Matchers for the runtime kit's results, on top of support/expected_matchers.hpp:
//
//   EXPECT_THAT(tx.try_send(3), HoldsError(WithRtError(RtError::Full)));
//   EXPECT_THAT(tx.try_send(3), HoldsError(Refused(RtError::Full, 3)));   // and the item comes back
//
// Failures print an RtError by its fixed text.

#include <ostream>

#include <gmock/gmock.h>

#include "rt/error.hpp"
#include "support/expected_matchers.hpp"

namespace qm::rt {

inline void PrintTo(RtError error, std::ostream* os) { *os << error_text(error); }

namespace testing {

// An error value that carries an RtError beside other data (Rejected<T>, BroadcastError, TaskFailure) and
// whose RtError is `code`.
MATCHER_P(WithRtError, code, "whose RtError is " + ::testing::PrintToString(code)) { return arg.error == code; }

// A Rejected<T> with the given RtError whose handed-back item matches `item` (a matcher or a value).
MATCHER_P2(Refused, code, item, "refused with " + ::testing::PrintToString(code) + ", handing back its item") {
    return arg.error == code && ::testing::ExplainMatchResult(item, arg.value, result_listener);
}

}  // namespace testing
}  // namespace qm::rt
