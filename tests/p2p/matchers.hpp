#pragma once
// Matchers for the QUIC layer's results, on top of support/expected_matchers.hpp:
//
//   EXPECT_THAT(accepted, HoldsError(OfKind(CloseKind::TimedOut)));
//
// Failures print the layer's errors by their fixed texts.

#include <ostream>

#include <gmock/gmock.h>

#include "p2p/error.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p {

inline void PrintTo(P2pError error, std::ostream* os) { *os << error_text(error); }
inline void PrintTo(DatagramError error, std::ostream* os) { *os << datagram_error_text(error); }
inline void PrintTo(CloseKind kind, std::ostream* os) { *os << kind_text(kind); }
inline void PrintTo(const ConnectionError& error, std::ostream* os) { *os << describe(error); }

namespace testing {

// A ConnectionError or StreamError of the given kind, whatever its code.
MATCHER_P(OfKind, kind, "of kind " + ::testing::PrintToString(kind)) { return arg.kind == kind; }

}  // namespace testing
}  // namespace qm::p2p
