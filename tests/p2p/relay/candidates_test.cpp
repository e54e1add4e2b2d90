// The candidate message: what goes in comes out, it is never a QUIC packet or a STUN message, and malformed
// messages are refused.
#include <gtest/gtest.h>

#include "p2p/relay/candidates.hpp"
#include "p2p/relay/stun.hpp"

namespace qm::p2p::relay {
namespace {

using udp = asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Encodes address lists and decodes them again, then feeds the decoder a valid message damaged in
// one way at a time. The first test also covers the empty list and a list over the limit, which
// the encoder cuts to kMaxCandidates instead of failing.
TEST(Candidates, RoundTripAndStayApartFromQuicAndStun) {
    std::vector<udp::endpoint> addresses = {{asio::ip::make_address("192.0.2.1"), 4242},
                                            {asio::ip::make_address("2001:db8::9"), 1}};
    auto message = encode_candidates(addresses);
    EXPECT_EQ(decode_candidates(message), addresses);
    EXPECT_EQ(message[0] & 0x40, 0) << "QUIC packets have the fixed bit";
    EXPECT_FALSE(stun::looks_like_stun(message));
    EXPECT_EQ(decode_candidates(encode_candidates({})), std::vector<udp::endpoint>{});

    std::vector<udp::endpoint> many(kMaxCandidates + 3, udp::endpoint(asio::ip::make_address("10.0.0.1"), 9));
    EXPECT_EQ(decode_candidates(encode_candidates(many))->size(), kMaxCandidates);
}

TEST(Candidates, MalformedMessagesAreRefused) {
    // A zero byte, the four-byte label, the count at index 5, then one entry: family, four address
    // bytes and the port in network order, 0x1092 being 4242. The indices in the cases below rely
    // on this layout.
    const Bytes one_v4 = {0x00, 'Q', 'M', 'C', '1', 1, 4, 192, 0, 2, 1, 0x10, 0x92};
    // The undamaged message has to decode, or the refusals below would prove nothing.
    ASSERT_TRUE(decode_candidates(one_v4));
    auto with = [&](std::size_t at, std::uint8_t value) {
        auto out = one_v4;
        out[at] = value;
        return out;
    };
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"label only", Bytes(one_v4.begin(), one_v4.begin() + 5)},
        {"other first byte", with(0, 0x40)},
        {"other label", with(4, '2')},
        {"count past the limit", with(5, kMaxCandidates + 1)},
        {"more well-formed addresses than the limit", [&] {
             Bytes b = {0x00, 'Q', 'M', 'C', '1', kMaxCandidates + 1};
             // Appends kMaxCandidates + 1 complete entries, matching the count, so the limit is
             // the only ground for refusal.
             for (std::size_t i = 0; i <= kMaxCandidates; ++i) b.insert(b.end(), one_v4.begin() + 6, one_v4.end());
             return b;
         }()},
        {"count past the addresses", with(5, 2)},
        {"unknown family", with(6, 5)},
        {"zero port", [&] { auto b = with(11, 0); b[12] = 0; return b; }()},
        {"short address", Bytes(one_v4.begin(), one_v4.end() - 1)},
        {"bytes left over", [&] { auto b = one_v4; b.push_back(0); return b; }()},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(decode_candidates(bytes)) << name;
}

}  // namespace
}  // namespace qm::p2p::relay
