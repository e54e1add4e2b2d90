#pragma once
// Runs a test loop on its virtual clock until an instant: what is due runs in order, and when nothing is
// due before the instant, the clock moves to it.

#include <asio/io_context.hpp>

#include "p2p/harness.hpp"
#include "rt/clock.hpp"

namespace qm::transport::testing {

inline void run_until(asio::io_context& io, rt::VirtualClock& clock, rt::Instant t) {
    while (clock.now() < t) {
        p2p::testing::settle(io, std::chrono::duration_cast<std::chrono::milliseconds>(t - clock.now()));
        if (clock.now() < t && (!clock.next_alarm() || *clock.next_alarm() > t)) clock.advance_to(t);
    }
    p2p::testing::drain(io);
}

}  // namespace qm::transport::testing
