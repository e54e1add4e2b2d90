/*
 * Tests the control messages a streamer signs and sends to a viewer, in both directions and at
 * their limits. Bodies built by hand go through decode_control_message(), which checks framing and
 * ranges; whole messages go through encode_signed_control_message(), are split into envelope, body
 * and signature, verified and decoded again. validate_control_message() then ties a decoded
 * message to the streamer, stream and viewer of one connection. Many cases break more than one
 * rule at once, so they also fix which error is reported first.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "proto/control_message.hpp"
#include "proto/msgs_fixtures.hpp"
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

// The stream that the tokens name by default and that the encoding tests sign for; a token on a
// different stream must be refused.
const StreamId8 kStream{{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}};

using testbytes::Bytes;

// The signer of these tests; counts its calls so that tests can see it was never reached.
class CountingSigner final : public Signer {
  public:
    explicit CountingSigner(std::uint8_t n) : inner_(signer_from(n)) {}
    const PeerId& public_key() const noexcept override { return inner_.public_key(); }
    // Counts first and then really signs, so the round-trip test can verify the signatures.
    Signature sign_parts(std::span<const std::span<const std::uint8_t>> parts) const override {
        ++calls;
        return inner_.sign_parts(parts);
    }
    // Mutable because sign_parts() is const.
    mutable int calls = 0;

  private:
    Ed25519Signer inner_;
};

// Builds an Admit body in wire order: 32 key bytes, codec, two single bytes, width, height, fps,
// audio and caps, 43 bytes in all. Nothing is range-checked here, so a test can put a bad value in
// any field. Note that codec and audio come last in the parameters but not on the wire.
Bytes admit_body(std::uint16_t width, std::uint16_t height, std::uint8_t fps, std::uint16_t caps,
                 std::uint8_t codec = 1, std::uint8_t audio = 1) {
    Bytes b;
    b.raw(key_of(9).bytes).u8(codec).u8(0x64).u8(0x28).u16(width).u16(height).u8(fps).u8(audio).u16(caps);
    return b;
}

struct DecodeCase {
    const char* what;
    std::uint8_t kind;
    std::vector<std::uint8_t> body;
    // Empty means the body must decode, and to a message of the same kind.
    std::optional<ProtoError> error;
};

// A failed ASSERT returns from this helper and skips the remaining cases; the trace names the case
// that stopped it.
void run_decode_cases(std::span<const DecodeCase> cases) {
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = decode_control_message(c.kind, c.body);
        if (c.error) {
            EXPECT_THAT(result, HoldsError(*c.error));
        } else {
            ASSERT_THAT(result, HoldsValue());
            EXPECT_EQ(result->kind(), c.kind);
        }
    }
}

// Codec, audio and caps are judged as they are read, and size and fps only afterwards. So a body
// with width 1, fps 0 and caps 2 reports the caps, although they come last on the wire. Width and
// height must be even, and fps runs from 1 to 240. In caps, bit 2 needs bit 1: 3 passes and 2
// fails. 6 has the unknown bit 4 as well, and that is reported first.
TEST(DecodeAdmit, ChecksFieldsInWireOrderAndTheFrameSizeLast) {
    auto longer = admit_body(640, 480, 60, 1);
    longer.u8(0);
    // One byte short, so the two-byte caps field finds a single byte left. The error names the
    // size of the field that could not be read, 2, not the number of missing bytes; an empty body
    // gives 32 for the key.
    std::vector<std::uint8_t> shorter = admit_body(640, 480, 60, 1).v;
    shorter.pop_back();
    const DecodeCase cases[] = {
        {"largest width, smallest height, top fps", 1, admit_body(4096, 16, 240, 3).v, std::nullopt},
        {"caps 0", 1, admit_body(640, 480, 1, 0).v, std::nullopt},
        {"caps 1", 1, admit_body(640, 480, 1, 1).v, std::nullopt},
        {"width 4098", 1, admit_body(4098, 480, 60, 1).v, ProtoError::invalid_value("Admit width/height")},
        {"width 14", 1, admit_body(14, 480, 60, 1).v, ProtoError::invalid_value("Admit width/height")},
        {"odd height", 1, admit_body(640, 481, 60, 1).v, ProtoError::invalid_value("Admit width/height")},
        {"fps 0", 1, admit_body(640, 480, 0, 1).v, ProtoError::invalid_value("Admit fps", 0)},
        {"fps 241", 1, admit_body(640, 480, 241, 1).v, ProtoError::invalid_value("Admit fps", 241)},
        {"caps 2", 1, admit_body(640, 480, 60, 2).v,
         ProtoError::invalid_value("caps RELAY without FEC_RX", 2)},
        {"caps 4", 1, admit_body(640, 480, 60, 4).v, ProtoError::invalid_value("caps unknown bits", 4)},
        {"caps 6: unknown bits first", 1, admit_body(640, 480, 60, 6).v,
         ProtoError::invalid_value("caps unknown bits", 6)},
        {"codec 0 before everything else wrong", 1, admit_body(1, 1, 0, 9, 0, 7).v,
         ProtoError::unknown_codec(0)},
        {"codec 4", 1, admit_body(640, 480, 60, 1, 4).v, ProtoError::unknown_codec(4)},
        {"audio 2 before a bad width", 1, admit_body(1, 480, 60, 1, 3, 2).v,
         ProtoError::invalid_value("Admit audio", 2)},
        {"bad caps reported before a bad width", 1, admit_body(1, 480, 0, 2).v,
         ProtoError::invalid_value("caps RELAY without FEC_RX", 2)},
        {"44 bytes", 1, longer.v, ProtoError::trailing_bytes()},
        {"42 bytes", 1, shorter, ProtoError::truncated(2)},
        {"empty", 1, {}, ProtoError::truncated(32)},
    };
    run_decode_cases(cases);
}

// Kinds differ in how they treat a value out of range. Denied maps 0 and 9 to reason 1 and still
// decodes, while StreamEnded refuses 3 and ControlFlag4 refuses anything like 2 that is not a
// boolean.
TEST(DecodeControlMessage, ShortMessagesKeepTheirRanges) {
    auto decode_byte = [](std::uint8_t kind, std::uint8_t b) {
        return decode_control_message(kind, std::vector<std::uint8_t>{b});
    };
    EXPECT_EQ(value_of(decode_byte(3, 0)).get<Denied>()->reason, 1);
    EXPECT_EQ(value_of(decode_byte(3, 9)).get<Denied>()->reason, 1);
    EXPECT_EQ(value_of(decode_byte(3, 4)).get<Denied>()->reason, 4);
    EXPECT_EQ(value_of(decode_byte(3, 5)).get<Denied>()->reason, 5);
    EXPECT_EQ(value_of(decode_byte(5, 2)).get<StreamEnded>()->reason, 2);
    EXPECT_TRUE(value_of(decode_byte(4, 1)).get<ControlFlag4>()->flag);

    // A value of 0 is not refused here but read as 3, while 2 is kept as it is.
    Bytes notice;
    notice.raw(key_of(3).bytes).u8(0);
    EXPECT_EQ(value_of(decode_control_message(9, notice.v)).get<ChildNotice9>()->value, 3);
    notice.v.back() = 2;
    EXPECT_EQ(value_of(decode_control_message(9, notice.v)).get<ChildNotice9>()->value, 2);

    // One byte and then three 16-bit numbers, 7 bytes in all. 300 does not fit in a byte, so a
    // reader that took narrower fields would fail here.
    Bytes update;
    update.u8(2).u16(1).u16(4).u16(300);
    EXPECT_EQ(*value_of(decode_control_message(6, update.v)).get<UpdateRequired>(),
              (UpdateRequired{2, {1, 4, 300}}));

    // The value is judged before the end of the body: a StreamEnded of 3 with an extra byte
    // reports the 3, not the extra byte. Kind 65 is a valid kind for the viewer's side but not for
    // this decoder.
    const DecodeCase cases[] = {
        {"StreamEnded reason 3", 5, {3}, ProtoError::invalid_value("StreamEnded reason", 3)},
        {"ControlFlag4 of 2", 4, {2}, ProtoError::invalid_value("boolean", 2)},
        {"Denied with a second byte", 3, {2, 0}, ProtoError::trailing_bytes()},
        {"StreamEnded 3, one byte more", 5, {3, 0}, ProtoError::invalid_value("StreamEnded reason", 3)},
        {"ControlFlag4 2, one byte more", 4, {2, 0}, ProtoError::invalid_value("boolean", 2)},
        {"Denied empty", 3, {}, ProtoError::truncated(1)},
        {"ControlNotice2 with a byte", 2, {0}, ProtoError::trailing_bytes()},
        {"ControlNotice2", 2, {}, std::nullopt},
        {"UpdateRequired short", 6, {1, 0, 1, 0, 2, 0}, ProtoError::truncated(2)},
        {"kind 0", 0, {}, ProtoError::unexpected_kind(0)},
        {"kind 10", 10, {}, ProtoError::unexpected_kind(10)},
        {"a viewer kind", 65, {}, ProtoError::unexpected_kind(65)},
    };
    run_decode_cases(cases);
}

// The parent is fixed at key_of(50). A caller that passes the same key as the child gets a token
// whose keys are not distinct, which the refusal cases make use of.
ParentToken token_for(const PeerId& streamer, const PeerId& child, const StreamId8& stream = kStream) {
    ParentToken token;
    token.set_streamer_id(streamer);
    token.set_stream_id(stream);
    token.set_parent_id(key_of(50));
    token.set_child_id(child);
    token.set_expires_us(123'456);
    return token;
}

// Tag 4, four address bytes and the port: 7 bytes on the wire.
Bytes addr_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    Bytes out;
    out.u8(4).u8(a).u8(b).u8(c).u8(d).u16(port);
    return out;
}

// Builds an AssignParent body: token, name, relay URL, address count and addresses. A given count
// replaces the real one, so a test can announce an address and then append broken bytes, or none
// at all.
Bytes assign_body(std::string_view name, std::string_view url, std::initializer_list<Bytes> addrs,
                  std::optional<std::size_t> count = std::nullopt) {
    Bytes b;
    b.raw(token_for(key_of(1), key_of(2)).bytes()).text(name).text(url).u8(count.value_or(addrs.size()));
    for (const Bytes& a : addrs) b.raw(a.v);
    return b;
}

// The optional parts are the name, the relay URL and the single addresses; a bad one is dropped
// and the message still decodes. Lengths, counts and tags hold the framing together, so an error
// there refuses the whole message.
TEST(DecodeAssignParent, DropsBadOptionalPartsButRefusesBrokenFraming) {
    const auto one = addr_v4(11, 0, 0, 1, 5000);
    const auto loopback = addr_v4(127, 0, 0, 1, 5000);
    {
        auto decoded =
            decode_control_message(7, assign_body("Parent", "https://relay.example.org/", {one, one}).v);
        ASSERT_THAT(decoded, HoldsValue());
        const AssignParent* message = decoded->assign_parent();
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->token, token_for(key_of(1), key_of(2)));
        EXPECT_EQ(message->name, "Parent");
        EXPECT_EQ(message->relay_url, "https://relay.example.org/");
        ASSERT_EQ(message->addrs.size(), 1u);  // two equal addresses keep one
        EXPECT_EQ(message->addrs[0].port, 5000);
    }
    {
        // A relay URL with a path, a name that is not UTF-8 and a loopback address cost only themselves.
        auto decoded = decode_control_message(
            7, assign_body("\xFF\xFE", "https://relay.example.org/x", {loopback, one}).v);
        // The name and the URL come back empty, not as the text that was sent, and of the two
        // addresses only the one that is not loopback remains.
        ASSERT_THAT(decoded, HoldsValue());
        EXPECT_EQ(decoded->assign_parent()->name, std::nullopt);
        EXPECT_EQ(decoded->assign_parent()->relay_url, std::nullopt);
        EXPECT_EQ(decoded->assign_parent()->addrs.size(), 1u);
    }
    {
        // A name is cleaned: the invisible characters go.
        auto decoded = decode_control_message(7, assign_body("A\xE2\x80\x8B"
                                                             "B",
                                                             "", {})
                                                     .v);
        // The literal above is split before the B because \x8BB would be read as one hex escape.
        // The bytes \xE2\x80\x8B are a zero-width space.
        ASSERT_THAT(decoded, HoldsValue());
        EXPECT_EQ(decoded->assign_parent()->name, "AB");
    }
    // The count says 1 but no address is written, so the next line supplies one with the unknown
    // tag 5.
    Bytes bad_tag = assign_body("", "", {}, 1);
    bad_tag.u8(5).u8(1).u8(2).u8(3).u8(4).u16(9);
    auto trailing = assign_body("", "", {one});
    trailing.u8(0);
    // The count is checked before equal addresses are merged: three copies of one address are
    // refused with 3, although only one would be kept. The cut-short address has its tag and one
    // byte, and the error asks for the 4 bytes of an IPv4 address.
    const DecodeCase cases[] = {
        {"three addresses", 7, assign_body("", "", {one, one, one}).v,
         ProtoError::length_out_of_range(3, "AssignParent addrs")},
        {"name of 65", 7, assign_body(std::string(65, 'a'), "", {}).v,
         ProtoError::length_out_of_range(65, "AssignParent name")},
        {"relay URL of 129", 7, assign_body("", std::string(129, 'a'), {}).v,
         ProtoError::length_out_of_range(129, "AssignParent relay_url")},
        {"address tag 5", 7, bad_tag.v, ProtoError::invalid_value("address tag", 5)},
        {"a byte after the addresses", 7, trailing.v, ProtoError::trailing_bytes()},
        {"short token", 7, std::vector<std::uint8_t>(175, 1), ProtoError::truncated(176)},
        {"address cut short", 7, assign_body("", "", {}, 1).u8(4).u8(1).v, ProtoError::truncated(4)},
    };
    run_decode_cases(cases);
}

// Unlike in AssignParent, a name that is not UTF-8 refuses the whole message here. A name that is
// valid but empty is read as absent.
TEST(DecodeExpectChild, RefusesNamesThatAreNotUtf8AndCleansTheRest) {
    auto body = [](std::uint64_t expires, std::string_view name) {
        Bytes b;
        b.raw(key_of(4).bytes).u64(expires).text(name);
        return b.v;
    };
    // The largest expiry is still accepted; one more is refused below.
    auto decoded = decode_control_message(8, body(kMaxWireTimeUs, "Kid\t"));
    ASSERT_THAT(decoded, HoldsValue());
    EXPECT_EQ(decoded->get<ExpectChild>()->name, "Kid");
    EXPECT_EQ(decoded->get<ExpectChild>()->expires_us, kMaxWireTimeUs);
    EXPECT_EQ(value_of(decode_control_message(8, body(1, ""))).get<ExpectChild>()->name, std::nullopt);
    // In "a\xC3" one good byte comes before a lead byte with nothing after it, and the error
    // carries that 1.
    const DecodeCase cases[] = {
        {"name not UTF-8", 8, body(1, "a\xC3"), ProtoError::invalid_utf8("ExpectChild name", 1)},
        {"expiry 2^53 + 1", 8, body(kMaxWireTimeUs + 1, "x"),
         ProtoError::invalid_value("ExpectChild expires_us")},
        {"name of 65", 8, body(1, std::string(65, 'n')),
         ProtoError::length_out_of_range(65, "ExpectChild name")},
    };
    run_decode_cases(cases);
}

// The nonce counts up from 0xA0, so two calls for one recipient give equal bindings and a
// signature can be checked against a binding built again.
SignatureBinding binding_for(const PeerId& recipient) {
    SignatureBinding binding;
    binding.recipient = recipient;
    for (std::size_t i = 0; i < binding.nonce.size(); ++i)
        binding.nonce[i] = static_cast<std::uint8_t>(0xA0 + i);
    return binding;
}

// Returns one valid message for each kind from 1 to 9, in that order. The recipient is used both
// for the Admit and as the child of the token, since the encoder refuses either one if it names
// somebody else.
std::vector<ControlMessage> one_of_each(const PeerId& streamer, const PeerId& recipient) {
    std::vector<ControlMessage> out;
    out.push_back({Admit{recipient, VideoCodec::Av1, 1, 2, 1920, 1080, 60, true, 3}});
    out.push_back({ControlNotice2{}});
    out.push_back({Denied{4}});
    out.push_back({ControlFlag4{true}});
    out.push_back({StreamEnded{2}});
    out.push_back({UpdateRequired{2, {1, 12, 345}}});
    SocketAddr v6;
    v6.ip.family = IpFamily::V6;
    v6.ip.bytes = {0x2a, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    v6.port = 4433;
    SocketAddr v4;
    v4.ip = IpAddress::v4(11, 1, 2, 3);
    v4.port = 9;
    // The name holds a two-byte UTF-8 character and the URL an explicit port; both must survive
    // the round trip unchanged.
    out.push_back(make_assign_parent(
        {token_for(streamer, recipient), "Parent \xC3\xA9", "https://relay.example.org:443/", {v6, v4}}));
    out.push_back({ExpectChild{key_of(30), kMaxWireTimeUs, "Child"}});
    out.push_back({ChildNotice9{key_of(31), 1}});
    return out;
}

bool same_message(const ControlMessage& a, const ControlMessage& b) {
    if (a.kind() != b.kind()) return false;
    // Compares what the pointers lead to. The kinds are already known to be equal, so if a has an
    // AssignParent, b has one too.
    if (a.assign_parent()) return *a.assign_parent() == *b.assign_parent();
    return a.body == b.body;
}

// Each message is encoded, then the record is taken apart the way a receiver would do it:
// envelope, signature, body, and last the check against the connection.
TEST(EncodeSignedControlMessage, RoundTripsEveryKindWithinItsRecordBounds) {
    const CountingSigner streamer(1);
    const PeerId viewer = key_of(2);
    const auto binding = binding_for(viewer);
    const auto streamer_key = value_of(parse_public_key(streamer.public_key()));
    std::uint32_t seq = 0;
    auto originals = one_of_each(streamer.public_key(), viewer);
    // The encoder takes its message by move, so a second, equal set is built; originals stays
    // untouched for the comparisons.
    auto copies = one_of_each(streamer.public_key(), viewer);
    for (std::size_t i = 0; i < originals.size(); ++i) {
        const ControlMessage& original = originals[i];
        ControlMessage& copy = copies[i];
        SCOPED_TRACE(int(original.kind()));
        auto signed_control =
            encode_signed_control_message(2, ++seq, kStream, std::move(copy), binding, streamer);
        ASSERT_THAT(signed_control, HoldsValue());
        const auto& record = *signed_control->record;
        EXPECT_EQ(signed_control->envelope, (Envelope{2, original.kind(), seq, kStream}));
        // Checks the real size against the bounds for the kind, so the table and the encoder can't
        // drift apart unnoticed.
        EXPECT_THAT(check_control_record_length(original.kind(), record.size()), HoldsValue())
            << record.size();

        auto envelope = parse_envelope(record);
        ASSERT_THAT(envelope, HoldsValue());
        EXPECT_EQ(*envelope, signed_control->envelope);
        // The signature is the tail of the record and covers everything before it, envelope
        // included, together with the binding, which is not part of the record itself.
        const auto before_signature = std::span(record).first(record.size() - kSignatureSize);
        EXPECT_TRUE(verify_signed_parts(streamer_key, control_signing_parts(binding, before_signature),
                                        std::span(record).last<kSignatureSize>())
                        .has_value());
        // The decoder gets the body alone, so the envelope is cut off in front; left in, it would
        // be read as the first fields.
        auto decoded = decode_control_message(envelope->kind, before_signature.subspan(kEnvelopeSize));
        ASSERT_THAT(decoded, HoldsValue());
        EXPECT_TRUE(same_message(*decoded, original));
        // The encoder also hands the message back, and it must equal the one passed in.
        EXPECT_TRUE(same_message(signed_control->message, original));
        EXPECT_THAT(validate_control_message(*decoded, streamer.public_key(), kStream, viewer), HoldsValue());
    }
    // One signature for each of the nine messages.
    EXPECT_EQ(streamer.calls, 9);
}

// A refused message must cost no signature and must stay usable, so the caller can go on with it.
// Each row breaks a rule, and the signer's counter is read after the whole table.
TEST(EncodeSignedControlMessage, RefusesBeforeSigningAndLeavesTheMessageWithTheCaller) {
    const CountingSigner streamer(1);
    const PeerId viewer = key_of(2);
    const auto binding = binding_for(viewer);
    SocketAddr a;
    a.ip = IpAddress::v4(11, 0, 0, 1);
    a.port = 1;
    struct Case {
        const char* what;
        ControlMessage message;
        ProtoError error;
        // Most rows keep version 2 and seq 5; the last ones override them to test the version
        // rule.
        std::uint8_t version = 2;
        std::uint32_t seq = 5;
    };
    // The table is not const because each message is moved from. In the row "token keys not
    // distinct" the child equals the parent set by token_for() and also differs from the viewer,
    // so the row fixes that distinct keys are checked before the token binding. Of the version
    // rows, an Admit is refused at version 1 even with seq 0, and a Denied is refused there once
    // seq is 1.
    Case cases[] = {
        {"Admit fps",
         {Admit{viewer, VideoCodec::H264, 0, 0, 640, 480, 0, false, 0}},
         ProtoError::invalid_value("Admit fps", 0)},
        {"Admit for another viewer",
         {Admit{key_of(3), VideoCodec::H264, 0, 0, 640, 480, 30, false, 0}},
         ProtoError::recipient_mismatch()},
        {"Admit caps",
         {Admit{viewer, VideoCodec::H264, 0, 0, 640, 480, 30, false, 2}},
         ProtoError::invalid_value("caps RELAY without FEC_RX", 2)},
        {"Admit codec",
         {Admit{viewer, static_cast<VideoCodec>(0), 0, 0, 640, 480, 30, false, 0}},
         ProtoError::unknown_codec(0)},
        {"three addresses", make_assign_parent({token_for(streamer.public_key(), viewer), {}, {}, {a, a, a}}),
         ProtoError::length_out_of_range(3, "AssignParent addrs")},
        {"relay URL of 129",
         make_assign_parent({token_for(streamer.public_key(), viewer), {}, std::string(129, 'u'), {}}),
         ProtoError::length_out_of_range(129, "AssignParent relay_url")},
        {"token for another child",
         make_assign_parent({token_for(streamer.public_key(), key_of(3)), {}, {}, {}}),
         ProtoError::invalid_value("AssignParent token binding")},
        {"token on another stream",
         make_assign_parent({token_for(streamer.public_key(), viewer, StreamId8{{1}}), {}, {}, {}}),
         ProtoError::invalid_value("AssignParent token binding")},
        {"token of another streamer", make_assign_parent({token_for(key_of(7), viewer), {}, {}, {}}),
         ProtoError::invalid_value("AssignParent token binding")},
        {"token keys not distinct",
         make_assign_parent({token_for(streamer.public_key(), key_of(50)), {}, {}, {}}),
         ProtoError::invalid_value("token keys not distinct")},
        {"child is the recipient",
         {ExpectChild{viewer, 1, {}}},
         ProtoError::invalid_value("ExpectChild child_id")},
        {"child is the streamer",
         {ExpectChild{streamer.public_key(), 1, {}}},
         ProtoError::invalid_value("ExpectChild child_id")},
        {"child key invalid",
         {ExpectChild{invalid_key(), 1, {}}},
         ProtoError::invalid_value("ExpectChild child_id")},
        {"child expiry",
         {ExpectChild{key_of(4), kMaxWireTimeUs + 1, {}}},
         ProtoError::invalid_value("ExpectChild expires_us")},
        {"StreamEnded reason", {StreamEnded{3}}, ProtoError::invalid_value("StreamEnded reason", 3)},
        {"version 1 for an Admit",
         {Admit{viewer, VideoCodec::H264, 0, 0, 640, 480, 30, false, 0}},
         ProtoError::unsupported_version(1),
         1,
         0},
        {"version 1 after seq 0", {Denied{2}}, ProtoError::unsupported_version(1), 1, 1},
        {"version 3", {Denied{2}}, ProtoError::unsupported_version(3), 3, 0},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Read before the move, to compare with what is left afterwards.
        const std::uint8_t kind = c.message.kind();
        auto result =
            encode_signed_control_message(c.version, c.seq, kStream, std::move(c.message), binding, streamer);
        EXPECT_THAT(result, HoldsError(c.error));
        EXPECT_EQ(c.message.kind(), kind);
        if (kind == 7) {
            // The kind alone would not show that the content behind the pointer had been taken.
            EXPECT_NE(c.message.assign_parent(), nullptr);
        }
    }
    EXPECT_EQ(streamer.calls, 0);

    // The one version-1 reply: a Denied or an UpdateRequired at seq 0.
    auto reply =
        encode_signed_control_message(1, 0, kStream, {UpdateRequired{2, {2, 0, 0}}}, binding, streamer);
    ASSERT_THAT(reply, HoldsValue());
    // The version is the first byte of the record.
    EXPECT_EQ((*reply->record)[0], 1);
    EXPECT_THAT(encode_signed_control_message(1, 0, kStream, {Denied{1}}, binding, streamer), HoldsValue());
}

// On the sending side an address that fails its check is left out without an error, as long as the
// count is within its limit.
TEST(EncodeSignedControlMessage, WritesOnlyAddressesThatPassAndCleansNames) {
    const CountingSigner streamer(1);
    const PeerId viewer = key_of(2);
    SocketAddr good;
    good.ip = IpAddress::v4(11, 0, 0, 1);
    good.port = 7;
    // Equal to the good address except for port 0, so the port alone is what gets it dropped.
    SocketAddr zero_port = good;
    zero_port.port = 0;
    auto encoded = encode_signed_control_message(
        2, 1, kStream,
        make_assign_parent({token_for(streamer.public_key(), viewer), "\xE3\x85\xA4", {}, {zero_port, good}}),
        binding_for(viewer), streamer);
    ASSERT_THAT(encoded, HoldsValue());
    const auto& record = *encoded->record;
    // Skips the 14 bytes of envelope and leaves out the 64 bytes of signature, which leaves the
    // body.
    auto decoded = decode_control_message(7, std::span(record).subspan(14, record.size() - 14 - 64));
    ASSERT_THAT(decoded, HoldsValue());
    EXPECT_EQ(decoded->assign_parent()->name, std::nullopt);  // a name of fillers only is written as absent
    ASSERT_EQ(decoded->assign_parent()->addrs.size(), 1u);
    EXPECT_EQ(decoded->assign_parent()->addrs[0], good);
}

// Starts from a token that fits and then changes one side at a time: the viewer, the stream, the
// streamer. Each change alone must break the binding, so none of the three comparisons can be
// dropped unnoticed.
TEST(ValidateControlMessage, BindsTokensChildrenAndAdmitsToThisConnection) {
    const PeerId streamer = key_of(1), viewer = key_of(2);
    const auto assign = make_assign_parent({token_for(streamer, viewer), {}, {}, {}});
    EXPECT_THAT(validate_control_message(assign, streamer, kStream, viewer), HoldsValue());
    const ProtoError binding = ProtoError::invalid_value("AssignParent token binding");
    EXPECT_THAT(validate_control_message(assign, streamer, kStream, key_of(3)), HoldsError(binding));
    EXPECT_THAT(validate_control_message(assign, streamer, StreamId8{}, viewer), HoldsError(binding));
    EXPECT_THAT(validate_control_message(assign, key_of(3), kStream, viewer), HoldsError(binding));

    // A child must be a valid key and a third party: neither the streamer nor the viewer that is
    // told to expect it.
    const ProtoError child = ProtoError::invalid_value("ExpectChild child_id");
    EXPECT_THAT(validate_control_message({ExpectChild{streamer, 1, {}}}, streamer, kStream, viewer),
                HoldsError(child));
    EXPECT_THAT(validate_control_message({ExpectChild{viewer, 1, {}}}, streamer, kStream, viewer),
                HoldsError(child));
    EXPECT_THAT(validate_control_message({ExpectChild{invalid_key(), 1, {}}}, streamer, kStream, viewer),
                HoldsError(child));
    EXPECT_THAT(validate_control_message({ExpectChild{key_of(5), 1, {}}}, streamer, kStream, viewer),
                HoldsValue());

    // Well formed in itself, but made out to key_of(3) while the connection belongs to key_of(2).
    const ControlMessage admit{Admit{key_of(3), VideoCodec::H264, 0, 0, 640, 480, 30, false, 0}};
    EXPECT_THAT(validate_control_message(admit, streamer, kStream, viewer),
                HoldsError(ProtoError::recipient_mismatch()));
    // A Denied names no peer or stream, so there is nothing to bind.
    EXPECT_THAT(validate_control_message({Denied{}}, streamer, kStream, viewer), HoldsValue());
}

// Both ends of each range are accepted, and one byte beyond either end is refused with the length
// that was tried.
TEST(ControlRecordBounds, MatchTheKindTable) {
    struct Case {
        std::uint8_t kind;
        std::size_t min, max;
    };
    // Each bound is 78 bytes of envelope and signature plus the body. An Admit has 43 bytes, so 78
    // + 43 = 121. An ExpectChild has 41 with an empty name and 64 more with the longest, so 119 to
    // 183. An AssignParent has 179 when its optional parts are empty, which gives 257; a name of
    // 64, a URL of 128 and two IPv6 addresses of 19 bytes each bring it to 487.
    const Case cases[] = {{1, 121, 121}, {2, 78, 78},   {3, 79, 79},   {4, 79, 79},  {5, 79, 79},
                          {6, 85, 85},   {7, 257, 487}, {8, 119, 183}, {9, 111, 111}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.kind));
        EXPECT_THAT(check_control_record_length(c.kind, c.min), HoldsValue());
        EXPECT_THAT(check_control_record_length(c.kind, c.max), HoldsValue());
        EXPECT_THAT(check_control_record_length(c.kind, c.min - 1),
                    HoldsError(ProtoError::length_out_of_range(c.min - 1, "control record")));
        EXPECT_THAT(check_control_record_length(c.kind, c.max + 1),
                    HoldsError(ProtoError::length_out_of_range(c.max + 1, "control record")));
    }
    // A kind outside the table is refused as such, whatever the length.
    EXPECT_THAT(check_control_record_length(65, 100), HoldsError(ProtoError::unexpected_kind(65)));
}

}  // namespace
}  // namespace qm::proto
