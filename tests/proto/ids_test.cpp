/*
 * Pins down how a 32-byte public key is read from hex, judged as a curve point, hashed to a 60-bit
 * fingerprint and shown as a short id. Most tests feed fixed keys through from_hex, then compare
 * results with values known beforehand or recomputed here with libsodium. Refusals are matched by
 * exact error nearly everywhere, so the order of checks inside the parsers matters too. The last
 * tests cover failing writers and random sources and the version text.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>

#include "proto/ids.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsValue;

using ::qm::testing::HoldsError;
using ::qm::testing::value_of;

// Failure is recorded with EXPECT because gtest's ASSERT macros need a void function. The caller
// then gets an all-zero key and carries on, so later failures in the same test may just follow
// from this one.
PublicKeyBytes from_hex(std::string_view hex) {
    auto id = parse_peer_id_hex(hex);
    EXPECT_THAT(id, HoldsValue()) << hex;
    return id ? id->bytes : PublicKeyBytes{};
}

// RFC 8032 section 7.1, test 1.
constexpr std::string_view kRfcKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(PeerIdHex, RoundTripsAndRefusesAnythingButSixtyFourLowercaseDigits) {
    PublicKeyBytes key;
    // The factor 37 is odd, so all 32 bytes differ and a swapped pair would show. Byte 0 is 5,
    // which must be written as "05", and byte 7 wraps from 264 to 8.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 5);
    const std::string hex = key_to_hex(std::span(key));
    ASSERT_EQ(hex.size(), 64u);
    EXPECT_EQ(value_of(parse_peer_id_hex(hex)).bytes, key);

    std::string upper(kRfcKey);
    // Index 10 already holds 'b', so only the case changes, not the digit's value.
    upper[10] = 'B';
    struct Case {
        std::string text;
        ProtoError error;
    };
    // Wrong lengths report the length found. The altered texts keep 64 characters, so they get
    // past the length check and report the offending character instead.
    const Case cases[] = {
        {std::string(kRfcKey.substr(0, 63)), ProtoError::length_out_of_range(63, "peer id hex")},
        {std::string(kRfcKey) + "0", ProtoError::length_out_of_range(65, "peer id hex")},
        {upper, ProtoError::invalid_value("peer id hex", 'B')},
        {" " + std::string(kRfcKey.substr(1)), ProtoError::invalid_value("peer id hex", ' ')},
        {"", ProtoError::length_out_of_range(0, "peer id hex")},
    };
    for (const Case& c : cases) EXPECT_THAT(parse_peer_id_hex(c.text), HoldsError(c.error)) << c.text;
}

TEST(ParsePublicKey, AcceptsRealKeysAndRefusesSmallOrderAndNonCanonicalOnes) {
    const PublicKeyBytes rfc_key = from_hex(kRfcKey);
    EXPECT_THAT(parse_public_key(std::span(rfc_key)), HoldsValue());

    PublicKeyBytes p_itself{};  // y = 2^255 - 19, a non-canonical encoding of y = 0
    // The encoding is little-endian: 0xED is 256 - 19 in the lowest byte, and 0x7F on top leaves
    // bit 255, the sign of x, clear.
    p_itself.fill(0xFF);
    p_itself[0] = 0xED;
    p_itself[31] = 0x7F;
    PublicKeyBytes p_plus_one = p_itself;  // y = p + 1, a non-canonical encoding of the identity
    p_plus_one[0] = 0xEE;
    PublicKeyBytes all_ones{};  // y = 2^255 - 1, above the prime
    all_ones.fill(0xFF);
    all_ones[31] = 0x7F;
    PublicKeyBytes identity{};
    identity[0] = 1;
    const PublicKeyBytes refused[] = {
        PublicKeyBytes{},  // a point of order 4
        identity,
        // A point of order 8.
        from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),
        p_itself,
        p_plus_one,
        all_ones,
    };
    for (const auto& key : refused) {
        EXPECT_THAT(parse_public_key(std::span(key)), HoldsError(ProtoError::invalid_public_key()))
            << key_to_hex(std::span(key));
    }

    // 2 has no square root for x: not a curve point.
    PublicKeyBytes off_curve{};
    off_curve[0] = 2;
    EXPECT_THAT(parse_public_key(std::span(off_curve)), HoldsError());
}

TEST(ParsePublicKey, AcceptsAPointOutsideThePrimeOrderSubgroupThatIsNotOfSmallOrder) {
    // The base point plus a point of order 8: neither small order nor non-canonical.
    const PublicKeyBytes base = from_hex("5866666666666666666666666666666666666666666666666666666666666666");
    const PublicKeyBytes order8 = from_hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a");
    PublicKeyBytes mixed;
    // libsodium returns 0 for a successful addition here, but 0 for "not valid" in the next call.
    // That second check proves the sum really lies outside the prime-order subgroup, without which
    // the acceptance below would show nothing.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), base.data(), order8.data()), 0);
    ASSERT_EQ(crypto_core_ed25519_is_valid_point(mixed.data()), 0);
    EXPECT_THAT(parse_public_key(std::span(mixed)), HoldsValue());
}

TEST(KeyFingerprint, IsTheFirstSixtyBitsOfTheLabelledDigest) {
    const PublicKeyBytes key = from_hex(kRfcKey);
    const KeyFingerprint fp = key_fingerprint(std::span(key));
    EXPECT_LT(fp, 1ULL << 60);
    EXPECT_EQ(fp, key_fingerprint(std::span(key)));

    std::array<std::uint8_t, 56> message{};
    // The explicit length keeps the NUL, which a view built from the bare literal would drop: 23
    // characters plus the NUL make 24, and 32 key bytes fill the 56-byte message.
    const std::string_view label("quillmere/fingerprint/1\0", 24);
    std::copy(label.begin(), label.end(), message.begin());
    std::copy(key.begin(), key.end(), message.begin() + 24);
    std::array<std::uint8_t, 32> digest;
    crypto_hash_sha256(digest.data(), message.data(), message.size());
    std::uint64_t head = 0;
    // The first eight digest bytes are read big-endian, and the shift by 4 leaves the top 60 of
    // those 64 bits.
    for (int i = 0; i < 8; ++i) head = head << 8 | digest[i];
    EXPECT_EQ(fp, head >> 4);

    crypto_hash_sha256(digest.data(), key.data(), key.size());
    head = 0;
    for (int i = 0; i < 8; ++i) head = head << 8 | digest[i];
    EXPECT_NE(fp, head >> 4) << "the label and its NUL must be hashed";
}

TEST(ShortId, WritesTwelveCrockfordDigitsInThreeGroups) {
    struct Case {
        std::uint64_t value;
        const char* text;
    };
    // Each digit shows 5 bits, highest first. The last value starts 00010 01000 11010 00101, which
    // is 2, 8, 26 and 5, hence "28T5".
    const Case cases[] = {
        {0, "0000-0000-0000"},
        {1, "0000-0000-0001"},
        {(1ULL << 60) - 1, "ZZZZ-ZZZZ-ZZZZ"},
        {~0ULL, "ZZZZ-ZZZZ-ZZZZ"},  // bits above 59 are not shown
        {31ULL << 55, "Z000-0000-0000"},
        {0x123456789ABCDEFULL, "28T5-CY4T-QKFF"},
    };
    for (const Case& c : cases) EXPECT_EQ(short_id_text(c.value), c.text) << c.value;

    const PublicKeyBytes rfc_key = from_hex(kRfcKey);
    const std::string text = short_id_text(key_fingerprint(std::span(rfc_key)));
    ASSERT_EQ(text.size(), 14u);
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[9], '-');
}

TEST(ShortId, StopsAtTheFirstFailedWrite) {
    std::string written;
    int calls = 0;
    // Digits and hyphens arrive one piece at a time. The failing call appends nothing, and a count
    // still at 5 afterwards proves that no further write was tried.
    const bool ok = fmt_short_id(0, [&](std::string_view piece) {
        if (++calls == 5) return false;  // the "-" before the fifth digit
        written.append(piece);
        return true;
    });
    EXPECT_FALSE(ok);
    EXPECT_EQ(written, "0000");
    EXPECT_EQ(calls, 5);
}

class FailingRandom final : public RandomSource {
public:
    // Fills the whole buffer before reporting failure, so a caller must go by the return value and
    // not by whether the bytes look filled.
    bool fill(std::span<std::uint8_t> out) noexcept override {
        for (auto& b : out) b = 0xAB;  // partial output must not escape
        return false;
    }
};

TEST(RandomId16, ReportsAFailingSource) {
    FailingRandom failing;
    EXPECT_THAT(random_id16(failing), HoldsError(ProtoError::random_unavailable()));
    // Without an argument the default source is used; two ids in a row must differ.
    auto a = random_id16();
    auto b = random_id16();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->bytes, b->bytes);
}

TEST(AppVersion, ShowsThreeDottedNumbers) {
    EXPECT_EQ(version_text({0, 12, 345}), "0.12.345");
    EXPECT_EQ(version_text({65535, 0, 1}), "65535.0.1");
}

}  // namespace
}  // namespace qm::proto
