/*
 * Checks the record envelope, the length-prefixed control record and the Ed25519 signing that
 * protects them. Parsing is driven by a table whose rows fix the order of the version, kind and
 * length rules. Signing is tested first against published vectors and then over control records,
 * where the signature also depends on a recipient and a nonce. Messages are passed to signer and
 * verifier as lists of byte spans, so the buffers behind those spans have to stay alive during the
 * call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/envelope.hpp"
#include "proto/signer.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::ErrorOfKind;
using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;

// Turns each pair of hex digits into a byte. An empty string gives no bytes, an odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit. Writing the bound as i
// + 1 avoids the unsigned wrap that size() - 1 would have on an empty string.
std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Builds an envelope cut or padded to total bytes: version, kind, four sequence bytes and zeros
// for the stream. Fields that do not fit are left out, so truncated records can be made without
// writing past the end.
std::vector<std::uint8_t> envelope_bytes(int version, int kind, std::uint32_t seq, std::size_t total = 14) {
    std::vector<std::uint8_t> out(total, 0);
    if (total == 0) return out;
    out[0] = static_cast<std::uint8_t>(version);
    if (total > 1) out[1] = static_cast<std::uint8_t>(kind);
    for (int i = 0; i < 4 && 2 + i < static_cast<int>(total); ++i) {
        // Puts the high byte first: i = 0 shifts by 24 and i = 3 by 0.
        out[2 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
    }
    return out;
}

TEST(ParseEnvelope, AppliesTheVersionAndKindRulesInOrder) {
    struct Case {
        int version, kind;
        std::uint32_t seq;
        std::size_t size;
        std::optional<ProtoError> error;
    };
    // Version 2 accepts kinds 1 to 9 and 65 to 70, with any sequence number. Other versions pass
    // in a few rows only, all with sequence 0: kind 65 for 1, 3 and 255, and kind 3 for version 1.
    // A 2-byte record with a bad version or kind gets that error and not Truncated, whereas one
    // byte of version 2 is Truncated because the kind cannot be read.
    const Case cases[] = {
        {2, 1, 7, 14, std::nullopt},
        {2, 9, 0, 14, std::nullopt},
        {2, 70, 3, 14, std::nullopt},
        {2, 65, 0, 13, ProtoError::truncated(0)},
        {2, 65, 0, 1, ProtoError::truncated(0)},
        {2, 65, 0, 0, ProtoError::truncated(0)},
        {0, 65, 0, 14, ProtoError::unsupported_version(0)},
        {0, 200, 0, 2, ProtoError::unsupported_version(0)},  // the version is checked before the kind
        {2, 0, 0, 14, ProtoError::unknown_kind(0)},
        {2, 10, 0, 14, ProtoError::unknown_kind(10)},
        {2, 64, 0, 14, ProtoError::unknown_kind(64)},
        {2, 71, 0, 14, ProtoError::unknown_kind(71)},
        {2, 71, 0, 2, ProtoError::unknown_kind(71)},  // the kind is checked before the length
        {1, 65, 0, 14, std::nullopt},
        {1, 3, 0, 14, std::nullopt},
        {1, 65, 1, 14, ProtoError::unsupported_version(1)},
        {1, 4, 0, 14, ProtoError::unsupported_version(1)},
        {3, 65, 0, 14, std::nullopt},
        {255, 65, 0, 14, std::nullopt},
        {3, 3, 0, 14, ProtoError::unsupported_version(3)},
        {3, 65, 2, 14, ProtoError::unsupported_version(3)},
    };
    for (const Case& c : cases) {
        // Held in a named variable so the bytes outlive the parse call and the checks on its
        // result.
        const auto record = envelope_bytes(c.version, c.kind, c.seq, c.size);
        auto got = parse_envelope(record);
        SCOPED_TRACE(::testing::Message() << "version " << c.version << " kind " << c.kind << " seq " << c.seq
                                          << " size " << c.size);
        if (c.error) {
            EXPECT_THAT(got, HoldsError(*c.error));
        } else {
            ASSERT_THAT(got, HoldsValue());
            EXPECT_EQ(got->seq, c.seq);
        }
    }
}

TEST(Envelope, RoundTripsEveryFieldAndKeepsStreamBytesAsWritten) {
    // The stream bytes include 0x00, 0x80 and 0xFF, so a text conversion or a signed byte would
    // show up as a difference.
    Envelope envelope{2, 5, 0xDEADBEEF, {{0xFF, 0x00, 0x80, 0x7F, 0x01, 0xFE, 0x00, 0xAA}}};
    const auto bytes = write_envelope(envelope);
    EXPECT_EQ(bytes[2], 0xDE);
    EXPECT_EQ(bytes[5], 0xEF);
    std::vector<std::uint8_t> record(bytes.begin(), bytes.end());
    record.push_back(0x42);  // body bytes are the caller's
    EXPECT_THAT(parse_envelope(record), HoldsValue(envelope));
}

// The prefix is 16 bits, high byte first, and does not count itself. Parts of 100 and 21 bytes
// give 121 = 0x0079 and a record of 123 bytes, with the first part at index 2 and the last byte of
// the second at 122.
TEST(BuildControlRecord, PrefixesTheTotalLengthAndFailsInsteadOfClamping) {
    const std::vector<std::uint8_t> a(100, 1), b(21, 2);
    auto record = build_control_record({std::span(a), std::span(b)});
    ASSERT_THAT(record, HoldsValue());
    ASSERT_EQ(record->size(), 123u);
    EXPECT_EQ((*record)[0], 0x00);
    EXPECT_EQ((*record)[1], 0x79);
    EXPECT_EQ((*record)[2], 1);
    EXPECT_EQ((*record)[122], 2);

    // 65535 is the largest value the prefix can hold; 65536 would wrap to 0. The two halves are
    // each within the limit, so refusing them shows that the sum is what gets checked.
    const std::vector<std::uint8_t> largest(65535, 0), too_large(65536, 0), half(32768, 0);
    auto at_limit = build_control_record({std::span(largest)});
    ASSERT_THAT(at_limit, HoldsValue());
    EXPECT_EQ((*at_limit)[0], 0xFF);
    EXPECT_EQ((*at_limit)[1], 0xFF);
    EXPECT_THAT(build_control_record({std::span(too_large)}),
                HoldsError(ProtoError::length_out_of_range(65536, "control record")));
    EXPECT_THAT(build_control_record({std::span(half), std::span(half)}),
                HoldsError(ErrorOfKind(ErrorKind::LengthOutOfRange)));
}

struct RfcVector {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const RfcVector kRfcVectors[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
     "24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
     "eeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed2"
     "8dc027beceea1ec40a"},
};

// std::copy does not check the target, so the input must be no longer than a Signature; a shorter
// one leaves zeros at the end.
Signature to_signature(const std::vector<std::uint8_t>& bytes) {
    Signature s{};
    std::copy(bytes.begin(), bytes.end(), s.begin());
    return s;
}

TEST(VerifySignedParts, AcceptsTheRfcVectorsWholeOrSplitAndRefusesAnyChange) {
    for (const RfcVector& v : kRfcVectors) {
        const auto key_bytes = hex_bytes(v.public_key);
        // A span of fixed extent must be given exactly 32 bytes, so the hex keys and seeds in the
        // table have to be 64 digits long.
        auto key = parse_public_key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
        ASSERT_THAT(key, HoldsValue());
        const auto message = hex_bytes(v.message);
        Signature signature = to_signature(hex_bytes(v.signature));

        const std::span<const std::uint8_t> whole[] = {message};
        EXPECT_THAT(verify_signed_parts(*key, whole, signature), HoldsValue()) << v.public_key;

        // Split at every point: the same message in two parts verifies the same.
        for (std::size_t cut = 0; cut <= message.size(); ++cut) {
            // The first and last cut leave one part empty, so empty parts must not affect the
            // result. The two-byte message is tried at cuts 0, 1 and 2, and the empty one once
            // with both parts empty.
            const std::span<const std::uint8_t> parts[] = {std::span(message).first(cut),
                                                           std::span(message).subspan(cut)};
            EXPECT_THAT(verify_signed_parts(*key, parts, signature), HoldsValue());
        }

        // Our signer derives the same key and signature from the seed.
        const auto seed = hex_bytes(v.seed);
        Ed25519Signer signer(std::span<const std::uint8_t, 32>(seed.data(), 32));
        EXPECT_EQ(signer.public_key(), key->peer_id());
        // Ed25519 signatures are deterministic, which is why the signature can be compared byte
        // for byte and not merely verified.
        EXPECT_EQ(signer.sign_parts(whole), signature);

        Signature flipped = signature;
        flipped[5] ^= 0x01;
        EXPECT_THAT(verify_signed_parts(*key, whole, flipped), HoldsError(ProtoError::bad_signature()));
        // Adding even a zero byte changes the message, so the old signature must fail, including
        // for the empty message.
        std::vector<std::uint8_t> longer = message;
        longer.push_back(0);
        const std::span<const std::uint8_t> changed[] = {longer};
        EXPECT_THAT(verify_signed_parts(*key, changed, signature), HoldsError(ProtoError::bad_signature()));
    }
}

// Both forged signatures start from a valid one for the empty message, and each changes one half:
// S in bytes 32 to 63, R in bytes 0 to 31.
TEST(VerifySignedParts, RefusesANonCanonicalSAndASmallOrderR) {
    const RfcVector& v = kRfcVectors[0];
    const auto key_bytes = hex_bytes(v.public_key);
    auto key = parse_public_key(std::span<const std::uint8_t, 32>(key_bytes.data(), 32));
    ASSERT_THAT(key, HoldsValue());
    const std::span<const std::uint8_t> none[] = {std::span<const std::uint8_t>()};
    Signature signature = to_signature(hex_bytes(v.signature));

    // S + L is the same scalar, but not the canonical encoding.
    const std::uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                    0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                    0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    Signature malleable = signature;
    unsigned carry = 0;
    // Adds two 32-byte little-endian numbers from the lowest byte up. A sum of 0x14c, for example,
    // stores 0x4c and carries 1. S is below L, so the total still fits in 32 bytes and the last
    // carry is 0.
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = malleable[32 + i] + order[i] + carry;
        malleable[32 + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
    EXPECT_THAT(verify_signed_parts(*key, none, malleable), HoldsError(ProtoError::bad_signature()));

    Signature small_r = signature;
    std::fill(small_r.begin(), small_r.begin() + 32, 0);
    small_r[0] = 1;  // R = identity
    EXPECT_THAT(verify_signed_parts(*key, none, small_r), HoldsError(ProtoError::bad_signature()));
}

// Signs one record for one recipient and nonce, then verifies it again with a single bit of either
// changed. Record, key and signature stay the same, so only the binding can cause the refusal.
TEST(ControlSigningParts, BindTheSignatureToRecipientAndNonce) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 7;
    Ed25519Signer streamer(seed);
    auto key = parse_public_key(streamer.public_key());
    ASSERT_THAT(key, HoldsValue());

    SignatureBinding binding;
    binding.recipient.bytes.fill(0x21);
    binding.nonce.fill(0x42);
    const auto envelope = write_envelope({2, 1, 0, {}});
    std::vector<std::uint8_t> record(envelope.begin(), envelope.end());
    for (const std::uint8_t byte : {9, 8, 7}) record.push_back(byte);

    const auto parts = control_signing_parts(binding, record);
    // The label is 19 characters and a closing zero byte. The zero is signed too, so signer and
    // verifier must both include it.
    EXPECT_EQ(parts[0].size(), 20u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts[0].data()), 19), "umwobixib/rssxbqy/5");
    EXPECT_EQ(parts[0][19], 0);
    const Signature signature = streamer.sign_parts(parts);
    EXPECT_THAT(verify_signed_parts(*key, control_signing_parts(binding, record), signature), HoldsValue());

    SignatureBinding other_nonce = binding;
    other_nonce.nonce[15] ^= 1;
    EXPECT_THAT(verify_signed_parts(*key, control_signing_parts(other_nonce, record), signature),
                HoldsError(ProtoError::bad_signature()));
    SignatureBinding other_recipient = binding;
    other_recipient.recipient.bytes[0] ^= 1;
    EXPECT_THAT(verify_signed_parts(*key, control_signing_parts(other_recipient, record), signature),
                HoldsError(ProtoError::bad_signature()));
}

}  // namespace
}  // namespace qm::proto
