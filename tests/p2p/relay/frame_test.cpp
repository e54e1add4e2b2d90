// The relay frames: every type survives encoding and decoding, malformed frames are refused with the field
// named, and the stream reader cuts frames out of any split of the bytes without buffering past one frame.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "p2p/relay/frame.hpp"
#include "p2p/relay/frame_reader.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::relay {
namespace {

using proto::ErrorKind;
using proto::ProtoError;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::Field;

// Keys made from different fill values differ in every byte, so a mixed-up key shows in any
// comparison.
PeerId key_of(std::uint8_t fill) {
    PeerId id;
    id.bytes.fill(fill);
    return id;
}

// Encodes into an empty buffer. A refusal is recorded as a test failure but does not stop the
// caller, since a gtest ASSERT cannot be used in a function that returns a value.
std::vector<std::uint8_t> encoded(const Frame& frame) {
    std::vector<std::uint8_t> out;
    EXPECT_THAT(encode_frame(frame, out), HoldsValue());
    return out;
}

// Packet frames hold views, so they are compared by their bytes.
bool same_frame(const Frame& a, const Frame& b) {
    // Must come first: the std::get calls on b below throw if it holds another alternative than a.
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<SendPacket>(&a)) {
        auto& y = std::get<SendPacket>(b);
        return x->destination == y.destination && std::ranges::equal(x->packet, y.packet);
    }
    if (auto* x = std::get_if<RecvPacket>(&a)) {
        auto& y = std::get<RecvPacket>(b);
        return x->source == y.source && std::ranges::equal(x->packet, y.packet);
    }
    // The remaining frame types compare with their own operator==. The visitor is instantiated for
    // the packet types too, so the constexpr branch keeps that comparison from being compiled for
    // them; at run time they have already returned above.
    return std::visit(
        [&](const auto& x) {
            using F = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<F, SendPacket> || std::is_same_v<F, RecvPacket>) {
                return false;
            } else {
                return x == std::get<F>(b);
            }
        },
        a);
}

TEST(RelayFrame, EveryTypeRoundTrips) {
    // The packet frames below only view this buffer, so it has to outlive the frames vector. The
    // bytes count 0 to 255 and start over, so a dropped or shifted byte changes the content.
    std::vector<std::uint8_t> packet(kMaxRelayedPacket);
    std::iota(packet.begin(), packet.end(), std::uint8_t{0});
    ServerHello hello;
    std::iota(hello.challenge.begin(), hello.challenge.end(), std::uint8_t{7});
    ClientAuth auth{key_of(3), {}};
    auth.signature.fill(9);
    // The two packet frames sit at the ends of the permitted size, kMaxRelayedPacket bytes and one
    // byte. The ping nonce has eight different bytes, so an encoder and decoder that disagree on
    // byte order cannot pass.
    const std::vector<Frame> frames = {hello,
                                       auth,
                                       AuthAccepted{},
                                       AuthRefused{RefuseReason::ServerBusy},
                                       SendPacket{key_of(1), packet},
                                       RecvPacket{key_of(2), std::span(packet).first(1)},
                                       PeerUnknown{key_of(4)},
                                       Ping{0x0102030405060708},
                                       Pong{~0ULL}};
    for (const auto& frame : frames) {
        auto bytes = encoded(frame);
        auto decoded = decode_frame(bytes);
        // Has to be an ASSERT, because the next line dereferences the decoded frame.
        ASSERT_THAT(decoded, HoldsValue()) << "frame type index " << frame.index();
        EXPECT_TRUE(same_frame(*decoded, frame)) << "frame type index " << frame.index();
    }
}

TEST(RelayFrame, MalformedFramesAreRefusedWithTheFieldNamed) {
    auto ping = encoded(Ping{1});
    // The temporary packet lives until the end of this statement, long enough for its bytes to be
    // copied into the encoded frame.
    auto send = encoded(SendPacket{key_of(1), std::vector<std::uint8_t>(10, 0xAB)});
    auto hello = encoded(ServerHello{});
    auto refused = encoded(AuthRefused{RefuseReason::BadSignature});
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        ProtoError error;
    };
    // Takes the frame by value, so the same valid frame can serve several cases. Offset 0 is the
    // type, 1 and 2 the body length, and 3 the first body byte.
    auto with = [](std::vector<std::uint8_t> bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    auto cut = [](std::vector<std::uint8_t> bytes, std::size_t size) {
        bytes.resize(size);
        return bytes;
    };
    // Builds a frame whose header agrees with its actual size, so only the size itself can be
    // refused. The length goes high byte first: type 0x20 with a body of 9 gives 0x20, 0x00, 0x09
    // and nine zero bytes.
    auto sized = [](std::uint8_t type, std::size_t body) {
        std::vector<std::uint8_t> bytes = {type, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
        bytes.resize(3 + body);
        return bytes;
    };
    auto trailing = ping;
    trailing.push_back(0);
    // The count in a truncated error is the size of the field being read, not of the whole frame.
    // A ping cut to 5 bytes has its 3-byte header and 2 of 8 body bytes, so it reports 8; a header
    // of 2 bytes lacks half of its length field, so it reports 2. In packet frames the 32-byte key
    // comes first: a 32-byte body leaves a packet of 0 bytes, while a 20-byte body fails on the
    // key.
    const Case cases[] = {
        {"empty", {}, ProtoError::truncated(1)},
        {"header cut", {0x20, 0x00}, ProtoError::truncated(2)},
        {"unknown type", with(ping, 0, 0x7F), ProtoError::unknown_kind(0x7F)},
        {"body cut", cut(ping, 5), ProtoError::truncated(8)},
        {"bytes after the frame", trailing, ProtoError::trailing_bytes()},
        {"ping body too long", sized(0x20, 9), ProtoError::length_out_of_range(9, "relay frame body")},
        {"hello body too short", sized(0x01, 32), ProtoError::length_out_of_range(32, "relay frame body")},
        {"body over the limit", sized(0x10, kMaxFrameBody + 1),
         ProtoError::length_out_of_range(kMaxFrameBody + 1, "relay frame body")},
        {"packet frame with a key only", sized(0x10, 32), ProtoError::length_out_of_range(0, "relay packet")},
        {"packet frame without a whole key", sized(0x11, 20), ProtoError::truncated(32)},
        {"hello of another version", with(hello, 3, 2), ProtoError::unsupported_version(2)},
        {"unknown refuse reason", with(refused, 3, 9), ProtoError::invalid_value("relay refuse reason", 9)},
    };
    for (const auto& c : cases) EXPECT_THAT(decode_frame(c.bytes), HoldsError(c.error)) << c.name;
    // The counterpart to the 0x10 cases: a packet frame with a key and ten bytes decodes, so those
    // refusals come from their sizes and not from the type.
    EXPECT_THAT(decode_frame(send), HoldsValue());
}

TEST(RelayFrame, PacketsOutOfBoundsAreNotEncoded) {
    // The marker byte shows whether a refused encode touches the caller's buffer. Both calls share
    // it, and it must come through neither cleared nor extended.
    std::vector<std::uint8_t> out = {0xEE};
    std::vector<std::uint8_t> big(kMaxRelayedPacket + 1);
    EXPECT_THAT(encode_frame(SendPacket{key_of(1), big}, out),
                HoldsError(ProtoError::length_out_of_range(big.size(), "relay packet")));
    EXPECT_THAT(encode_frame(RecvPacket{key_of(1), {}}, out),
                HoldsError(ProtoError::length_out_of_range(0, "relay packet")));
    EXPECT_EQ(out, std::vector<std::uint8_t>{0xEE});
}

TEST(RelayFrameReader, CutsFramesOutOfAnySplit) {
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> packet(700, 0x42);
    // Each round adds a ping of 3 + 8 = 11 bytes and a packet frame of 3 + 32 + 700 = 735, so the
    // stream is 5 * 746 = 3730 bytes long.
    for (std::uint64_t i = 0; i < 5; ++i) {
        auto ping = encoded(Ping{i});
        auto send = encoded(SendPacket{key_of(static_cast<std::uint8_t>(i)), packet});
        stream.insert(stream.end(), ping.begin(), ping.end());
        stream.insert(stream.end(), send.begin(), send.end());
    }
    // Single bytes split every header and body, while 733 is two short of a packet frame, so the
    // cuts drift across frame boundaries. The last step offers the whole stream at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{2}, std::size_t{733}, stream.size()}) {
        FrameReader reader;
        std::vector<Frame> frames;
        std::size_t fed = 0;
        while (fed < stream.size()) {
            // push may take less than it is offered, so only the count it returns is advanced and
            // the rest is offered again. The loop ends only if push takes something each time the
            // complete frames have been drained.
            fed += reader.push(std::span(stream).subspan(fed, std::min(step, stream.size() - fed)));
            for (;;) {
                auto frame = reader.next();
                ASSERT_THAT(frame, HoldsValue()) << "step " << step;
                // An empty optional means that more bytes are needed, which is distinct from the
                // error checked above.
                if (!*frame) break;
                // The packet is compared at once because the frame only views its bytes, which
                // need not stay in place once the reader moves on. After the loop only the nonce
                // and the key are read from the stored frames.
                if (auto* p = std::get_if<SendPacket>(&**frame)) {
                    EXPECT_TRUE(std::ranges::equal(p->packet, packet));
                }
                frames.push_back(**frame);
            }
        }
        ASSERT_EQ(frames.size(), 10u) << "step " << step;
        EXPECT_EQ(std::get<Ping>(frames[8]).nonce, 4u);
        EXPECT_EQ(std::get<SendPacket>(frames[9]).destination, key_of(4));
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(RelayFrameReader, RefusesAnOversizedHeaderBeforeItsBody) {
    // One byte over the limit as well as the most a header can claim.
    for (std::size_t body : {kMaxFrameBody + 1, std::size_t{0xFFFF}}) {
        FrameReader reader;
        const std::uint8_t header[] = {0x10, static_cast<std::uint8_t>(body >> 8), static_cast<std::uint8_t>(body)};
        // Only the header is pushed, so the error from next() can rest on nothing but the claimed
        // length.
        ASSERT_EQ(reader.push(header), 3u);
        EXPECT_THAT(reader.next(), HoldsError(ProtoError::length_out_of_range(body, "relay frame body"))) << body;
        // Failed for good: nothing more is taken.
        EXPECT_EQ(reader.room(), 0u);
        const std::uint8_t more[] = {1, 2, 3};
        EXPECT_EQ(reader.push(more), 0u);
        EXPECT_THAT(reader.next(), HoldsError(Field(&ProtoError::kind, ErrorKind::LengthOutOfRange))) << body;
    }
}

TEST(RelayFrameReader, NeverHoldsMoreThanOneFrame) {
    FrameReader reader;
    std::vector<std::uint8_t> flood(100'000, 0x20);  // a stream of headers that all claim the same type
    std::size_t taken = reader.push(flood);
    // Read as a header, the flood claims a body of 0x2020 = 8224 bytes, yet the count expected is
    // the full limit: push is bounded by room, not by the claim. As next() is not called in
    // between, no room is freed and the second push takes nothing.
    EXPECT_EQ(taken, kFrameHeaderSize + kMaxFrameBody);
    EXPECT_EQ(reader.push(flood), 0u);
}

}  // namespace
}  // namespace qm::p2p::relay
