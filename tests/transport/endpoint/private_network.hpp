#pragma once
// A network namespace of the test process's own, entered once per process, with global-looking addresses
// on its loopback interface: dials may go to them (the dial refuses loopback addresses), and nothing sent to
// them can leave the machine, because the namespace has no other interface and no default route. It goes
// away with the process, also when a test fails.

#include <sched.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/debian_tools.hpp"
#include "support/facility.hpp"

namespace qm::transport::testing {

inline constexpr const char* kServerAddress = "11.0.0.1";

// Whether the process now runs in its private namespace with the addresses 11.0.0.1 to 11.0.0.4.
inline bool enter_private_network() {
    static const bool ready = [] {
        if (::unshare(CLONE_NEWNET) != 0) return false;
        const std::string setup =
            "ip link set lo up && for i in 1 2 3 4; do ip addr add 11.0.0.$i/32 dev lo || exit 1; done";
        if (qm::testing::debian_system(setup) != 0) return false;
        // No route may lead anywhere but the loopback interface.
        return qm::testing::debian_system(
                   "test -z \"$(ip route show default)\" && ip route get 11.0.0.1 | grep -q ' dev lo '") == 0;
    }();
    return ready;
}

}  // namespace qm::transport::testing
