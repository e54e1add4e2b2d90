/*
 * Turns the streamer's control messages into signed records and turns record bodies back into
 * messages. A record is an envelope, a body whose layout depends on the kind, and a signature over
 * both together with the binding. Encoding checks the whole message, writes envelope and body, and
 * signs last. Decoding starts from a bare body and knows no keys, so what depends on the streamer,
 * the stream or the recipient is left to validate_control_message, which has to follow it. Each
 * body writer must keep the field order of its decoder.
 */
#include "proto/control_message.hpp"

#include "proto/reader.hpp"
#include "proto/relay_url.hpp"
#include "proto/text/sanitize.hpp"
#include "proto/utf8.hpp"
#include "proto/writer.hpp"

namespace qm::proto {

namespace {

// What every record carries besides its body; the length bounds below add it to both ends.
constexpr std::size_t kSignedOverhead = kEnvelopeSize + kSignatureSize;
// 409 is the largest body in the table below, that of kind 7. If that bound grows, this has to
// grow with it, as it is the limit given to the record's writer.
constexpr std::size_t kLargestSignedRecord = kSignedOverhead + 409;

// Body lengths by kind 1..9.
constexpr RecordBounds kBodyBounds[] = {
    {43, 43}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {7, 7}, {179, 409}, {41, 105}, {33, 33},
};

// Views the same bytes without a copy, so the result lasts no longer than they do. It does not
// check for UTF-8; callers do that first or along with it.
std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Carries an error from a reader's result type over to the result type of the decoder that met it.
template <class T>
ProtoResult<T> fail(const ProtoError& error) {
    return std::unexpected(error);
}

// ---- checks shared by the decoder, the encoder and the viewer ----

ProtoResult<void> check_dimensions(const Admit& admit) noexcept {
    // Both sides must be even and from 16 to 4096: 1920 by 1080 passes, 1921 or 4098 does not.
    const auto fits = [](std::uint16_t v) { return v % 2 == 0 && v >= 16 && v <= 4096; };
    if (!fits(admit.width) || !fits(admit.height)) {
        return std::unexpected(ProtoError::invalid_value("Admit width/height"));
    }
    if (admit.fps < 1 || admit.fps > 240)
        return std::unexpected(ProtoError::invalid_value("Admit fps", admit.fps));
    return {};
}

// Just the two lowest bits may be set, so a value of 4 or more is refused as unknown. The relay
// bit on its own is refused too; it needs the other bit beside it.
ProtoResult<void> check_caps(std::uint16_t caps) noexcept {
    if (caps >= 4) return std::unexpected(ProtoError::invalid_value("caps unknown bits", caps));
    if (caps == kCapsRelay)
        return std::unexpected(ProtoError::invalid_value("caps RELAY without FEC_RX", caps));
    return {};
}

// Called before a wire byte is cast to VideoCodec, so no decoded Admit holds a codec outside 1 to
// 3. The encoder applies it as well, since a caller can put any value into the enum.
bool is_known_codec(std::uint8_t codec) noexcept {
    return codec >= 1 && codec <= 3;
}

ProtoResult<void> check_child_id(const PeerId& child, const PeerId& streamer,
                                 const PeerId& recipient) noexcept {
    // The child must have a key that parses and be a third party: neither the streamer that signs
    // nor the viewer that gets the message.
    if (!parse_public_key(child) || child == streamer || child == recipient) {
        return std::unexpected(ProtoError::invalid_value("ExpectChild child_id"));
    }
    return {};
}

// ---- decoders by kind ----

ProtoResult<ControlMessage> decode_admit(ByteReader& reader) {
    // The fields add up to the 43 bytes of kind 1: 32 for the viewer, 3 for codec and parameters,
    // 4 for the size, 1 each for frame rate and audio, 2 for caps. Codec, audio and caps are
    // judged as they are read, so a bad one is reported before any leftover bytes. Whether
    // viewer_id is the recipient is not known here.
    Admit admit;
    auto viewer = reader.read_array<32>();
    if (!viewer) return fail<ControlMessage>(viewer.error());
    admit.viewer_id.bytes = *viewer;
    auto codec = reader.read_u8();
    if (!codec) return fail<ControlMessage>(codec.error());
    if (!is_known_codec(*codec)) return fail<ControlMessage>(ProtoError::unknown_codec(*codec));
    admit.codec = static_cast<VideoCodec>(*codec);
    auto param_a = reader.read_u8();
    if (!param_a) return fail<ControlMessage>(param_a.error());
    admit.param_a = *param_a;
    auto param_b = reader.read_u8();
    if (!param_b) return fail<ControlMessage>(param_b.error());
    admit.param_b = *param_b;
    auto width = reader.read_u16();
    if (!width) return fail<ControlMessage>(width.error());
    admit.width = *width;
    auto height = reader.read_u16();
    if (!height) return fail<ControlMessage>(height.error());
    admit.height = *height;
    auto fps = reader.read_u8();
    if (!fps) return fail<ControlMessage>(fps.error());
    admit.fps = *fps;
    auto audio = reader.read_bool("Admit audio");
    if (!audio) return fail<ControlMessage>(audio.error());
    admit.audio = *audio;
    auto caps = reader.read_u16();
    if (!caps) return fail<ControlMessage>(caps.error());
    if (auto ok = check_caps(*caps); !ok) return fail<ControlMessage>(ok.error());
    admit.caps = *caps;
    // Width, height and frame rate are judged only once the whole body is known to be an Admit.
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    if (auto ok = check_dimensions(admit); !ok) return fail<ControlMessage>(ok.error());
    return ControlMessage{admit};
}

// Strict on structure, lenient on optional content: a wrong length or a short body refuses the
// message, while an unusable name, URL or address is dropped and the rest stands. The token is
// only carried over here; whom it is bound to is checked in validate_control_message.
ProtoResult<ControlMessage> decode_assign_parent(ByteReader& reader) {
    AssignParent message;
    auto token = reader.read_bytes(kParentTokenSize);
    if (!token) return fail<ControlMessage>(token.error());
    message.token = ParentToken(token->first<kParentTokenSize>());

    auto name_len = reader.read_u8();
    if (!name_len) return fail<ControlMessage>(name_len.error());
    // A length over the limit refuses the message, although a bad name within the limit does not:
    // the lengths are what tell where the next field begins.
    if (*name_len > kMaxPeerNameBytes) {
        return fail<ControlMessage>(ProtoError::length_out_of_range(*name_len, "AssignParent name"));
    }
    auto name = reader.read_bytes(*name_len);
    if (!name) return fail<ControlMessage>(name.error());
    // A bad name or URL costs only that field, not the placement.
    if (!name->empty() && is_valid_utf8(as_text(*name))) {
        message.name = text::sanitize_display_text(as_text(*name), text::NameLimit::Bytes64);
    }

    auto url_len = reader.read_u8();
    if (!url_len) return fail<ControlMessage>(url_len.error());
    if (*url_len > kMaxRelayUrlBytes) {
        return fail<ControlMessage>(ProtoError::length_out_of_range(*url_len, "AssignParent relay_url"));
    }
    auto url = reader.read_bytes(*url_len);
    if (!url) return fail<ControlMessage>(url.error());
    if (!url->empty() && is_valid_utf8(as_text(*url))) {
        // A URL that fails validation leaves relay_url unset, just as an empty one does.
        if (auto valid = validate_relay_url(as_text(*url))) message.relay_url = std::move(*valid);
    }

    auto count = reader.read_u8();
    if (!count) return fail<ControlMessage>(count.error());
    // Checked before the reserve and the loop, so the count byte cannot ask for more than the
    // limit allows.
    if (*count > kMaxAssignParentAddrs) {
        return fail<ControlMessage>(ProtoError::length_out_of_range(*count, "AssignParent addrs"));
    }
    message.addrs.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto addr = read_socket_addr(reader);
        if (!addr) return fail<ControlMessage>(addr.error());
        // Each address is judged together with those already kept, and one that fails is skipped.
        // The list can therefore end up shorter than the count byte: of three addresses with one
        // refused, two remain. Its bytes have been read by then, so the next address still starts
        // in the right place.
        if (check_socket_addr(*addr, message.addrs)) message.addrs.push_back(*addr);
    }
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    return make_assign_parent(std::move(message));
}

// Unlike in AssignParent, an error in reading the name refuses the whole message. An empty name is
// valid and leaves the field unset. The child's key is not judged here, because that needs the
// streamer's and the recipient's keys.
ProtoResult<ControlMessage> decode_expect_child(ByteReader& reader) {
    ExpectChild message;
    auto child = reader.read_array<32>();
    if (!child) return fail<ControlMessage>(child.error());
    message.child_id.bytes = *child;
    auto expires = reader.read_time_us("ExpectChild expires_us");
    if (!expires) return fail<ControlMessage>(expires.error());
    message.expires_us = *expires;
    auto name = reader.read_short_text(kMaxPeerNameBytes, "ExpectChild name");
    if (!name) return fail<ControlMessage>(name.error());
    if (!name->empty()) message.name = text::sanitize_display_text(*name, text::NameLimit::Bytes64);
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    return ControlMessage{std::move(message)};
}

// The byte's own check comes before the check for bytes left over, as for every field read.
ProtoResult<ControlMessage> decode_one_byte(std::uint8_t kind, ByteReader& reader) {
    auto byte = reader.read_u8();
    if (!byte) return fail<ControlMessage>(byte.error());
    ControlMessage message;
    switch (kind) {
        case 3:
            // Reasons 2 to 5 are kept and any other byte becomes 1, so 0 and 9 both read as 1. An
            // unknown reason thus still counts as a denial.
            message.body = Denied{*byte >= 2 && *byte <= 5 ? *byte : std::uint8_t{1}};
            break;
        case 4:
            // Only 0 and 1 are accepted; nothing else is folded into true.
            if (*byte > 1) return fail<ControlMessage>(ProtoError::invalid_value("boolean", *byte));
            message.body = ControlFlag4{*byte == 1};
            break;
        // The caller sends only kinds 3, 4 and 5 here, so this branch is kind 5. Its values are 0
        // to 2, and others are refused, not mapped as for kind 3.
        default:
            if (*byte > 2)
                return fail<ControlMessage>(ProtoError::invalid_value("StreamEnded reason", *byte));
            message.body = StreamEnded{*byte};
            break;
    }
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    return message;
}

ProtoResult<ControlMessage> decode_update_required(ByteReader& reader) {
    UpdateRequired message;
    auto code = reader.read_u8();
    if (!code) return fail<ControlMessage>(code.error());
    // Kept as it came, with no range check, so users of the message must cope with any value from
    // 0 to 255.
    message.code = *code;
    // The order of the pointers is the order on the wire: major, minor, patch. With the code byte
    // this makes 1 + 3 * 2 = 7 bytes.
    for (std::uint16_t* part : {&message.version.major, &message.version.minor, &message.version.patch}) {
        auto value = reader.read_u16();
        if (!value) return fail<ControlMessage>(value.error());
        *part = *value;
    }
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    return ControlMessage{message};
}

ProtoResult<ControlMessage> decode_child_notice(ByteReader& reader) {
    ChildNotice9 message;
    auto key = reader.read_array<32>();
    if (!key) return fail<ControlMessage>(key.error());
    message.key.bytes = *key;
    auto value = reader.read_u8();
    if (!value) return fail<ControlMessage>(value.error());
    // 1 and 2 are kept and every other byte, 0 included, becomes 3, so a value not known here does
    // not refuse the message.
    message.value = *value == 1 || *value == 2 ? *value : std::uint8_t{3};
    if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
    return ControlMessage{message};
}

// ---- body writers ----

ProtoResult<void> write_body(ByteWriter& out, const ControlMessage& message) {
    // Writes the fields in the order in which decode_admit reads them. The bodies carry no field
    // tags, so a field moved on one side alone would be misread on the other.
    if (const auto* admit = message.get<Admit>()) {
        out.put_bytes(admit->viewer_id.bytes);
        out.put_u8(static_cast<std::uint8_t>(admit->codec));
        out.put_u8(admit->param_a);
        out.put_u8(admit->param_b);
        out.put_u16(admit->width);
        out.put_u16(admit->height);
        out.put_u8(admit->fps);
        out.put_bool(admit->audio);
        out.put_u16(admit->caps);
    } else if (const auto* denied = message.get<Denied>()) {
        // Written as given: a reason of 7 goes out as 7 and the decoder turns it into 1.
        out.put_u8(denied->reason);
    } else if (const auto* flag = message.get<ControlFlag4>()) {
        out.put_bool(flag->flag);
    } else if (const auto* ended = message.get<StreamEnded>()) {
        out.put_u8(ended->reason);
    } else if (const auto* update = message.get<UpdateRequired>()) {
        out.put_u8(update->code);
        out.put_u16(update->version.major);
        out.put_u16(update->version.minor);
        out.put_u16(update->version.patch);
    } else if (const auto* assign = message.assign_parent()) {
        // The limit applies to the list as the caller gave it, before unfit addresses are dropped,
        // and is tested before this body's first byte is written.
        if (assign->addrs.size() > kMaxAssignParentAddrs) {
            return std::unexpected(
                ProtoError::length_out_of_range(assign->addrs.size(), "AssignParent addrs"));
        }
        out.put_bytes(assign->token.bytes());
        text::write_name_field(out,
                               assign->name ? std::optional<std::string_view>(*assign->name) : std::nullopt);
        // No relay URL is written as an empty text, which the decoder reads as unset.
        const std::string_view url =
            assign->relay_url ? std::string_view(*assign->relay_url) : std::string_view();
        if (auto put = out.put_short_text(url, kMaxRelayUrlBytes, "AssignParent relay_url"); !put) return put;
        // Filters with the same check as the decoder. The count byte goes in front of the
        // addresses, so the filtering has to be finished before it is written; otherwise the count
        // could exceed what follows.
        std::vector<SocketAddr> kept;
        kept.reserve(assign->addrs.size());
        for (const SocketAddr& addr : assign->addrs) {
            if (check_socket_addr(addr, kept)) kept.push_back(addr);
        }
        out.put_u8(static_cast<std::uint8_t>(kept.size()));
        for (const SocketAddr& addr : kept) write_socket_addr(out, addr);
    } else if (const auto* expect = message.get<ExpectChild>()) {
        // 32 bytes of key, 8 of time and the name's length byte make the 41 byte minimum of kind
        // 8; the name itself accounts for the other 64 up to 105.
        out.put_bytes(expect->child_id.bytes);
        out.put_u64(expect->expires_us);
        text::write_name_field(out,
                               expect->name ? std::optional<std::string_view>(*expect->name) : std::nullopt);
    } else if (const auto* notice = message.get<ChildNotice9>()) {
        out.put_bytes(notice->key.bytes);
        out.put_u8(notice->value);
    }
    // ControlNotice2 has no body.
    return {};
}

// What the encoder refuses before it writes anything, in order.
ProtoResult<void> check_before_encoding(std::uint8_t version, std::uint32_t seq, const StreamId8& stream_id,
                                        const ControlMessage& message, const SignatureBinding& binding,
                                        const Signer& signer) {
    // An empty AssignParent box is a caller's mistake, not a message.
    if (std::holds_alternative<std::unique_ptr<AssignParent>>(message.body) && !message.assign_parent()) {
        return std::unexpected(ProtoError::unexpected_kind(message.kind()));
    }
    // Does nothing for other kinds. For an Admit it applies the same size and frame rate limits as
    // the decoder.
    if (auto ok = validate_admit(message); !ok) return ok;
    if (const auto* admit = message.get<Admit>()) {
        const auto codec = static_cast<std::uint8_t>(admit->codec);
        if (!is_known_codec(codec)) return std::unexpected(ProtoError::unknown_codec(codec));
        if (auto ok = check_caps(admit->caps); !ok) return ok;
        // The record is signed for one recipient, and an Admit naming another viewer would fail
        // validate_control_message on arrival.
        if (admit->viewer_id != binding.recipient) return std::unexpected(ProtoError::recipient_mismatch());
    }
    if (const auto* assign = message.assign_parent()) {
        // Bound to the signing streamer: a token naming any other streamer would be refused by the viewer.
        if (auto ok = check_token_binding(assign->token, signer.public_key(), stream_id, binding.recipient);
            !ok) {
            return ok;
        }
    }
    // The same tests as in validate_control_message, with the signer's public key in place of the
    // streamer's.
    if (const auto* expect = message.get<ExpectChild>()) {
        if (auto ok = check_child_id(expect->child_id, signer.public_key(), binding.recipient); !ok)
            return ok;
        if (expect->expires_us > kMaxWireTimeUs) {
            return std::unexpected(ProtoError::invalid_value("ExpectChild expires_us"));
        }
    }
    // Mirrors the decoder's limit, so no record is signed that the decoder would refuse for its
    // reason.
    if (const auto* ended = message.get<StreamEnded>(); ended && ended->reason > 2) {
        return std::unexpected(ProtoError::invalid_value("StreamEnded reason", ended->reason));
    }
    // Version 1 exists only for the one reply that tells an old viewer why it cannot join.
    const bool version_reply = version == 1 && seq == 0 && (message.kind() == 3 || message.kind() == 6);
    // A version 1 record needs sequence number 0 and kind 3 or 6. Kind 6 with sequence number 1 is
    // refused, as is kind 1 at any number.
    if (version != kCurrentVersion && !version_reply) {
        return std::unexpected(ProtoError::unsupported_version(version));
    }
    return {};
}

}  // namespace

// `kind` must be 1 to 9, because it indexes the table without a check. For kind 5 both ends are
// the overhead plus 1.
RecordBounds control_record_bounds(std::uint8_t kind) noexcept {
    const RecordBounds body = kBodyBounds[kind - 1];
    return {body.min + kSignedOverhead, body.max + kSignedOverhead};
}

ProtoResult<void> check_control_record_length(std::uint8_t kind, std::size_t record_len) noexcept {
    // Has to come before the bounds are looked up, since it is what keeps an unknown kind away
    // from the table.
    if (!is_streamer_kind(kind)) return std::unexpected(ProtoError::unexpected_kind(kind));
    const RecordBounds bounds = control_record_bounds(kind);
    if (record_len < bounds.min || record_len > bounds.max) {
        return std::unexpected(ProtoError::length_out_of_range(record_len, "control record"));
    }
    return {};
}

// `body` is the record without envelope and signature. Success means that the body is well formed
// and fully used up, not that it is meant for this recipient.
ProtoResult<ControlMessage> decode_control_message(std::uint8_t kind, std::span<const std::uint8_t> body) {
    ByteReader reader(body);
    switch (kind) {
        case 1:
            return decode_admit(reader);
        case 2:
            // Kind 2 consists of its envelope alone, so a single body byte makes it invalid.
            if (auto end = reader.expect_end(); !end) return fail<ControlMessage>(end.error());
            return ControlMessage{ControlNotice2{}};
        case 3:
        case 4:
        case 5:
            return decode_one_byte(kind, reader);
        case 6:
            return decode_update_required(reader);
        case 7:
            return decode_assign_parent(reader);
        case 8:
            return decode_expect_child(reader);
        case 9:
            return decode_child_notice(reader);
        default:
            return fail<ControlMessage>(ProtoError::unexpected_kind(kind));
    }
}

// Exposes the size and frame rate limits on their own; a message of any other kind passes.
ProtoResult<void> validate_admit(const ControlMessage& message) noexcept {
    if (const auto* admit = message.get<Admit>()) return check_dimensions(*admit);
    return {};
}

// The checks that need to know who signed, for which stream and for whom. Kinds other than Admit,
// AssignParent and ExpectChild name no peer or token that has to match, so they pass. Size and
// frame rate are not repeated here, as the decoder has judged them.
ProtoResult<void> validate_control_message(const ControlMessage& message, const PeerId& streamer_key,
                                           const StreamId8& stream_id, const PeerId& recipient) noexcept {
    if (const auto* admit = message.get<Admit>(); admit && admit->viewer_id != recipient) {
        return std::unexpected(ProtoError::recipient_mismatch());
    }
    if (const auto* assign = message.assign_parent()) {
        return check_token_binding(assign->token, streamer_key, stream_id, recipient);
    }
    if (const auto* expect = message.get<ExpectChild>()) {
        if (auto ok = check_child_id(expect->child_id, streamer_key, recipient); !ok) return ok;
        if (expect->expires_us > kMaxWireTimeUs) {
            return std::unexpected(ProtoError::invalid_value("ExpectChild expires_us"));
        }
    }
    return {};
}

// The message is moved from only on success, in the return statement; after an error the caller
// still has it whole. The envelope takes its kind from the message, so the two cannot disagree.
ProtoResult<SignedControl> encode_signed_control_message(std::uint8_t version, std::uint32_t seq,
                                                         const StreamId8& stream_id, ControlMessage&& message,
                                                         const SignatureBinding& binding,
                                                         const Signer& signer) {
    if (auto ok = check_before_encoding(version, seq, stream_id, message, binding, signer); !ok) {
        return std::unexpected(ok.error());
    }
    const Envelope envelope{version, message.kind(), seq, stream_id};
    auto record = std::make_shared<std::vector<std::uint8_t>>();
    ByteWriter writer(*record, kLargestSignedRecord);
    writer.put_bytes(write_envelope(envelope));
    // A failure here leaves a half-written record, which is dropped with the local pointer and
    // never signed.
    if (auto body = write_body(writer, message); !body) return std::unexpected(body.error());
    // Signed last, over everything written and checked.
    const Signature signature = signer.sign_parts(control_signing_parts(binding, *record));
    // Appended after signing, because the signed parts are built from the record as it stands
    // then, envelope and body, and the signature cannot cover itself.
    writer.put_bytes(signature);
    return SignedControl{std::move(message), envelope, std::move(record)};
}

}  // namespace qm::proto
