// Several protocols toward one router: the first that maps is used, asked first at renewal, and replaced
// (its mapping removed) when another one answers instead.
#include "p2p/portmap/router.hpp"

#include <gtest/gtest.h>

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

// Builds a chain over `count` scripted routers. scripts[i] drives the router at position i, and
// the test keeps a share of it, so answers can be set and counters read after the routers have
// moved into the chain.
struct Chain {
    explicit Chain(int count) {
        std::vector<std::unique_ptr<Router>> routers;
        for (int i = 0; i < count; ++i) {
            scripts.push_back(std::make_shared<RouterScript>());
            // `clock` has a default initialiser, which runs before this body, so it already exists
            // here although it is declared further down.
            routers.push_back(std::make_unique<ScriptedRouter>(scripts.back(), clock));
        }
        chain = std::make_unique<RouterChain>(std::move(routers));
    }
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    std::vector<std::shared_ptr<RouterScript>> scripts;
    std::unique_ptr<RouterChain> chain;
};

Lease lease_from(Protocol protocol) { return Lease{kExternal, 60s, protocol}; }

TEST(RouterChain, UsesTheFirstThatMapsAndAsksItFirstAtRenewal) {
    Chain c(2);
    c.scripts[0]->otherwise = std::unexpected(PortmapError::NoRouter);
    c.scripts[1]->otherwise = lease_from(Protocol::Upnp);
    EXPECT_THAT(c.chain->map(40123, 60s), HoldsValue(lease_from(Protocol::Upnp)));
    EXPECT_THAT(c.chain->map(40123, 60s), HoldsValue(lease_from(Protocol::Upnp)));
    // The first map() asks script 0, gets NoRouter and moves on to script 1. The second starts at
    // script 1 and stops there, which gives counts of 1 and 2.
    EXPECT_EQ(c.scripts[0]->request_count(), 1u);
    EXPECT_EQ(c.scripts[1]->request_count(), 2u);
    EXPECT_THAT(c.chain->unmap(), HoldsValue());
    EXPECT_EQ(c.scripts[1]->removals, 1);
    EXPECT_EQ(c.scripts[0]->removals, 0);
}

TEST(RouterChain, WhenAnotherProtocolAnswersTheOldMappingIsRemovedFirst) {
    Chain c(2);
    // One queued answer, then `otherwise`: the first map() gets the NAT-PMP lease, the renewal
    // gets NoRouter and has to move on to script 1.
    c.scripts[0]->answers = {lease_from(Protocol::NatPmp)};
    c.scripts[0]->otherwise = std::unexpected(PortmapError::NoRouter);
    c.scripts[1]->otherwise = lease_from(Protocol::Upnp);
    EXPECT_THAT(c.chain->map(40123, 60s), HoldsValue(lease_from(Protocol::NatPmp)));
    EXPECT_THAT(c.chain->map(40123, 60s), HoldsValue(lease_from(Protocol::Upnp)));
    // The test makes no unmap() call, so this removal comes from the chain's own switch to script
    // 1.
    EXPECT_EQ(c.scripts[0]->removals, 1);
    EXPECT_EQ(c.scripts[1]->request_count(), 1u);
}

TEST(RouterChain, ReportsTheFailureOfARouterThatAnsweredOverSilence) {
    struct Case {
        const char* name;
        std::vector<PortmapError> failures;
        PortmapError reported;
    };
    // NoRouter is reported when no router gave another failure. Otherwise the earliest other
    // failure wins: BadAnswer before Refused yields BadAnswer.
    const std::vector<Case> cases{
        {"all silent", {PortmapError::NoRouter, PortmapError::NoRouter}, PortmapError::NoRouter},
        {"second refused", {PortmapError::NoRouter, PortmapError::Refused}, PortmapError::Refused},
        {"first garbled", {PortmapError::BadAnswer, PortmapError::Refused}, PortmapError::BadAnswer},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Chain c(static_cast<int>(test.failures.size()));
        for (std::size_t i = 0; i < test.failures.size(); ++i) {
            c.scripts[i]->otherwise = std::unexpected(test.failures[i]);
        }
        EXPECT_THAT(c.chain->map(40123, 60s), HoldsError(test.reported));
        // With no mapping held, unmap() still succeeds and asks no router to remove anything.
        EXPECT_THAT(c.chain->unmap(), HoldsValue());
        for (const auto& script : c.scripts) EXPECT_EQ(script->removals, 0);
    }
}

}  // namespace
}  // namespace qm::p2p::portmap
