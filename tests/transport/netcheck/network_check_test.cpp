// The relay probe and the network check over real TCP in the suite's namespace (a listener on port 443, an
// address that drops every packet, one that refuses), with scripted name answers and relay status, on a
// virtual clock; and the report's page form.
#include "transport/netcheck/network_check.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "rt/timer.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "transport/endpoint/ticket/address_stub.hpp"
#include "transport/netcheck/probe_network.hpp"

namespace qm::transport {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::ElementsAre;
using ::testing::Field;
using namespace std::chrono_literals;
using Status = RelayCheckStatus;

// make_address throws on malformed text, so a typo in a test address fails loudly.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Fixed answers per host; a host it does not know waits without end (until the caller gives up).
class ScriptedNames : public RelayHostResolver {
  public:
    std::map<std::string, TransportResult<AddressList>> answers;
    // The host is taken by value because the coroutine may suspend for long after the caller's
    // string is gone.
    p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) override {
        auto found = answers.find(host);
        if (found != answers.end()) co_return found->second;
        // The hour passes on the virtual clock and exceeds every limit used in these tests, so the
        // caller's deadline ends the wait and the empty list below is not what a test sees.
        co_await rt::sleep_for(std::chrono::hours(1));
        co_return AddressList{};
    }
};

class NetworkCheckTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come first: the listener's address belongs to this namespace, and the bind below
        // depends on it.
        QM_REQUIRE_FACILITY("a network namespace of its own", testing::enter_probe_network(),
                            "run the suite as root with nft installed (package nftables)");
        // Sleeps and deadlines on this context then follow the virtual clock, which is what lets
        // the tests compare durations for exact equality.
        rt::install_clock(io_, clock_);
        listener_.emplace(io_, asio::ip::tcp::endpoint(ip(testing::kListeningRelay), kRelayProbePort));
        names_->answers["good.example"] = AddressList{ip(testing::kListeningRelay)};
        names_->answers["dropping.example"] = AddressList{ip(testing::kDroppingRelay)};
        names_->answers["refusing.example"] = AddressList{ip(testing::kRefusingRelay)};
        // A public address that would connect, next to a private one, shows that the whole answer
        // is rejected and not just the private entry.
        names_->answers["private.example"] = AddressList{ip(testing::kListeningRelay), ip("10.0.0.5")};
        // This host fails to resolve with an error, while the next one succeeds with no addresses.
        // The probe has to give both the same status.
        names_->answers["gone.example"] = std::unexpected(TransportError::context(kResolvingRelayHost, "nx"));
        names_->answers["empty.example"] = AddressList{};
        stub_->set({{p2p::SocketAddr(ip("11.0.0.1"), 4000)}, std::nullopt});
    }
    void TearDown() override {
        // Closes the listener first, then runs the loop briefly so that operations still pending
        // can finish before the context is destroyed.
        listener_.reset();
        p2p::testing::settle(io_, 10ms);
    }

    std::optional<RelayProbeResult> probe(std::string host, rt::Duration within = 20s) {
        // The 2 is an arbitrary index that must come back in the result. The span is turned into
        // an absolute deadline on the virtual clock, and an empty result means that this deadline
        // passed first.
        return p2p::testing::run(io_, probe_relay(std::move(host), 2, names_, clock_->now() + within));
    }
    TransportResult<NetworkReport> check(std::vector<std::string> urls, rt::Duration limit,
                                         std::vector<p2p::RelayStatus> relays = {}, bool with_status = true) {
        auto sources = NetworkCheckSources{stub_, std::move(urls), names_, std::nullopt};
        // When this is left out, the source stays nullopt, which differs from a status source that
        // lists no relays; both cases are tested.
        if (with_status) sources.relay_status = status_.subscribe();
        // Sent on each call, even when empty, so the list from an earlier check in the same test
        // can't leak into this one.
        status_.send(std::move(relays));
        return p2p::testing::run(io_, run_network_check(std::move(sources), limit));
    }
    rt::Duration since(rt::Instant start) const { return clock_->now() - start; }

    // Declared first and so destroyed last: the listener below is bound to this context and must
    // go before it.
    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    std::optional<asio::ip::tcp::acceptor> listener_;
    std::shared_ptr<ScriptedNames> names_ = std::make_shared<ScriptedNames>();
    std::shared_ptr<testing::AddressStub> stub_ = std::make_shared<testing::AddressStub>();
    // The receiver half is dropped at once; a check that wants the status subscribes through the
    // sender.
    rt::WatchSender<std::vector<p2p::RelayStatus>> status_ = rt::watch(std::vector<p2p::RelayStatus>{}).sender;
};

TEST_F(NetworkCheckTest, ProbeStatuses) {
    EXPECT_THAT(probe("good.example"), ::testing::Optional(Field(&RelayProbeResult::status, Status::Healthy)));
    EXPECT_EQ(probe("good.example")->index, 2u);
    EXPECT_NE(probe("good.example")->latency, std::nullopt);
    // Whole results are compared, so a failure must also carry the index and no latency.
    const RelayProbeResult failed[] = {
        {2, std::nullopt, Status::Unreachable}, {2, std::nullopt, Status::NotGlobal},
        {2, std::nullopt, Status::Unresolvable}, {2, std::nullopt, Status::Unresolvable}};
    EXPECT_EQ(probe("refusing.example"), failed[0]);
    EXPECT_EQ(probe("private.example"), failed[1]) << "one private address among public ones";
    EXPECT_EQ(probe("gone.example"), failed[2]);
    EXPECT_EQ(probe("empty.example"), failed[3]);
}

TEST_F(NetworkCheckTest, ADroppedFirstAddressCostsItsThreeSecondsAndOnlyFourAreTried) {
    names_->answers["mixed.example"] = AddressList{ip(testing::kDroppingRelay), ip(testing::kListeningRelay)};
    auto start = clock_->now();
    auto result = probe("mixed.example");
    ASSERT_THAT(result, ::testing::Optional(Field(&RelayProbeResult::status, Status::Healthy)));
    // The dropping address uses up its full attempt and the listening one connects without the
    // virtual clock moving, so the sum is exactly three seconds.
    EXPECT_EQ(since(start), 3s);
    EXPECT_LT(*result->latency, 3s) << "the latency is the second connection's alone";

    // Refusals take no virtual time and the fourth address drops, which makes 3s. The fifth would
    // accept, so trying it would turn the result into Healthy.
    names_->answers["fifth.example"] =
        AddressList{ip(testing::kRefusingRelay), ip(testing::kRefusingRelay), ip(testing::kRefusingRelay),
                    ip(testing::kDroppingRelay), ip(testing::kListeningRelay), ip(testing::kListeningRelay)};
    start = clock_->now();
    EXPECT_THAT(probe("fifth.example"), ::testing::Optional(Field(&RelayProbeResult::status, Status::Unreachable)));
    EXPECT_EQ(since(start), 3s) << "three refusals at once, then one drop";
}

TEST_F(NetworkCheckTest, ADeadlineDuringResolutionOrAnAttemptGivesNoResult) {
    auto start = clock_->now();
    // The name is not in the table, so the deadline strikes while it is still being resolved; the
    // next probe's one second ends inside a three-second connection attempt. Neither gives
    // Unreachable, because the probe did not get far enough to judge.
    EXPECT_EQ(probe("silent.example", 2s), std::nullopt);
    EXPECT_EQ(since(start), 2s);
    EXPECT_EQ(probe("dropping.example", 1s), std::nullopt);
}

TEST_F(NetworkCheckTest, LimitIsCappedAtThirtySecondsAndZeroChecksNothing) {
    auto start = clock_->now();
    // The name does not resolve, so nothing ends the check before its limit, and the elapsed time
    // shows the limit in force: 30 seconds, not the 60 asked for.
    auto report = check({"https://silent.example/"}, 60s);
    ASSERT_THAT(report, HoldsValue());
    EXPECT_EQ(since(start), 30s);
    EXPECT_EQ(report->relays[0].status, Status::NotChecked);

    // A negative limit acts like zero: the check returns at once with a report, not an error, and
    // skips even the wait for a home relay.
    for (rt::Duration limit : {rt::Duration::zero(), rt::Duration(-5s)}) {
        start = clock_->now();
        report = check({"https://good.example/"}, limit);
        ASSERT_THAT(report, HoldsValue());
        EXPECT_EQ(since(start), 0s);
        EXPECT_EQ(report->relays[0].status, Status::NotChecked);
    }
}

TEST_F(NetworkCheckTest, TheConnectedRelayIsHomeAndHealthyWhateverItsProbeSaid) {
    // The second URL differs from its status entry in letter case and a trailing dot, yet the two
    // must be matched as one relay. The report keeps the spelling that was passed in.
    auto report = check({"https://good.example/", "https://Dropping.Example./", "https://refusing.example/"}, 10s,
                        {{"https://refusing.example/", p2p::RelayState::Connecting, std::nullopt},
                         {"https://dropping.example/", p2p::RelayState::Connected, std::nullopt}});
    ASSERT_THAT(report, HoldsValue());
    ASSERT_EQ(report->relays.size(), 3u);
    EXPECT_EQ(report->relays[0].status, Status::Healthy);
    EXPECT_FALSE(report->relays[0].home);
    EXPECT_EQ(report->relays[1].url, "https://Dropping.Example./");
    // The probe alone could not give this, since the address drops every packet; being connected
    // is taken as better evidence than the probe.
    EXPECT_EQ(report->relays[1].status, Status::Healthy);
    EXPECT_TRUE(report->relays[1].home);
    EXPECT_EQ(report->relays[1].latency, std::nullopt) << "its probe timed out";
    EXPECT_EQ(report->relays[2].status, Status::Unreachable);
    // It comes first in the status list, but it is still connecting, so the connected relay is
    // chosen as home instead.
    EXPECT_FALSE(report->relays[2].home);
}

TEST_F(NetworkCheckTest, AHomeRelayStillConnectingIsReadAfterFiveSeconds) {
    const std::vector<p2p::RelayStatus> connecting = {{"https://good.example/", p2p::RelayState::Connecting, {}}};
    struct Case {
        rt::Duration limit;
        // The check lasts for the shorter of the limit and the five-second wait for the home
        // relay: 10s gives 5s, 4s gives 4s. If the wait ran its course the relay counts as
        // Unreachable, even though its address accepts connections; if the limit cut it short, it
        // is NotChecked.
        rt::Duration lasts;
        Status status;
    } cases[] = {{10s, 5s, Status::Unreachable}, {4s, 4s, Status::NotChecked}};
    for (const auto& c : cases) {
        auto start = clock_->now();
        auto report = check({"https://good.example/"}, c.limit, connecting);
        ASSERT_THAT(report, HoldsValue());
        EXPECT_EQ(since(start), c.lasts);
        EXPECT_TRUE(report->relays[0].home);
        EXPECT_EQ(report->relays[0].status, c.status) << c.limit.count();
    }
    // A home relay whose name does not resolve stays so; one connected later ends the wait at once.
    auto start = clock_->now();
    // Queued before the check starts and run by the same loop, so the change arrives one second
    // into the check. The sender is passed as a copy into the coroutine, and the lambda captures
    // nothing, so the temporary may go at once.
    asio::co_spawn(io_, [](auto tx) -> p2p::Task<void> {
        co_await rt::sleep_for(1s);
        tx.send({{"https://gone.example/", p2p::RelayState::Connected, {}}});
    }(status_), asio::detached);
    auto report = check({"https://gone.example/"}, 10s, {{"https://gone.example/", p2p::RelayState::Connecting, {}}});
    ASSERT_THAT(report, HoldsValue());
    EXPECT_EQ(since(start), 1s);
    EXPECT_TRUE(report->relays[0].home);
    // Being connected overrides a probe that timed out, as with the dropping relay above, but not
    // a name that failed to resolve.
    EXPECT_EQ(report->relays[0].status, Status::Unresolvable);
}

TEST_F(NetworkCheckTest, NoRelaysOrNoStatusStillWaitsForTheHomeAndMarksNone) {
    auto start = clock_->now();
    // With no relay to probe, the five seconds are purely the wait for a home relay to appear in
    // the status.
    auto report = check({}, 10s);
    ASSERT_THAT(report, HoldsValue());
    EXPECT_TRUE(report->relays.empty());
    EXPECT_EQ(since(start), 5s);

    start = clock_->now();
    // Without a status source nothing can announce a home relay, yet the wait still runs its five
    // seconds. The probe's own result then stands, with no relay marked as home.
    report = check({"https://good.example/"}, 10s, {}, false);
    ASSERT_THAT(report, HoldsValue());
    EXPECT_EQ(since(start), 5s);
    EXPECT_FALSE(report->relays[0].home);
    EXPECT_EQ(report->relays[0].status, Status::Healthy);
}

TEST_F(NetworkCheckTest, PublicAddressesAndAClosedEndpoint) {
    // A private IPv4 address and a unique local IPv6 one: neither is reachable from the internet,
    // so both fields must stay empty.
    stub_->set({{p2p::SocketAddr(ip("192.168.1.20"), 4000), p2p::SocketAddr(ip("fd00::5"), 4000)}, std::nullopt});
    // A zero limit skips the probes and the wait, but the addresses are still read, so this part
    // needs no time at all.
    auto report = check({}, 0s);
    ASSERT_THAT(report, HoldsValue());
    EXPECT_EQ(report->public_ipv4, std::nullopt);
    EXPECT_EQ(report->public_ipv6, std::nullopt);

    stub_->set({{p2p::SocketAddr(ip("192.168.1.20"), 4000), p2p::SocketAddr(ip("11.0.0.1"), 4000),
                 p2p::SocketAddr(ip("11.0.0.2"), 4000), p2p::SocketAddr(ip("2a01:4::1"), 4000)},
                std::nullopt});
    report = check({}, 0s);
    ASSERT_THAT(report, HoldsValue());
    // Two public IPv4 addresses are on offer; the first in the stub's order is reported, after the
    // private one ahead of it is passed over.
    EXPECT_EQ(report->public_ipv4, p2p::SocketAddr(ip("11.0.0.1"), 4000));
    EXPECT_EQ(report->public_ipv6, p2p::SocketAddr(ip("2a01:4::1"), 4000));
    EXPECT_EQ(report->port_mapping, PortMappingStatus::Unknown);

    stub_->close_now();
    // A closed endpoint is an error of the whole check, unlike a failed relay, which is just a
    // status inside the report.
    EXPECT_THAT(check({}, 10s), HoldsError(Field(&TransportError::what, kRunningNetworkCheck)));
}

TEST(NetworkReportJson, LatencyInWholeMilliseconds) {
    // Fractions are cut, not rounded: 1999.6ms becomes 1999 and anything under one millisecond
    // becomes 0. Fifty days are 4,320,000,000ms, more than 32 bits can hold, so the result stops
    // at 4,294,967,295 and does not wrap to a small number. The last row is the largest value that
    // fits exactly.
    const std::pair<rt::Duration, std::uint32_t> cases[] = {
        {1999600us, 1999},
        {999999ns, 0},
        {0ns, 0},
        {std::chrono::hours(24 * 50), 4294967295u},  // past 2^32 ms
        {std::chrono::milliseconds(4294967295ll), 4294967295u},
    };
    for (const auto& [latency, millis] : cases) EXPECT_EQ(latency_millis(latency), millis) << latency.count();
}

TEST(NetworkReportJson, FieldByField) {
    NetworkReport report;
    // One relay for each status. The first URL has capitals and a port, the third no trailing
    // slash: the host is to come out without scheme, port or path but with its letter case kept.
    report.relays = {{"https://Relay.One.example:443/", 1999600us, true, Status::Healthy},
                     {"https://two.example/", std::nullopt, false, Status::NotGlobal},
                     {"https://three.example", std::nullopt, false, Status::NotChecked},
                     {"https://four.example/", std::nullopt, false, Status::Unreachable},
                     {"https://five.example/", std::nullopt, false, Status::Unresolvable}};
    report.public_ipv4 = p2p::SocketAddr(ip("11.0.0.1"), 4000);
    const auto json = network_report_json(report);
    // The text is compared as a whole, so the order of the fields is checked too, and missing
    // latencies must appear as null and not be left out. The addresses are reduced to booleans:
    // the one set above gives true, the unset IPv6 one false.
    EXPECT_EQ(json.dump(),
              R"({"relays":[)"
              R"({"host":"Relay.One.example","status":"healthy","home":true,"latencyMs":1999},)"
              R"({"host":"two.example","status":"notGlobal","home":false,"latencyMs":null},)"
              R"({"host":"three.example","status":"notChecked","home":false,"latencyMs":null},)"
              R"({"host":"four.example","status":"unreachable","home":false,"latencyMs":null},)"
              R"({"host":"five.example","status":"unresolvable","home":false,"latencyMs":null}],)"
              R"("publicIpv4":true,"publicIpv6":false,"portMapping":"unknown"})");
    EXPECT_EQ(json.dump().find("11.0.0.1"), std::string::npos) << "addresses never reach the page";
}

}  // namespace
}  // namespace qm::transport
