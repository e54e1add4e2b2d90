#pragma once
// Matchers for the runtime kit's results, on top of support/expected_matchers.hpp:
//
//   EXPECT_THAT(tx.try_send(3), HoldsError(WithRtError(RtError::Full)));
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

}  // namespace testing
}  // namespace qm::rt
