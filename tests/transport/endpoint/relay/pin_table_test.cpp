/*
 * Tests the table that pins relay hosts to addresses, and the resolver that answers from it,
 * without a network. A test queues answers per host in a scripted resolver, runs pin_relay_host on
 * the fixture's loop until it is done, and then reads the table or asks a PinningResolver built on
 * the same table and script. Each queued answer serves one lookup, and the resolver records the
 * hosts it was asked for, so a test can tell how many lookups were made and with which spelling.
 */
#include "transport/endpoint/relay/pin_table.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <deque>
#include <map>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/endpoint/relay/pinning_resolver.hpp"

namespace qm::transport {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::ElementsAre;

asio::ip::address ip(const char* text) {
    return asio::ip::make_address(text);
}

// Scripted answers per host, handed out in order; each answer arrives one loop turn after the request, so
// that concurrent pins both resolve before either inserts.
class ScriptedResolver : public RelayHostResolver {
  public:
    // Keyed by the exact text asked: Relay.Example.com. and relay.example.com have separate
    // queues.
    std::map<std::string, std::deque<TransportResult<AddressList>>> answers;
    std::vector<std::string> asked;

    p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) override {
        // Recorded before the wait, so the list shows the order of the requests and includes those
        // that fail.
        asked.push_back(host);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        auto& queue = answers[host];
        // An unscripted or used-up host fails like a broken lookup. Tests rely on this to notice a
        // lookup that should not have happened.
        if (queue.empty())
            co_return std::unexpected(TransportError::context(kResolvingRelayHost, "no script"));
        auto answer = std::move(queue.front());
        queue.pop_front();
        co_return answer;
    }
};

class PinTableTest : public ::testing::Test {
  protected:
    // Runs one pin to its end. The handler fills result before run() returns, because run() goes
    // on until the loop has no work left; the dereference depends on that.
    TransportResult<void> pin(std::string url) {
        std::optional<TransportResult<void>> result;
        asio::co_spawn(io_, pin_relay_host(table_, resolver_, std::move(url)),
                       [&](std::exception_ptr, TransportResult<void> r) { result = std::move(r); });
        // A loop that ran out of work counts as stopped, and run() would return at once without
        // this.
        io_.restart();
        io_.run();
        return std::move(*result);
    }
    // Gives an empty list for a configured host without a pin and for an unknown one alike; tests
    // that must tell them apart call lookup_pinned_host themselves.
    std::vector<asio::ip::address> pinned(std::string_view host) {
        auto found = lookup_pinned_host(*table_, host);
        if (!std::holds_alternative<Pinned>(found)) return {};
        return *std::get<Pinned>(found).addresses;
    }

    template <class T>
    T await(p2p::Task<T> task) {
        std::optional<T> result;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr, T r) { result = std::move(r); });
        io_.restart();
        io_.run();
        return std::move(*result);
    }

    asio::io_context io_;
    // The first two URLs name the same host in different spellings, with and without the default
    // port, and the third ends its host with a dot.
    std::shared_ptr<PinTable> table_ = build_pin_table(
        {"https://Relay.Example.com:443/", "https://relay.example.com", "https://other.example.net./"});
    std::shared_ptr<ScriptedResolver> resolver_ = std::make_shared<ScriptedResolver>();
};

TEST_F(PinTableTest, LookupAnswersPinnedConfiguredOrNot) {
    // The hosts come out in plain form and in the order given, and the duplicate is kept.
    EXPECT_THAT(table_->configured(),
                ElementsAre("relay.example.com", "relay.example.com", "other.example.net"));
    EXPECT_TRUE(std::holds_alternative<Configured>(lookup_pinned_host(*table_, "RELAY.example.com.")));
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(lookup_pinned_host(*table_, "stranger.example.com")));
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(lookup_pinned_host(*table_, "")));

    // A configured host that is pinned too is answered from the pin.
    resolver_->answers["relay.example.com"].push_back(AddressList{ip("11.0.0.1"), ip("2a01:4::1")});
    ASSERT_THAT(pin("https://relay.example.com"), HoldsValue());
    // Before the pin this host answered Configured. The addresses keep the order the resolver
    // gave.
    EXPECT_THAT(pinned("Relay.Example.Com."), ElementsAre(ip("11.0.0.1"), ip("2a01:4::1")));
}

TEST_F(PinTableTest, PinRefusalsLeaveTheTableUnchanged) {
    // Each of the four hosts fails in its own way: a failed lookup, whose error comes back
    // unchanged, an empty answer, a private IPv4 address and a link-local IPv6 one. The last two
    // stand behind a global address, so checking only the first address would let them through.
    const auto resolve_failure = TransportError::context(kResolvingRelayHost, "both lookups failed");
    resolver_->answers["a.example.com"].push_back(std::unexpected(resolve_failure));
    resolver_->answers["b.example.com"].push_back(AddressList{});
    resolver_->answers["c.example.com"].push_back(AddressList{ip("11.0.0.1"), ip("192.168.1.1")});
    resolver_->answers["d.example.com"].push_back(AddressList{ip("2a01:4::1"), ip("fe80::1")});

    EXPECT_THAT(pin("https://a.example.com"), HoldsError(resolve_failure));
    EXPECT_THAT(pin("https://b.example.com"),
                HoldsError(TransportError::simple(TransportErrorKind::NoAddress)));
    EXPECT_THAT(pin("https://c.example.com"),
                HoldsError(TransportError::simple(TransportErrorKind::RelayNotGlobal)));
    EXPECT_THAT(pin("https://d.example.com"),
                HoldsError(TransportError::simple(TransportErrorKind::RelayNotGlobal)));
    EXPECT_TRUE(table_->pins().empty());
}

TEST_F(PinTableTest, APinnedHostIsNotResolvedAgainAndTheNinthEvictsTheFirst) {
    for (int i = 0; i < 9; ++i) {
        resolver_->answers[fmt::format("h{}.example.com", i)].push_back(
            AddressList{ip(fmt::format("11.0.0.{}", i + 1).c_str())});
    }
    ASSERT_THAT(pin("https://H0.example.com./"), HoldsValue());
    // Other spelling, port and path, but the same host h0.example.com.
    ASSERT_THAT(pin("https://h0.example.com:443/x"), HoldsValue())
        << "pinned already: no second answer needed";
    EXPECT_THAT(resolver_->asked, ElementsAre("h0.example.com"));

    // Seven more pins make eight, which fills the table; h0 is still there. The ninth pin then
    // pushes out the oldest entry and no other.
    for (int i = 1; i < 8; ++i) ASSERT_THAT(pin(fmt::format("https://h{}.example.com", i)), HoldsValue());
    EXPECT_THAT(pinned("h0.example.com"), ElementsAre(ip("11.0.0.1")));
    ASSERT_THAT(pin("https://h8.example.com"), HoldsValue());
    EXPECT_EQ(table_->pins().size(), kMaxPins);
    EXPECT_TRUE(std::holds_alternative<NotConfigured>(lookup_pinned_host(*table_, "h0.example.com")));
    // Entries stand in the order they were pinned, with the next one to go at the front.
    EXPECT_EQ(table_->pins().front().host, "h1.example.com");
    EXPECT_THAT(pinned("h8.example.com"), ElementsAre(ip("11.0.0.9")));
}

TEST_F(PinTableTest, ConcurrentPinsOfOneHostLeaveTheFirstInsertedEntry) {
    resolver_->answers["x.example.com"].push_back(AddressList{ip("11.0.0.1")});
    resolver_->answers["x.example.com"].push_back(AddressList{ip("11.0.0.2")});
    std::vector<TransportResult<void>> results;
    for (int i = 0; i < 2; ++i) {
        asio::co_spawn(io_, pin_relay_host(table_, resolver_, "https://x.example.com"),
                       [&](std::exception_ptr, TransportResult<void> r) { results.push_back(std::move(r)); });
    }
    io_.run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_THAT(results[0], HoldsValue());
    EXPECT_THAT(results[1], HoldsValue());
    EXPECT_EQ(resolver_->asked.size(), 2u) << "both resolved before either pinned";
    ASSERT_EQ(table_->pins().size(), 1u);
    EXPECT_THAT(pinned("x.example.com"), ElementsAre(ip("11.0.0.1")));
}

TEST_F(PinTableTest, DescriptionNamesBothLists) {
    resolver_->answers["x.example.com"].push_back(AddressList{ip("11.0.0.1"), ip("2a01:4::1")});
    ASSERT_THAT(pin("https://x.example.com"), HoldsValue());
    EXPECT_EQ(describe(*table_),
              "PinTable { configured: [relay.example.com, relay.example.com, other.example.net], "
              "pins: [(x.example.com, [11.0.0.1, 2a01:4::1])] }");
    // The text calls the inner resolver the system resolver, although a scripted one is installed
    // here.
    EXPECT_EQ(describe(PinningResolver(resolver_, table_)),
              "PinningResolver { system: system resolver, table: " + describe(*table_) + " }");
}

TEST_F(PinTableTest, ResolverAnswersFromPinsAndAsksTheSystemOnlyForConfiguredHosts) {
    PinningResolver resolver(resolver_, table_);
    // A configured host is resolved on every request, and private answers are passed on unchecked.
    // The system is asked for the host as the layer wrote it.
    resolver_->answers["Relay.Example.com."].push_back(AddressList{ip("192.168.1.1"), ip("fd00::1")});
    // One answer for the two requests below. The second finds the queue empty, which shows that
    // the first result was not cached, and the lookup failure reaches the p2p layer as NoAddress.
    resolver_->answers["relay.example.com"].push_back(AddressList{ip("11.0.0.7")});
    EXPECT_THAT(await(resolver.resolve("Relay.Example.com.")), HoldsValue(ElementsAre(ip("192.168.1.1"), ip("fd00::1"))));
    EXPECT_THAT(await(resolver.resolve("relay.example.com")), HoldsValue(ElementsAre(ip("11.0.0.7"))));
    EXPECT_THAT(await(resolver.resolve("relay.example.com")), HoldsError(p2p::P2pError::NoAddress))
        << "the system lookup failed";
    EXPECT_THAT(resolver_->asked, ElementsAre("Relay.Example.com.", "relay.example.com", "relay.example.com"));

    resolver_->asked.clear();
    EXPECT_THAT(await(resolver.resolve("stranger.example.com")), HoldsValue(::testing::IsEmpty()));
    // Queued with ::2 before ::1, so the check below would notice if the pinned addresses were
    // sorted.
    resolver_->answers["v6.example.com"].push_back(AddressList{ip("2a01:4::2"), ip("2a01:4::1")});
    ASSERT_THAT(pin("https://v6.example.com"), HoldsValue());
    // Pinning asked the resolver once itself; cleared so that only the lookup through
    // PinningResolver can show up.
    resolver_->asked.clear();
    EXPECT_THAT(await(resolver.resolve("V6.example.com")), HoldsValue(ElementsAre(ip("2a01:4::2"), ip("2a01:4::1"))));
    EXPECT_TRUE(resolver_->asked.empty()) << "pinned and unknown hosts cause no lookup";
}

TEST_F(PinTableTest, ResolverReadsTheTableWhenTheLookupIsRequested) {
    PinningResolver resolver(resolver_, table_);
    // The table is read during this call, not when the returned task runs. The pin made in between
    // therefore does not change the first answer, which stays empty, while a new request sees it.
    auto requested = resolver.resolve("late.example.com");
    resolver_->answers["late.example.com"].push_back(AddressList{ip("11.0.0.3")});
    ASSERT_THAT(pin("https://late.example.com"), HoldsValue());
    EXPECT_THAT(await(std::move(requested)), HoldsValue(::testing::IsEmpty()));
    EXPECT_THAT(await(resolver.resolve("late.example.com")), HoldsValue(ElementsAre(ip("11.0.0.3"))));
}

}  // namespace
}  // namespace qm::transport
