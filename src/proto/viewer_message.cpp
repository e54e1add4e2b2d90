/*
 * Encodes and decodes the control messages a viewer sends: Hello, two notices without a body,
 * ShareStreams, ParentFailed and ChildReport. On the way out, write_body fills a wiping buffer,
 * and encode_viewer_control_message checks the sequence and stream id rules and joins it to an
 * envelope. On the way in, decode_viewer_control_message picks the body decoder by the envelope's
 * kind. Both directions tie sequence number 0 to Hello. Broken structure fails a message, while
 * some unusable values, such as a bad shared URL or a report out of range, are marked in the
 * result.
 */
#include "proto/viewer_message.hpp"

#include "proto/reader.hpp"
#include "proto/relay_url.hpp"
#include "proto/text/sanitize.hpp"
#include "proto/utf8.hpp"
#include "proto/writer.hpp"

namespace qm::proto {

namespace {

// proto_ver, the three app_version numbers and the nonce: the part of a Hello that is read
// whatever its version.
constexpr std::size_t kHelloFixedPart = 23;
// The parent id in bytes 0 to 31, then one byte each for reason and detail.
constexpr std::size_t kParentFailedSize = 34;
// One 32-bit and five 16-bit values: 4 + 5 × 2 = 14.
constexpr std::size_t kChildReportSize = 14;
constexpr std::size_t kMaxShareUrl = kMaxRelayUrlBytes;

template <class T>
ProtoResult<T> fail(const ProtoError& error) {
    return std::unexpected(error);
}

ProtoError seq_rule_broken() noexcept {
    return ProtoError::invalid_value("Hello must be exactly the seq-0 message");
}

bool all_zero(const StreamId8& id) noexcept {
    for (std::uint8_t b : id.bytes) {
        if (b != 0) return false;
    }
    return true;
}

std::string_view as_text(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// ---- bodies ----

ProtoResult<void> write_hello(ZeroizingWriter& out, const Hello& hello) {
    // Looks at the same two low bits that decode_hello keeps, so a combination the decoder refuses
    // is not sent.
    if ((hello.caps & 3) == kCapsRelay) {
        return std::unexpected(ProtoError::invalid_value("caps RELAY without FEC_RX", hello.caps));
    }
    // `written` below may point into this string, so it has to live until the name has been put
    // out.
    const std::string name =
        text::display_name_or_viewer(text::truncate_graphemes(hello.name, kHelloMaxNameV2));
    // display_name_or_viewer keeps to 126 bytes; a longer name would be refused by every streamer.
    const std::string_view written =
        name.size() <= kHelloMaxNameV2 ? std::string_view(name) : text::kDefaultViewerName;
    // The envelope gets the same constant in encode_viewer_control_message; decode_hello refuses a
    // Hello in which the two versions differ.
    out.put_u8(kCurrentVersion);
    out.put_u16(hello.app_version.major);
    out.put_u16(hello.app_version.minor);
    out.put_u16(hello.app_version.patch);
    out.put_bytes(hello.hello_nonce.span());
    // Tells the decoder whether token bytes follow caps, so it has to agree with the condition on
    // the token write below.
    out.put_u8(hello.token ? 1 : 0);
    out.put_u16(hello.caps);
    if (hello.token) out.put_bytes(hello.token->span());
    return out.put_short_text(written, kHelloMaxNameV2, "Hello name");
}

// Tries the alternatives one by one. A new message type with a body needs its own branch here, or
// it falls through to the end and is sent with an empty body.
ProtoResult<void> write_body(ZeroizingWriter& out, const ViewerControlMessage& message) {
    if (const auto* hello = std::get_if<Hello>(&message)) return write_hello(out, *hello);
    if (const auto* share = std::get_if<ShareStreams>(&message)) {
        // A missing URL is a zero presence byte followed by a zero length, the pairing
        // decode_share_streams insists on.
        if (!share->url) {
            out.put_u8(0);
            out.put_u8(0);
            return {};
        }
        if (share->url->empty() || share->url->size() > kMaxShareUrl) {
            return std::unexpected(ProtoError::length_out_of_range(share->url->size(), "ShareStreams url"));
        }
        out.put_u8(1);
        return out.put_short_text(*share->url, kMaxShareUrl, "ShareStreams url");
    }
    if (const auto* failed = std::get_if<ParentFailed>(&message)) {
        out.put_bytes(failed->parent_id.bytes);
        out.put_u8(failed->reason);
        out.put_u8(failed->detail);
        return {};
    }
    if (const auto* report = std::get_if<ChildReport>(&message)) {
        // Sending is stricter than receiving: the same range test fails the message here, while
        // decode_child_report accepts the values and sets a flag.
        if (!report->values_in_range()) return std::unexpected(ProtoError::invalid_value("ChildReport"));
        out.put_u16(report->report_a);
        out.put_u32(report->report_b);
        out.put_u16(report->report_c);
        out.put_u16(report->report_min);
        out.put_u16(report->report_max);
        out.put_u16(report->report_f);
        return {};
    }
    return {};  // the two notices have no body
}

// An upper bound for the writer, not the exact size, so a field added to a body has to be counted
// here too.
std::size_t largest_body(const ViewerControlMessage& message) noexcept {
    if (const auto* hello = std::get_if<Hello>(&message)) {
        // The 4 stands for the flags byte, the two bytes of caps and the length byte of the name.
        return kHelloFixedPart + 4 + (hello->token ? kHelloTokenSize : 0) + kHelloMaxNameV2;
    }
    return 2 + kMaxShareUrl;  // the largest of the others
}

}  // namespace

// The bounds are inclusive. report_min has no limit of its own, but it may not exceed report_max
// and so stays within 10,000 as well.
bool ChildReport::values_in_range() const noexcept {
    return report_a >= 500 && report_a <= 5000 && report_b <= 1'000'000 && report_c <= 1000 &&
           report_min <= report_max && report_max <= 10'000 && report_f <= 1000;
}

ProtoResult<ZeroizingBytes> encode_viewer_control_message(std::uint32_t seq, const StreamId8& stream_id,
                                                          const ViewerControlMessage& message) {
    ZeroizingBytes body;
    ZeroizingWriter writer(body, largest_body(message));
    // The body is written before the two rules below are tested, so a faulty body is reported
    // ahead of a wrong sequence number or stream id.
    if (auto written = write_body(writer, message); !written) return std::unexpected(written.error());
    const std::uint8_t kind = viewer_message_kind(message);
    // Comparing the two conditions catches both mistakes: a Hello with seq 3, and another kind
    // with seq 0.
    if ((seq == 0) != (kind == kKindHello)) return std::unexpected(seq_rule_broken());
    if (kind == kKindHello && !all_zero(stream_id))
        return std::unexpected(ProtoError::invalid_value("Hello stream_id"));
    const auto envelope = write_envelope({kCurrentVersion, kind, seq, stream_id});
    return build_control_record(
        {std::span<const std::uint8_t>(envelope), std::span<const std::uint8_t>(body)});
}

ProtoResult<Hello> decode_hello(const StreamId8& stream_id, std::uint8_t version,
                                std::span<const std::uint8_t> record) {
    // These limits count the envelope as well, which is why the whole record is passed in. They
    // hold for every version, including ones whose later fields are not read.
    if (record.size() < kHelloMinRecord || record.size() > kHelloMaxRecord) {
        return fail<Hello>(ProtoError::length_out_of_range(record.size(), "Hello"));
    }
    if (!all_zero(stream_id)) return fail<Hello>(ProtoError::invalid_value("Hello stream_id"));
    const auto body = record.subspan(kEnvelopeSize);
    ByteReader reader(body);
    // The record length rule guarantees the fixed part.
    Hello hello;
    hello.proto_ver = *reader.read_u8();
    hello.app_version.major = *reader.read_u16();
    hello.app_version.minor = *reader.read_u16();
    hello.app_version.patch = *reader.read_u16();
    const auto nonce = *reader.read_bytes(kHelloNonceSize);
    std::copy(nonce.begin(), nonce.end(), hello.hello_nonce.data());
    // The version stands in both the envelope and the body. They must agree before either decides
    // how the rest is parsed.
    if (hello.proto_ver != version) {
        return fail<Hello>(
            ProtoError::invalid_value("Hello proto_ver differs from envelope version", hello.proto_ver));
    }
    if (hello.proto_ver == 0) return fail<Hello>(ProtoError::unsupported_version(0));
    // Returning here leaves the token, caps and name unread, so a caller must look at the version
    // before relying on them.
    if (!hello.is_known_version()) return hello;  // a newer viewer: only the fixed part is ours to read

    const bool v2 = hello.proto_ver == 2;
    auto flags = reader.read_u8();
    if (!flags) return fail<Hello>(flags.error());
    // Bit 0 announces the token. Holding the value to 0 or 1 also lets it act as a multiplier in
    // expected_body below.
    if (*flags > 1) return fail<Hello>(ProtoError::invalid_value("Hello flags reserved bits", *flags));
    // Version 1 has no caps field, so reading one would swallow the first bytes of its token or
    // name.
    if (v2) {
        auto caps = reader.read_u16();
        if (!caps) return fail<Hello>(caps.error());
        // Masking comes before the test so that higher bits cannot hide the refused combination;
        // the error still carries the value as received.
        hello.caps = *caps & 3;  // later bits belong to newer viewers
        if (hello.caps == kCapsRelay) {
            return fail<Hello>(ProtoError::invalid_value("caps RELAY without FEC_RX", *caps));
        }
    }
    if (*flags == 1) {
        auto token = reader.read_bytes(kHelloTokenSize);
        if (!token) return fail<Hello>(token.error());
        // Held in wiping storage from here on, so that every failure below wipes it with the Hello.
        hello.token.emplace(token->first<kHelloTokenSize>());
    }
    auto name_len = reader.read_u8();
    if (!name_len) return fail<Hello>(name_len.error());
    const std::size_t limit = v2 ? kHelloMaxNameV2 : kHelloMaxNameV1;
    // One length rule: the name within its limit and the body exactly as long as its fields say.
    const std::size_t expected_body =
        kHelloFixedPart + 1 + (v2 ? 2 : 0) + kHelloTokenSize * *flags + 1 + std::size_t{*name_len};
    if (*name_len > limit || body.size() != expected_body) {
        return fail<Hello>(ProtoError::length_out_of_range(record.size(), "Hello"));
    }
    auto name = reader.read_bytes(*name_len);
    if (!name) return fail<Hello>(name.error());
    // The raw bytes must be valid UTF-8 before the name is cleaned; a bad name fails the whole
    // Hello, unlike a bad URL in ShareStreams.
    if (auto bad = first_invalid_utf8(as_text(*name))) {
        return fail<Hello>(ProtoError::invalid_utf8("Hello name", *bad));
    }
    hello.name = text::display_name_or_viewer(as_text(*name));
    return hello;
}

ProtoResult<ShareStreams> decode_share_streams(std::span<const std::uint8_t> body) {
    ByteReader reader(body);
    auto present = reader.read_bool();
    if (!present) return fail<ShareStreams>(present.error());
    auto length = reader.read_u8();
    if (!length) return fail<ShareStreams>(length.error());
    // The presence byte and the length must agree: a present URL has at least one byte, an absent
    // one has length zero.
    const bool in_range = *present ? (*length >= 1 && *length <= kMaxShareUrl) : *length == 0;
    if (!in_range) return fail<ShareStreams>(ProtoError::length_out_of_range(*length, "ShareStreams url"));
    auto url = reader.read_bytes(*length);
    if (!url) return fail<ShareStreams>(url.error());
    // The structure is settled completely before the URL is judged, so extra bytes fail the
    // message even when the URL is fine.
    if (auto end = reader.expect_end(); !end) return fail<ShareStreams>(end.error());
    ShareStreams share;
    if (*present) {
        // A URL this side will not use costs only the URL.
        auto valid =
            is_valid_utf8(as_text(*url))
                ? validate_relay_url(as_text(*url))
                : ProtoResult<std::string>(std::unexpected(ProtoError::invalid_utf8("ShareStreams url", 0)));
        if (valid)
            share.url = std::move(*valid);
        else
            share.url_rejected = true;
    }
    return share;
}

ProtoResult<ParentFailed> decode_parent_failed(std::span<const std::uint8_t> body) noexcept {
    if (body.size() != kParentFailedSize) {
        return fail<ParentFailed>(ProtoError::length_out_of_range(body.size(), "ParentFailed"));
    }
    ParentFailed failed;
    std::copy_n(body.begin(), kPublicKeySize, failed.parent_id.bytes.begin());
    const std::uint8_t reason = body[32];
    // Reasons 2 to 5 are kept and the rest become 1, so a value of 0 or 9 does not fail the
    // message. detail is passed on as received.
    failed.reason = reason >= 2 && reason <= 5 ? reason : std::uint8_t{1};
    failed.detail = body[33];
    return failed;
}

ProtoResult<ChildReport> decode_child_report(std::span<const std::uint8_t> body) noexcept {
    if (body.size() != kChildReportSize) {
        return fail<ChildReport>(ProtoError::length_out_of_range(body.size(), "ChildReport"));
    }
    ByteReader reader(body);
    ChildReport report;
    // The exact size test above makes these unchecked reads valid; they use up all 14 bytes in the
    // order write_body puts them.
    report.report_a = *reader.read_u16();
    report.report_b = *reader.read_u32();
    report.report_c = *reader.read_u16();
    report.report_min = *reader.read_u16();
    report.report_max = *reader.read_u16();
    report.report_f = *reader.read_u16();
    // Out-of-range values are kept and marked, so whoever uses the report has to look at this flag
    // first.
    report.out_of_range = !report.values_in_range();
    return report;
}

ProtoResult<ViewerControlMessage> decode_viewer_control_message(const Envelope& envelope,
                                                                std::span<const std::uint8_t> record) {
    using Result = ProtoResult<ViewerControlMessage>;
    // The same rule as in the encoder, tested before the body is looked at.
    if ((envelope.seq == 0) != (envelope.kind == kKindHello))
        return fail<ViewerControlMessage>(seq_rule_broken());
    if (record.size() < kEnvelopeSize)
        return fail<ViewerControlMessage>(ProtoError::truncated(kEnvelopeSize));
    const auto body = record.subspan(kEnvelopeSize);
    const ProtoError leftover = ProtoError::length_out_of_range(record.size(), "viewer control message");
    // Replaces a trailing-bytes error with a length error that carries the size of the whole
    // record, the same one a notice with a body gets. Other errors pass unchanged.
    const auto with_leftover_rule = [&](const ProtoError& error) {
        return fail<ViewerControlMessage>(error.kind == ErrorKind::TrailingBytes ? leftover : error);
    };
    switch (envelope.kind) {
        case kKindHello: {
            auto hello = decode_hello(envelope.stream_id, envelope.version, record);
            if (!hello) return fail<ViewerControlMessage>(hello.error());
            return Result(std::in_place, std::in_place_type<Hello>, std::move(*hello));
        }
        case kKindViewerNoticeB:
        case kKindViewerNoticeC:
            // Both notices consist of the envelope alone, so the kind is all that tells them
            // apart.
            if (!body.empty()) return fail<ViewerControlMessage>(leftover);
            if (envelope.kind == kKindViewerNoticeB) return Result(std::in_place, ViewerNoticeB{});
            return Result(std::in_place, ViewerNoticeC{});
        case kKindShareStreams: {
            auto share = decode_share_streams(body);
            if (!share) return with_leftover_rule(share.error());
            return Result(std::in_place, std::move(*share));
        }
        case kKindParentFailed: {
            auto failed = decode_parent_failed(body);
            if (!failed) return fail<ViewerControlMessage>(failed.error());
            return Result(std::in_place, *failed);
        }
        case kKindChildReport: {
            auto report = decode_child_report(body);
            if (!report) return fail<ViewerControlMessage>(report.error());
            return Result(std::in_place, *report);
        }
        default:
            return fail<ViewerControlMessage>(ProtoError::unexpected_kind(envelope.kind));
    }
}

}  // namespace qm::proto
