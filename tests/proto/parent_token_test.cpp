/*
 * Tests the token by which a streamer permits one viewer to act as parent of another in a stream.
 * token_of builds unsigned tokens for the layout, validation and binding checks, while
 * issue_parent_token makes signed ones for the permission checks. Keys come from fixed seeds, so
 * signer_from and key_of with the same number belong together. The expected errors also fix the
 * order of checks: the token's own fields first, then the binding to the caller's values, then the
 * signature.
 */
#include <gtest/gtest.h>

#include "proto/msgs_fixtures.hpp"
#include "proto/parent_token.hpp"
#include "proto/reader.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::value_of;

using testkeys::invalid_key;
using testkeys::key_of;
using testkeys::signer_from;

// Eight different bytes, so a shifted or reversed stream id would show in the layout test.
const StreamId8 kStream{{1, 2, 3, 4, 5, 6, 7, 8}};

// Leaves the signature unset. Such a token can pass the field checks, but it must fail wherever
// the signature is verified.
ParentToken token_of(const PeerId& streamer, const PeerId& parent, const PeerId& child,
                     std::uint64_t expires = 1'000'000) {
    ParentToken token;
    token.set_streamer_id(streamer);
    token.set_stream_id(kStream);
    token.set_parent_id(parent);
    token.set_child_id(child);
    token.set_expires_us(expires);
    return token;
}

TEST(ParentToken, KeepsTheWireLayout) {
    // The expiry has eight different bytes, so offsets 104 and 111 reveal its big-endian order.
    // The fields take 32 + 8 + 32 + 32 + 8 = 112 bytes, and the 64-byte Ed25519 signature brings
    // the total to 176.
    const ParentToken token = token_of(key_of(1), key_of(2), key_of(3), 0x0102030405060708);
    const auto& b = token.bytes();
    EXPECT_EQ(b.size(), 176u);
    EXPECT_TRUE(std::equal(b.begin(), b.begin() + 32, key_of(1).bytes.begin()));
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(b[39], 8);
    EXPECT_TRUE(std::equal(b.begin() + 40, b.begin() + 72, key_of(2).bytes.begin()));
    EXPECT_TRUE(std::equal(b.begin() + 72, b.begin() + 104, key_of(3).bytes.begin()));
    EXPECT_EQ(b[104], 0x01);
    EXPECT_EQ(b[111], 0x08);
    // Reading the raw bytes back must give an equal token.
    EXPECT_EQ(ParentToken(std::span(b)), token);
    EXPECT_EQ(token.expires_us(), 0x0102030405060708u);
    EXPECT_EQ(token.stream_id(), kStream);
}

// validate_token gets no clock: its expiry check is an upper bound on the value, not a test of
// whether the time has passed.
TEST(ValidateToken, ChecksKeysInOrderThenDistinctnessThenExpiry) {
    const PeerId s = key_of(1), p = key_of(2), c = key_of(3);
    struct Case {
        const char* what;
        ParentToken token;
        std::optional<ProtoError> error;
    };
    // The limit itself is allowed and one more is refused. Each pair of equal keys has its own
    // case, since comparing only parent with child would miss the other two.
    const Case cases[] = {
        {"valid", token_of(s, p, c), std::nullopt},
        {"expiry exactly 2^53", token_of(s, p, c, kMaxWireTimeUs), std::nullopt},
        {"expiry 2^53 + 1", token_of(s, p, c, kMaxWireTimeUs + 1),
         ProtoError::invalid_value("token expires_us")},
        {"parent equals child", token_of(s, p, p), ProtoError::invalid_value("token keys not distinct")},
        {"streamer equals parent", token_of(s, s, c), ProtoError::invalid_value("token keys not distinct")},
        {"streamer equals child", token_of(s, p, s), ProtoError::invalid_value("token keys not distinct")},
        // An invalid parent key is refused before the distinctness check and before the expiry.
        {"invalid parent, equal to child", token_of(s, invalid_key(), invalid_key(), kMaxWireTimeUs + 1),
         ProtoError::invalid_public_key()},
        {"invalid streamer", token_of(invalid_key(), p, c), ProtoError::invalid_public_key()},
        {"invalid child", token_of(s, p, invalid_key()), ProtoError::invalid_public_key()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = validate_token(c.token);
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            EXPECT_THAT(result, HoldsValue());
        }
    }
}

TEST(CheckTokenBinding, RefusesAnotherStreamerStreamOrRecipient) {
    const PeerId s = key_of(1), p = key_of(2), c = key_of(3);
    const ParentToken token = token_of(s, p, c);
    // One error serves for a wrong streamer, stream or recipient, so a caller cannot tell from it
    // which one differed.
    const ProtoError binding = ProtoError::invalid_value("AssignParent token binding");
    // This token was never signed and is still accepted: the check compares fields and leaves the
    // signature to check_parent_permission.
    EXPECT_THAT(check_token_binding(token, s, kStream, c), HoldsValue());
    EXPECT_THAT(check_token_binding(token, s, kStream, key_of(4)), HoldsError(binding));
    // Only the last byte differs, 9 in place of 8, so the whole stream id has to be compared.
    EXPECT_THAT(check_token_binding(token, s, StreamId8{{1, 2, 3, 4, 5, 6, 7, 9}}, c), HoldsError(binding));
    EXPECT_THAT(check_token_binding(token, key_of(4), kStream, c), HoldsError(binding));
    // The token's own checks come first.
    EXPECT_THAT(check_token_binding(token_of(s, p, p), s, kStream, key_of(4)),
                HoldsError(ProtoError::invalid_value("token keys not distinct")));
}

TEST(ParentPermission, IsSignedByTheStreamerAndBoundToParentAndChild) {
    const auto streamer = signer_from(1);
    const PeerId p = key_of(2), c = key_of(3);
    auto issued = issue_parent_token(streamer, kStream, p, c, 5'000'000);
    ASSERT_THAT(issued, HoldsValue());
    EXPECT_EQ(issued->streamer_id(), streamer.public_key());
    // Verification takes the parsed form of the key, so the raw id has to go through
    // parse_public_key first.
    const auto streamer_key = value_of(parse_public_key(streamer.public_key()));
    EXPECT_THAT(check_parent_permission(*issued, streamer_key, kStream, p, c), HoldsValue());

    const ProtoError binding = ProtoError::invalid_value("ParentToken binding");
    EXPECT_THAT(check_parent_permission(*issued, streamer_key, kStream, p, key_of(4)), HoldsError(binding));
    EXPECT_THAT(check_parent_permission(*issued, streamer_key, kStream, key_of(4), c), HoldsError(binding));
    // The signature would not verify under this other key either. The binding error shows that the
    // ids are compared before the signature is checked.
    EXPECT_THAT(check_parent_permission(*issued, value_of(parse_public_key(key_of(4))), kStream, p, c),
                HoldsError(binding));

    // Any change to the signed bytes, or a token made by anyone else, fails the signature.
    ParentToken later = *issued;
    // The new expiry is still within the limit and the binding is unchanged, so only the old
    // signature, made over 5,000,000, can give the change away.
    later.set_expires_us(issued->expires_us() + 1);
    EXPECT_THAT(check_parent_permission(later, streamer_key, kStream, p, c),
                HoldsError(ProtoError::bad_signature()));
    ParentToken forged = token_of(streamer.public_key(), p, c, 5'000'000);
    // The token names streamer 1 but is signed with key 2. Storing the signature does not disturb
    // what was signed, as it lies after the 112 signed bytes.
    forged.set_signature(signer_from(2).sign_parts(parent_token_signing_parts(forged)));
    EXPECT_THAT(check_parent_permission(forged, streamer_key, kStream, p, c),
                HoldsError(ProtoError::bad_signature()));
    EXPECT_THAT(check_parent_permission(token_of(streamer.public_key(), p, c, 5'000'000), streamer_key,
                                        kStream, p, c),
                HoldsError(ProtoError::bad_signature()));

    // The streamer never issues what validate_token refuses.
    EXPECT_THAT(issue_parent_token(streamer, kStream, p, p, 1),
                HoldsError(ProtoError::invalid_value("token keys not distinct")));
    // Here the keys are fine and the expiry is one above the limit, so issuing must apply the
    // range check as well as the distinctness check.
    EXPECT_THAT(issue_parent_token(streamer, kStream, p, c, kMaxWireTimeUs + 1),
                HoldsError(ProtoError::invalid_value("token expires_us")));
}

TEST(ParentPermission, SignsTheLabelWithItsNulThenBytesZeroTo111) {
    const auto token = value_of(issue_parent_token(signer_from(1), kStream, key_of(2), key_of(3), 7));
    const auto parts = parent_token_signing_parts(token);
    // The label has 18 characters and its NUL makes 19. The NUL is part of what is signed, so
    // dropping it would invalidate existing signatures.
    ASSERT_EQ(parts[0].size(), 19u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts[0].data()), 18), "quillmere/parent/1");
    EXPECT_EQ(parts[0][18], 0);
    // Equal pointers show that this part is a view into the token and not a copy, so the token
    // must outlive the parts. Its 112 bytes stop just before the signature, which cannot cover
    // itself.
    EXPECT_EQ(parts[1].data(), token.bytes().data());
    EXPECT_EQ(parts[1].size(), 112u);
}

}  // namespace
}  // namespace qm::proto
