// Assigning an empty handle releases what the handle held at once, in plain code and in templates alike:
// one compiler we build with skips the destructor of a by-value parameter made from `{}` in an expression
// of a template that does not depend on its parameters, so a handle whose only assignment took its argument
// by value kept its channel open there.
#include <gtest/gtest.h>

#include "rt/broadcast.hpp"
#include "rt/thread_channel.hpp"
#include "rt/watch.hpp"

namespace qm::rt {
namespace {

// The handle's type does not depend on the template's parameter, as in a generic lambda's body.
template <class Unused>
void clear_in_template(ThreadSender<int>& handle) {
    handle = {};
}
template <class Unused>
void clear_in_template(WatchSender<int>& handle) {
    handle = {};
}
template <class Unused>
void clear_in_template(WatchReceiver<int>& handle) {
    handle = {};
}
template <class Unused>
void clear_in_template(BroadcastSender<int>& handle) {
    handle = {};
}

TEST(HandleAssignment, AnEmptyHandleAssignedInATemplateReleasesTheOldOne) {
    {
        auto [tx, rx] = thread_channel<int>(2);
        clear_in_template<void>(tx);
        EXPECT_EQ(rx.try_recv(), std::unexpected(RtError::Closed));
    }
    {
        auto [tx, rx] = watch<int>(0);
        clear_in_template<void>(tx);
        EXPECT_TRUE(rx.is_closed());
    }
    {
        auto [tx, rx] = watch<int>(0);
        clear_in_template<void>(rx);
        EXPECT_EQ(tx.receiver_count(), 0u);
    }
    {
        auto [tx, rx] = broadcast<int>(2);
        clear_in_template<void>(tx);
        auto got = rx.try_recv();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().error, RtError::Closed);
    }
}

TEST(HandleAssignment, CopyAndMoveAssignmentKeepTheSenderCountExact) {
    auto [tx_a, rx_a] = thread_channel<int>(2);
    auto [tx_b, rx_b] = thread_channel<int>(2);
    ThreadSender<int> spare;
    spare = tx_a;  // a second sender of a
    auto& alias = spare;
    spare = alias;  // self-assignment changes nothing
    spare = std::move(tx_b);  // b's only sender moves in; a keeps one
    EXPECT_EQ(rx_b.try_recv(), std::unexpected(RtError::Empty));
    { auto gone = std::move(tx_a); }
    EXPECT_EQ(rx_a.try_recv(), std::unexpected(RtError::Closed));
    auto& same = spare;
    spare = std::move(same);  // self-move keeps it
    ASSERT_TRUE(spare.try_send(1));
    spare = ThreadSender<int>();
    EXPECT_EQ(rx_b.try_recv(), 1);
    EXPECT_EQ(rx_b.try_recv(), std::unexpected(RtError::Closed));
}

}  // namespace
}  // namespace qm::rt
