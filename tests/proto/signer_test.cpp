// Our Ed25519 signer hashes a message's parts where they lie; it must sign exactly what libsodium's one-shot
// signature over the joined parts signs, for the published vectors and for messages cut anywhere.
#include <gtest/gtest.h>

#include <sodium.h>

#include <string>
#include <vector>

#include "proto/signer.hpp"

namespace qm::proto {
namespace {

std::vector<std::uint8_t> from_hex(std::string_view hex) {
    if (hex.empty()) return {};
    std::vector<std::uint8_t> out(hex.size() / 2);
    std::size_t written = 0;
    EXPECT_EQ(sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &written, nullptr), 0);
    out.resize(written);
    return out;
}

Ed25519Signer signer_of(std::span<const std::uint8_t> seed) {
    return Ed25519Signer(std::span<const std::uint8_t, 32>(seed.first<32>()));
}

TEST(Ed25519Signer, SignsThePublishedVectors) {
    const struct {
        const char* seed;
        const char* public_key;
        const char* message;
        const char* signature;
    } rows[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    };
    for (const auto& r : rows) {
        const auto signer = signer_of(from_hex(r.seed));
        const auto public_key = from_hex(r.public_key);
        EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), signer.public_key().bytes.begin())) << r.seed;
        const auto message = from_hex(r.message);
        const std::span<const std::uint8_t> parts[] = {message};
        const auto signature = signer.sign_parts(parts);
        const auto expected = from_hex(r.signature);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signature.begin())) << r.seed;
    }
}

// A frame is signed as label, header and payload: three parts, any of which may be short or empty.
TEST(Ed25519Signer, PartsCutAnywhereSignAsTheJoinedMessage) {
    std::vector<std::uint8_t> seed(32);
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(7 * i + 1);
    const auto signer = signer_of(seed);
    std::uint8_t secret[crypto_sign_SECRETKEYBYTES];
    std::uint8_t public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_seed_keypair(public_key, secret, seed.data());

    std::vector<std::uint8_t> message(2'097'152 + 46);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
    const struct {
        std::size_t length;
        std::vector<std::size_t> cuts;
    } rows[] = {
        {0, {}},
        {0, {0, 0}},
        {1, {0}},
        {46, {18, 46}},
        {46 + 1000, {18, 46}},
        {46 + 20'000, {17, 18, 45, 46, 127, 128}},
        {message.size(), {18, 46}},
    };
    for (const auto& r : rows) {
        const std::span<const std::uint8_t> whole(message.data(), r.length);
        std::vector<std::span<const std::uint8_t>> parts;
        std::size_t from = 0;
        for (const std::size_t cut : r.cuts) {
            parts.push_back(whole.subspan(from, cut - from));
            from = cut;
        }
        parts.push_back(whole.subspan(from));
        std::uint8_t expected[crypto_sign_BYTES];
        crypto_sign_detached(expected, nullptr, whole.data(), whole.size(), secret);
        const auto signature = signer.sign_parts(parts);
        EXPECT_TRUE(std::equal(signature.begin(), signature.end(), expected)) << r.length << " bytes";
        EXPECT_EQ(crypto_sign_verify_detached(signature.data(), whole.data(), whole.size(), public_key), 0);
    }
    sodium_memzero(secret, sizeof secret);
}

}  // namespace
}  // namespace qm::proto
