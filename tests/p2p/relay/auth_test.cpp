// A relay login verifies only for the key that signed it, the relay it was made for and the challenge it
// answers.
#include <gtest/gtest.h>

#include "p2p/relay/auth.hpp"
#include "proto/signer.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::relay {
namespace {

using proto::ErrorKind;
using proto::ProtoError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;

// Signs one login, checks that it verifies unchanged, and then alters one input at a time, so that
// each refusal can be put down to that input alone. The keys come from seeds filled with a single
// byte, which gives each run the same keys and signatures.
proto::Ed25519Signer signer_from(std::uint8_t fill) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(fill);
    return proto::Ed25519Signer(seed);
}

TEST(RelayLogin, VerifiesOnlyWhatWasSigned) {
    auto alice = signer_from(1);
    auto bob = signer_from(2);
    std::array<std::uint8_t, kChallengeSize> challenge{};
    challenge.fill(0x33);
    auto other_challenge = challenge;
    // A single changed bit is enough to make it another challenge. The index needs kChallengeSize
    // to be at least 32.
    other_challenge[31] ^= 1;
    auto login = sign_relay_login(alice, "relay.example.net", challenge);
    EXPECT_EQ(login.key, alice.public_key());
    EXPECT_THAT(verify_relay_login(login, "relay.example.net", challenge), HoldsValue());

    auto bad_signature = HoldsError(Field(&ProtoError::kind, ErrorKind::BadSignature));
    EXPECT_THAT(verify_relay_login(login, "relay.example.org", challenge), bad_signature) << "another relay";
    EXPECT_THAT(verify_relay_login(login, "relay.example.net", other_challenge), bad_signature) << "replayed";
    auto claimed = login;
    // The signature is still alice's; only the key it is claimed for changes.
    claimed.key = bob.public_key();
    EXPECT_THAT(verify_relay_login(claimed, "relay.example.net", challenge), bad_signature) << "another's key";
    auto flipped = login;
    flipped.signature[10] ^= 0x80;
    EXPECT_THAT(verify_relay_login(flipped, "relay.example.net", challenge), bad_signature);

    auto not_a_key = login;
    not_a_key.key.bytes.fill(0);  // of small order
    EXPECT_THAT(verify_relay_login(not_a_key, "relay.example.net", challenge),
                HoldsError(Field(&ProtoError::kind, ErrorKind::InvalidPublicKey)));
    // One character over the 253 that a DNS name may have. The signature would not match this name
    // either, so the length error shows that the name is checked before the signature.
    EXPECT_THAT(verify_relay_login(login, std::string(254, 'a'), challenge),
                HoldsError(ProtoError::length_out_of_range(254, "relay host name")));
}

}  // namespace
}  // namespace qm::p2p::relay
