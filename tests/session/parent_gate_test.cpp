#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "proto/msgs_fixtures.hpp"
#include "proto/parent_token.hpp"
#include "session/parent_gate.hpp"
#include "support/expected_matchers.hpp"

namespace qm::session {
namespace {

using proto::testkeys::key_of;
using proto::testkeys::signer_from;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

const proto::StreamId8 kStream{{1, 2, 3, 4, 5, 6, 7, 8}};
const proto::StreamId8 kOtherStream{{9, 9, 9, 9, 9, 9, 9, 9}};
constexpr std::uint64_t kNow = 1'000'000'000;  // streamer clock

proto::VerifyingKey verifying(std::uint8_t n) {
    return *proto::parse_public_key(key_of(n));
}

proto::ExpectChild expect(std::uint8_t child, std::uint64_t expires_us) {
    return proto::ExpectChild{key_of(child), expires_us, "child"};
}

ParentGate bound_gate() {
    ParentGate gate;
    gate_bind(gate, verifying(1), kStream);
    return gate;
}

std::vector<proto::PeerId> entry_keys(const ParentGate& gate) {
    std::vector<proto::PeerId> keys;
    for (const GateEntry& e : gate.entries) keys.push_back(e.child_key);
    return keys;
}

TEST(ParentGate, ExpiryMustLieWithinSixtySecondsOfTheStreamersNow) {
    struct Case {
        const char* what;
        std::uint64_t expires_us;
        bool taken;
    };
    for (const Case& c :
         {Case{"now", kNow, true}, Case{"60 s ahead", kNow + 60'000'000, true},
          Case{"60 s + 1 us ahead", kNow + 60'000'001, false}, Case{"1 us ago", kNow - 1, false}}) {
        ParentGate gate = bound_gate();
        gate_expect(gate, expect(10, c.expires_us), kNow);
        EXPECT_EQ(gate.entries.size(), c.taken ? 1u : 0u) << c.what;
    }
    ParentGate gate = bound_gate();
    gate_expect(gate, expect(10, kNow), std::nullopt);  // no clock estimate
    EXPECT_TRUE(gate.entries.empty());
    ParentGate unbound;
    gate_expect(unbound, expect(10, kNow), kNow);
    EXPECT_TRUE(unbound.entries.empty());
    // Near the top of the clock the 60 s bound saturates instead of wrapping.
    ParentGate top = bound_gate();
    gate_expect(top, expect(10, UINT64_MAX), UINT64_MAX - 5);
    EXPECT_EQ(top.entries.size(), 1u);
}

TEST(ParentGate, KeepsTheLastTwoExpectationsAndMovesARepeatToTheEnd) {
    ParentGate gate = bound_gate();
    gate_expect(gate, expect(10, kNow + 1), kNow);
    gate_expect(gate, expect(11, kNow + 2), kNow);
    gate_expect(gate, expect(12, kNow + 3), kNow);
    EXPECT_EQ(entry_keys(gate), (std::vector{key_of(11), key_of(12)}));
    gate_expect(gate, expect(11, kNow + 9), kNow);
    EXPECT_EQ(entry_keys(gate), (std::vector{key_of(12), key_of(11)}));
    EXPECT_EQ(gate.entries.back().expires_us, kNow + 9);
    EXPECT_EQ(gate.entries.back().name, std::optional<std::string>("child"));
}

TEST(ParentGate, ConfirmationsFillTheAdmittedSetUntilItOverflows) {
    ParentGate gate = bound_gate();
    for (std::uint8_t i = 0; i < 64; ++i)
        gate_outcome(gate, key_of(static_cast<std::uint8_t>(100 + i)), true);
    ASSERT_EQ(gate.admitted.size(), 64u);
    gate_outcome(gate, key_of(100), true);  // already held: no overflow
    EXPECT_FALSE(gate.overflowed);

    gate_expect(gate, expect(10, kNow + 1), kNow);
    gate_expect(gate, expect(100, kNow + 1), kNow);  // already admitted: ignored
    EXPECT_EQ(entry_keys(gate), std::vector{key_of(10)});

    gate_outcome(gate, key_of(11), true);  // a 65th
    EXPECT_TRUE(gate.overflowed);
    EXPECT_TRUE(gate.entries.empty());
    EXPECT_EQ(gate.admitted.size(), 64u);
    gate_expect(gate, expect(12, kNow + 1), kNow);
    EXPECT_TRUE(gate.entries.empty());

    gate_bind(gate, verifying(1), kOtherStream);  // a new admission for another stream
    EXPECT_FALSE(gate.overflowed);
    EXPECT_TRUE(gate.admitted.empty());
    gate_expect(gate, expect(12, kNow + 1), kNow);
    EXPECT_EQ(entry_keys(gate), std::vector{key_of(12)});
}

TEST(ParentGate, OutcomeForgetsTheExpectationAndResolvesTheAwaitedChild) {
    ParentGate gate = bound_gate();
    gate_expect(gate, expect(10, kNow + 1), kNow);
    gate_expect(gate, expect(11, kNow + 1), kNow);
    gate.awaited_child = key_of(11);
    EXPECT_EQ(gate_outcome(gate, key_of(10), false), std::nullopt);
    EXPECT_EQ(entry_keys(gate), std::vector{key_of(11)});
    EXPECT_TRUE(gate.admitted.empty());
    EXPECT_EQ(gate_outcome(gate, key_of(11), true), key_of(11));
    EXPECT_FALSE(gate.awaited_child);
    EXPECT_TRUE(gate.admitted.contains(key_of(11)));
}

TEST(ParentGate, BindingTheSameIdentityKeepsTheGate) {
    ParentGate gate = bound_gate();
    gate_expect(gate, expect(10, kNow + 1), kNow);
    gate_bind(gate, verifying(1), kStream);
    EXPECT_EQ(gate.entries.size(), 1u);
    gate_bind(gate, verifying(2), kStream);  // another streamer
    EXPECT_TRUE(gate.entries.empty());
    ASSERT_TRUE(gate.identity);
    EXPECT_EQ(gate.identity->streamer_key, verifying(2));
}

// A parent (key 5) watching streamer 1's stream admits children with tokens.
class ChildCheck : public ::testing::Test {
  protected:
    static constexpr std::uint8_t kParent = 5;
    static constexpr std::uint8_t kChild = 10;

    ChildCheck() : gate(bound_gate()) { gate_expect(gate, expect(kChild, kNow + 30'000'000), kNow); }

    static proto::ParentToken token(std::uint8_t signer = 1, std::uint8_t child = kChild,
                                    std::uint64_t expires = kNow + 60'000'000,
                                    proto::StreamId8 stream = kStream) {
        return *proto::issue_parent_token(signer_from(signer), stream, key_of(kParent), key_of(child),
                                          expires);
    }

    auto check(const proto::ParentToken& t, std::uint8_t connecting = kChild,
               std::optional<std::uint64_t> now = kNow) const {
        return gate_check_child(gate, t, key_of(kParent), key_of(connecting), now);
    }

    ParentGate gate;
};

TEST_F(ChildCheck, AnExpectedChildWithAStreamerSignedTokenIsLetIn) {
    EXPECT_THAT(check(token()), HoldsValue());
}

TEST_F(ChildCheck, ForgedOrMisboundTokensAreRefused) {
    proto::ParentToken tampered = token();
    tampered.set_expires_us(kNow + 59'000'000);  // signed bytes changed after signing
    proto::ParentToken zeroed = token();
    zeroed.set_signature(proto::Signature{});
    proto::ParentToken self_child = token();  // names the parent as its own child
    self_child.set_child_id(key_of(kParent));
    self_child.set_signature(signer_from(1).sign_parts(proto::parent_token_signing_parts(self_child)));
    struct Case {
        const char* what;
        proto::ParentToken token;
        std::uint8_t connecting;
        GateRefusal refusal;
    };
    const Case cases[] = {
        {"signed by someone else", token(7), kChild, GateRefusal::TokenMisbound},
        {"tampered after signing", tampered, kChild, GateRefusal::TokenForged},
        {"no signature", zeroed, kChild, GateRefusal::TokenForged},
        {"another child's token", token(1, 11), kChild, GateRefusal::TokenMisbound},
        {"presented by another peer", token(), 11, GateRefusal::TokenMisbound},
        {"for another stream", token(1, kChild, kNow + 1, kOtherStream), kChild, GateRefusal::TokenMisbound},
        {"child is the parent", self_child, kParent, GateRefusal::TokenInvalid},
    };
    for (const Case& c : cases) {
        EXPECT_THAT(check(c.token, c.connecting), HoldsError(c.refusal)) << c.what;
    }
    // A token that some other streamer signed over its own key is still not this streamer's permission.
    proto::ParentToken foreign = token(7);
    foreign.set_streamer_id(key_of(1));
    EXPECT_THAT(check(foreign), HoldsError(GateRefusal::TokenForged));
}

TEST_F(ChildCheck, ExpiryAndExpectationAreJudgedOnTheStreamersClock) {
    EXPECT_THAT(check(token(1, kChild, kNow - 1)), HoldsError(GateRefusal::TokenExpired));
    EXPECT_THAT(check(token(), kChild, std::nullopt), HoldsError(GateRefusal::NoStreamerClock));
    // The expectation lapsed while the token is still good.
    EXPECT_THAT(check(token(), kChild, kNow + 40'000'000), HoldsError(GateRefusal::ChildNotExpected));
    // An unannounced child, even with a valid token.
    EXPECT_THAT(check(token(1, 12), 12), HoldsError(GateRefusal::ChildNotExpected));
    // Once confirmed, the child needs no expectation.
    gate_outcome(gate, key_of(12), true);
    EXPECT_THAT(check(token(1, 12), 12), HoldsValue());
    ParentGate unbound;
    EXPECT_THAT(gate_check_child(unbound, token(), key_of(kParent), key_of(kChild), kNow),
                HoldsError(GateRefusal::NotBound));
}

}  // namespace
}  // namespace qm::session
