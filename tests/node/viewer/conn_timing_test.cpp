#include "node/viewer/conn_timing.hpp"

#include <gtest/gtest.h>

namespace qm::node::viewer {
namespace {

using namespace std::chrono_literals;

TEST(ConnTiming, LimitsFollowTheRoundTripTime) {
    struct Row {
        rt::Duration rtt;
        bool was_high;
        ConnTiming want;
    };
    const Row rows[] = {
        {0ms, false, {150ms, 300ms, 100ms, false, 0ms}},
        {-5ms, true, {150ms, 300ms, 100ms, false, 0ms}},
        {29ms, true, {150ms, 300ms, 100ms, false, 0ms}},   // below 30 ms the flag clears
        {35ms, true, {150ms, 300ms, 100ms, true, 150ms}},  // between 30 and 40 ms it stays
        {35ms, false, {150ms, 300ms, 100ms, false, 0ms}},
        {40ms, false, {150ms, 300ms, 100ms, true, 150ms}},
        {100ms, false, {265ms, 415ms, 152500us, true, 265ms}},  // base 225 - 110 = 115 ms
        {400ms, false, {450ms, 600ms, 450ms, true, 300ms}},     // base capped at 300 ms; wait held to U
        {10s, false, {450ms, 600ms, 450ms, true, 300ms}},
        {std::chrono::hours(1000), false, {450ms, 600ms, 450ms, true, 300ms}},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(conn_timing(r.rtt, r.was_high), r.want) << r.rtt.count() << " " << r.was_high;
    }
}

}  // namespace
}  // namespace qm::node::viewer
