// The mapper's coordination on the virtual clock, with a scripted router: the first request at once,
// renewal at half the lease, back-off and giving up, the end of a lease not renewed, answers that cannot be
// handed to peers, and removal on destruction.
#include "p2p/portmap/port_mapper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "p2p/portmap/scripted_router.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::portmap {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::RouterScript;
using testing::ScriptedRouter;

const SocketAddr kExternal(asio::ip::make_address("11.66.0.1"), 40123);

Lease lease_of(std::chrono::seconds lifetime, SocketAddr external = kExternal) {
    return Lease{external, lifetime, Protocol::NatPmp};
}

// Work on the mapper's own thread takes real time; this waits for its outcome (never for a deadline).
bool eventually(const std::function<bool()>& condition) {
    // At least five seconds of real time in 1 ms steps. A condition that holds ends the wait at
    // once, so only a failing test pays for the full limit.
    for (int i = 0; i < 5000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(1ms);
    }
    // One last look, since the condition may have come true during the final sleep.
    return condition();
}

// The clock is declared before t0_, whose initialiser reads it, and the runtime last, so that it
// is destroyed first. The mappers are locals of the tests and go before any of these.
class PortMapperTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto started = rt::Runtime::start("portmap-test", clock_);
        ASSERT_TRUE(started);
        runtime_ = std::move(*started);
    }

    // Each call wraps the same script_ in a new router, so request and removal counts add up over
    // the mappers of one test.
    std::unique_ptr<PortMapper> start(PortMapperOptions options = {.local_port = 40123, .lease = 120s}) {
        auto mapper = PortMapper::start(runtime_->handle(), options, std::make_unique<ScriptedRouter>(script_, clock_));
        EXPECT_THAT(mapper, HoldsValue());
        return mapper ? std::move(*mapper) : nullptr;
    }

    // Steps the clock to the mapper's next wake-up once it has armed one, and checks when that is.
    void advance_to(rt::Instant expected) {
        // Waiting for the alarm comes first because the mapper arms it from its own thread. If the
        // clock moved earlier, the mapper would work out its delay from the later time and the
        // schedule would shift. Comparing for equality also catches a wake-up that is too early.
        ASSERT_TRUE(eventually([&] { return clock_->next_alarm() == expected; }))
            << "the mapper's next wake-up is not the one expected";
        clock_->advance_to(expected);
    }

    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    const rt::Instant t0_ = clock_->now();
    std::shared_ptr<RouterScript> script_ = std::make_shared<RouterScript>();
    std::unique_ptr<rt::Runtime> runtime_;
};

TEST_F(PortMapperTest, MapsAtOnceRenewsAtHalfTheLeaseAndRemovesTheMappingWhenDestroyed) {
    script_->otherwise = lease_of(120s);
    auto mapper = start();
    auto address = mapper->address();
    auto status = mapper->status();
    ASSERT_TRUE(eventually([&] { return address.borrow() == kExternal; }));
    EXPECT_EQ(status.borrow(), (PortmapStatus{.state = PortmapState::Mapped,
                                              .protocol = Protocol::NatPmp,
                                              .external = kExternal,
                                              .lease_end = t0_ + 120s}));

    // Half of the 120 s lease. The renewal starts a new lease at 60 s, which therefore ends at 180
    // s and is renewed at 120 s.
    advance_to(t0_ + 60s);
    ASSERT_TRUE(eventually([&] { return status.borrow().lease_end == t0_ + 180s; }));
    advance_to(t0_ + 120s);
    // Waiting for the third request before reading the list directly matters: the next renewal is
    // not due until 180 s, so the list is no longer growing.
    ASSERT_TRUE(eventually([&] { return script_->request_count() == 3; }));
    EXPECT_THAT(script_->requests, ::testing::ElementsAre(t0_, t0_ + 60s, t0_ + 120s));

    const auto seen = address.borrow_and_mark_seen();
    EXPECT_EQ(seen, kExternal);
    mapper.reset();
    // Checked without waiting, because the destructor must not return before the removal is done.
    EXPECT_EQ(script_->removals, 1);
    // Compares the whole status, so protocol, external address and lease end must be cleared along
    // with the change of state.
    EXPECT_EQ(status.borrow(), PortmapStatus{.state = PortmapState::Closed});
    // The receivers outlive the mapper: they still give the last value, now empty, and report that
    // no more will follow.
    EXPECT_EQ(address.borrow(), std::nullopt);
    EXPECT_TRUE(address.is_closed());
    EXPECT_TRUE(status.is_closed());
}

TEST_F(PortMapperTest, RetriesWithDoublingBackOffThenGivesUpWithoutPublishingAnAddress) {
    script_->otherwise = std::unexpected(PortmapError::NoRouter);
    // The delays are 10 s, then 20 s cut to the 15 s maximum, then 15 s again, which puts the four
    // attempts at 0, 10, 25 and 40 s.
    auto mapper = start({.local_port = 40123,
                         .lease = 120s,
                         .retry = {.first_retry = 10s, .longest_retry = 15s, .attempts = 4}});
    auto status = mapper->status();
    ASSERT_TRUE(eventually([&] { return script_->request_count() == 1; }));
    advance_to(t0_ + 10s);
    advance_to(t0_ + 25s);
    advance_to(t0_ + 40s);
    ASSERT_TRUE(eventually([&] { return status.borrow().state == PortmapState::Unavailable; }));
    EXPECT_THAT(script_->requests, ::testing::ElementsAre(t0_, t0_ + 10s, t0_ + 25s, t0_ + 40s));
    EXPECT_EQ(status.borrow().last_failure, PortmapError::NoRouter);
    EXPECT_FALSE(mapper->address().has_changed()) << "an address was published";
    // Gave up: nothing more is asked, however long we wait.
    clock_->advance(24h);
    EXPECT_EQ(script_->request_count(), 4u);
}

TEST_F(PortMapperTest, ALeaseNotRenewedInTimeIsWithdrawnAtItsEndAndRetriesGoOn) {
    // The one entry in answers serves the first request; later requests fall through to otherwise,
    // which refuses them.
    script_->answers = {lease_of(100s)};
    script_->otherwise = std::unexpected(PortmapError::Refused);
    // The renewal at 50 s fails and its retry is due 60 s later, at 110 s. That is past the end of
    // the lease at 100 s, so the mapper has to wake in between just to withdraw the address.
    auto mapper = start({.local_port = 40123,
                         .lease = 100s,
                         .retry = {.first_retry = 60s, .longest_retry = 600s, .attempts = 5}});
    auto address = mapper->address();
    auto status = mapper->status();
    ASSERT_TRUE(eventually([&] { return address.borrow() == kExternal; }));
    advance_to(t0_ + 50s);
    // The renewal failed: the mapping still holds until its lease ends.
    ASSERT_TRUE(eventually([&] { return status.borrow().last_failure == PortmapError::Refused; }));
    EXPECT_EQ(status.borrow().state, PortmapState::Mapped);
    EXPECT_EQ(address.borrow(), kExternal);
    advance_to(t0_ + 100s);
    ASSERT_TRUE(eventually([&] { return !address.borrow().has_value(); }));
    EXPECT_EQ(status.borrow().state, PortmapState::Searching);
    // Changed while the mapper sleeps until 110 s, so the retry already finds a router that grants
    // the mapping. The withdrawal at 100 s must not have moved or cancelled that retry.
    script_->otherwise = lease_of(100s);
    advance_to(t0_ + 110s);
    EXPECT_TRUE(eventually([&] { return address.borrow() == kExternal; }));
}

TEST_F(PortMapperTest, AnAnswerThatCannotBeGivenToPeersIsABadAnswer) {
    // The first four fail on the address: unspecified, multicast, loopback and broadcast. The
    // fifth has a usable address but port 0, and the last is IPv6.
    const std::vector<SocketAddr> unusable{
        {asio::ip::make_address("0.0.0.0"), 40123},   {asio::ip::make_address("224.0.0.1"), 40123},
        {asio::ip::make_address("127.0.0.1"), 40123}, {asio::ip::make_address("255.255.255.255"), 40123},
        {asio::ip::make_address("11.66.0.1"), 0},     {asio::ip::make_address("2a00::1"), 40123},
    };
    for (const auto& external : unusable) {
        SCOPED_TRACE(external.address().to_string() + " port " + std::to_string(external.port()));
        // Set before start(), because the first request goes out at once.
        script_->otherwise = lease_of(120s, external);
        auto mapper = start();
        auto status = mapper->status();
        ASSERT_TRUE(eventually([&] { return status.borrow().last_failure.has_value(); }));
        EXPECT_EQ(status.borrow().last_failure, PortmapError::BadAnswer);
        // The clock stands still, so only the first attempt has been made and the mapper has not
        // given up yet.
        EXPECT_EQ(status.borrow().state, PortmapState::Searching);
        EXPECT_FALSE(mapper->address().has_changed());
    }
}

TEST_F(PortMapperTest, StartReturnsWhileTheRouterIsStillBeingAsked) {
    // With held set before the start, the router keeps the first request waiting until release().
    // If start() waited for the answer, this test would never reach that call.
    script_->held = true;
    script_->otherwise = lease_of(120s);
    auto mapper = start();
    EXPECT_EQ(mapper->status().borrow().state, PortmapState::Searching);
    EXPECT_EQ(mapper->address().borrow(), std::nullopt);
    script_->release();
    auto address = mapper->address();
    EXPECT_TRUE(eventually([&] { return address.borrow() == kExternal; }));
}

TEST_F(PortMapperTest, DestroyedDuringARequestRemovesWhatThatRequestMapped) {
    script_->held = true;
    script_->otherwise = lease_of(120s);
    auto mapper = start();
    // Makes sure the request is inside the router, so that the destruction really falls in the
    // middle of it.
    ASSERT_TRUE(eventually([&] { return script_->waiting_count() == 1; }));
    // The release needs a thread of its own because reset() blocks this one until the held request
    // is answered and its mapping removed. The short sleep lets reset() begin first; the expected
    // counts are the same if it does not.
    std::thread releaser([&] {
        std::this_thread::sleep_for(20ms);
        script_->release();
    });
    mapper.reset();
    releaser.join();
    EXPECT_EQ(script_->request_count(), 1u);
    EXPECT_EQ(script_->removals, 1);
}

TEST_F(PortMapperTest, CloseWaitsForTheRemovalWithoutBlockingTheRuntimeAndTheDestructorThenDoesNothingMore) {
    script_->held = true;
    script_->otherwise = lease_of(120s);
    auto mapper = start();
    // As above, the request must be waiting in the router before close() begins, or there would be
    // nothing for the removal to queue behind.
    ASSERT_TRUE(eventually([&] { return script_->waiting_count() == 1; }));
    auto closing = runtime_->handle().spawn<void>(mapper->close());
    // The removal waits behind the request the router has not answered; the runtime goes on meanwhile.
    auto other_work = [&]() -> asio::awaitable<int> { co_return 7; };
    // If close() blocked the runtime's thread, this trivial task could not finish within its 10 s
    // limit.
    EXPECT_THAT(runtime_->handle().block_on(other_work(), 10s), HoldsValue(7));
    // The router is still held, so a finished close() here would mean that it had not waited for
    // the removal.
    EXPECT_FALSE(closing.is_finished());
    script_->release();
    // The deadline is on the real clock, since the virtual one does not move in this test.
    ASSERT_TRUE(closing.join_blocking(std::chrono::steady_clock::now() + 10s).has_value());
    EXPECT_EQ(script_->removals, 1);
    auto status = mapper->status();
    EXPECT_EQ(status.borrow(), PortmapStatus{.state = PortmapState::Closed});
    EXPECT_TRUE(status.is_closed());
    // A second close() must complete as well, and the counts below show that neither it nor the
    // destructor asks the router for anything more.
    EXPECT_THAT(runtime_->handle().block_on(mapper->close(), 10s), HoldsValue());
    mapper.reset();
    EXPECT_EQ(script_->removals, 1);
    EXPECT_EQ(script_->request_count(), 1u);
}

TEST_F(PortMapperTest, StartRefusesPortZeroAndARuntimeThatStopped) {
    EXPECT_THAT(PortMapper::start(runtime_->handle(), {.local_port = 0},
                                  std::make_unique<ScriptedRouter>(script_, clock_)),
                HoldsError(PortmapError::InvalidPort));
    // The handle is taken before the shutdown and used after it, so start() has to detect the
    // stopped runtime through the handle alone.
    const auto handle = runtime_->handle();
    runtime_->shutdown();
    EXPECT_THAT(PortMapper::start(handle, {.local_port = 40123}, std::make_unique<ScriptedRouter>(script_, clock_)),
                HoldsError(PortmapError::Closed));
    // Covers both refusals: each must be decided before the router is asked.
    EXPECT_EQ(script_->request_count(), 0u);
}

}  // namespace
}  // namespace qm::p2p::portmap
