// Reflexive addresses from STUN answers: the resend schedule, answers accepted only from the server asked
// with the round's transaction id, refresh rounds, expiry, and a failing random source.
#include <gtest/gtest.h>

#include "p2p/relay/reflexive_probe.hpp"

namespace qm::p2p::relay {
namespace {

using namespace std::chrono_literals;
using udp = asio::ip::udp;

udp::endpoint at(const char* address, unsigned short port) { return {asio::ip::make_address(address), port}; }

struct CountingRandom : proto::RandomSource {
    std::uint8_t next{1};
    bool fail{false};
    bool fill(std::span<std::uint8_t> out) noexcept override {
        if (fail) return false;
        for (auto& b : out) b = next++;
        return true;
    }
};

// The answer a server at `server` would give to `request`, telling `mapped`.
std::vector<std::uint8_t> answer(const ReflexiveProbe::Request& request, const udp::endpoint& mapped) {
    auto id = stun::decode_binding_request(request.message);
    EXPECT_TRUE(id.has_value());
    return stun::encode_binding_response(id.value_or(stun::TransactionId{}), mapped);
}

TEST(ReflexiveProbe, ResendsUntilAnsweredThenRefreshes) {
    const auto server = at("198.51.100.1", 7842);
    ReflexiveProbe probe({server}, 25s);
    CountingRandom random;
    rt::Instant t0{};
    std::vector<std::chrono::milliseconds> sent_at;
    for (auto t = 0ms; t <= 5000ms; t += 50ms) {
        for (auto& r : probe.due(t0 + t, random)) {
            EXPECT_EQ(r.server, server);
            sent_at.push_back(t);
        }
    }
    EXPECT_EQ(sent_at, (std::vector<std::chrono::milliseconds>{0ms, 500ms, 1500ms, 3500ms})) << "then it gives up";
    // The next round starts a refresh period after this one did, and an answer ends it at once.
    auto round = probe.due(t0 + 25s, random);
    ASSERT_EQ(round.size(), 1u);
    EXPECT_TRUE(probe.on_message(answer(round[0], at("203.0.113.5", 40000)), server, t0 + 25100ms));
    EXPECT_EQ(probe.addresses(), std::vector<udp::endpoint>{at("203.0.113.5", 40000)});
    EXPECT_TRUE(probe.due(t0 + 26s, random).empty());
    EXPECT_EQ(probe.next_due(), t0 + 50s);
    // The same address again is no change.
    auto next = probe.due(t0 + 50s, random);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_FALSE(probe.on_message(answer(next[0], at("203.0.113.5", 40000)), server, t0 + 50s));
}

TEST(ReflexiveProbe, TakesOnlyAnswersToItsOwnQuestions) {
    const auto server = at("198.51.100.1", 7842);
    ReflexiveProbe probe({server, at("198.51.100.2", 7842)});
    CountingRandom random;
    rt::Instant t0{};
    auto requests = probe.due(t0, random);
    ASSERT_EQ(requests.size(), 2u);
    auto good = answer(requests[0], at("203.0.113.5", 1));
    EXPECT_FALSE(probe.on_message(good, at("192.0.2.66", 7842), t0)) << "from someone else";
    EXPECT_FALSE(probe.on_message(answer(requests[1], at("203.0.113.6", 1)), server, t0)) << "another round's id";
    EXPECT_FALSE(probe.on_message(requests[0].message, server, t0)) << "a request, not an answer";
    std::vector<std::uint8_t> garbage(40, 0);
    EXPECT_FALSE(probe.on_message(garbage, server, t0));
    EXPECT_TRUE(probe.addresses().empty());
    EXPECT_TRUE(probe.on_message(good, server, t0));
    // Two servers telling the same address give it once; v4 sorts first.
    EXPECT_TRUE(probe.on_message(answer(requests[1], at("2001:db8::5", 9)), at("198.51.100.2", 7842), t0));
    EXPECT_EQ(probe.addresses(), (std::vector<udp::endpoint>{at("203.0.113.5", 1), at("2001:db8::5", 9)}));
}

TEST(ReflexiveProbe, ForgetsAddressesNotConfirmedAndSurvivesAFailingRandomSource) {
    const auto server = at("198.51.100.1", 7842);
    ReflexiveProbe probe({server}, 25s);
    CountingRandom random;
    rt::Instant t0{};
    auto first = probe.due(t0, random);
    ASSERT_TRUE(probe.on_message(answer(first[0], at("203.0.113.5", 1)), server, t0));
    EXPECT_FALSE(probe.expire(t0 + 74s));
    EXPECT_TRUE(probe.expire(t0 + 75s));
    EXPECT_TRUE(probe.addresses().empty());

    random.fail = true;
    EXPECT_TRUE(probe.due(t0 + 100s, random).empty());
    random.fail = false;
    EXPECT_EQ(probe.due(t0 + 100s, random).size(), 1u) << "tried again once the source works";
}

}  // namespace
}  // namespace qm::p2p::relay
