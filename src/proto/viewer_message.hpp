#pragma once
// What a viewer sends the streamer on the control stream: the Hello that opens every connection, two short
// notices, ShareStreams, ParentFailed and ChildReport. These records are not signed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "proto/envelope.hpp"
#include "proto/error.hpp"
#include "proto/ids.hpp"
#include "proto/stream_caps.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

inline constexpr std::uint8_t kKindViewerNoticeB = 66;
inline constexpr std::uint8_t kKindViewerNoticeC = 67;
inline constexpr std::uint8_t kKindShareStreams = 68;
inline constexpr std::uint8_t kKindParentFailed = 69;
inline constexpr std::uint8_t kKindChildReport = 70;

inline constexpr std::size_t kHelloNonceSize = 16;
inline constexpr std::size_t kHelloTokenSize = 16;
inline constexpr std::size_t kHelloMinRecord = 39;
inline constexpr std::size_t kHelloMaxRecord = 183;
inline constexpr std::size_t kHelloMaxNameV2 = 126;
inline constexpr std::size_t kHelloMaxNameV1 = 128;

struct Hello {
    std::uint8_t proto_ver{kCurrentVersion};  // 1, 2, or a newer version of which only the fixed part is read
    AppVersion app_version{};
    // The viewer's random value for this connection: every record the streamer signs for it covers these.
    ZeroizingArray<kHelloNonceSize> hello_nonce;
    std::uint16_t caps{0};  // bits 0 and 1 only; 0 in version 1
    std::string name;       // cleaned, 1..126 bytes; empty for a newer version
    // The viewer's secret for the streamer, when it has one. Declared after the name so that it is wiped
    // before the name is released.
    std::optional<ZeroizingArray<kHelloTokenSize>> token;

    bool is_known_version() const noexcept { return proto_ver == 1 || proto_ver == 2; }
};

struct ViewerNoticeB {};
struct ViewerNoticeC {};

struct ShareStreams {
    std::optional<std::string> url;  // a relay URL that passed validate_relay_url
    bool url_rejected{false};        // a URL came but was not UTF-8 or not an acceptable relay URL
};

struct ParentFailed {
    PeerId parent_id{};
    std::uint8_t reason{1};  // the decoder keeps 2..5 and reads anything else as 1
    std::uint8_t detail{0};
};

struct ChildReport {
    std::uint16_t report_a{0};    // 500..5000
    std::uint32_t report_b{0};    // at most 1,000,000
    std::uint16_t report_c{0};    // at most 1000
    std::uint16_t report_min{0};  // at most report_max
    std::uint16_t report_max{0};  // at most 10,000
    std::uint16_t report_f{0};    // at most 1000
    // Set by the decoder when any value lies outside its range: such a report is delivered, kept apart.
    bool out_of_range{false};

    bool values_in_range() const noexcept;
};

// The alternatives stand in kind order: kind = 65 + index.
using ViewerControlMessage =
    std::variant<Hello, ViewerNoticeB, ViewerNoticeC, ShareStreams, ParentFailed, ChildReport>;

inline std::uint8_t viewer_message_kind(const ViewerControlMessage& message) noexcept {
    return static_cast<std::uint8_t>(kKindHello + message.index());
}

// The finished control record (the u16 length, the version-2 envelope and the body).
ProtoResult<ZeroizingBytes> encode_viewer_control_message(std::uint32_t seq, const StreamId8& stream_id,
                                                          const ViewerControlMessage& message);

// `record` is the whole record (envelope and body); `stream_id` and `version` are its envelope's.
ProtoResult<Hello> decode_hello(const StreamId8& stream_id, std::uint8_t version,
                                std::span<const std::uint8_t> record);

ProtoResult<ShareStreams> decode_share_streams(std::span<const std::uint8_t> body);
ProtoResult<ParentFailed> decode_parent_failed(std::span<const std::uint8_t> body) noexcept;
ProtoResult<ChildReport> decode_child_report(std::span<const std::uint8_t> body) noexcept;

// The streamer's reading of one record whose envelope parsed as a viewer kind: the seq-0 rule, then the
// kind's decoder; bytes left after a non-Hello body are kind 2 with the record length and
// "viewer control message".
ProtoResult<ViewerControlMessage> decode_viewer_control_message(const Envelope& envelope,
                                                                std::span<const std::uint8_t> record);

}  // namespace qm::proto
