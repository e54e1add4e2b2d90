#pragma once
// The streamer session's records: the stream settings it reads, the live stream, and one record per viewer
// connection.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/control_message.hpp"
#include "proto/ids.hpp"
#include "proto/socket_addr.hpp"
#include "proto/viewer_message.hpp"
#include "proto/zeroizing.hpp"
#include "session/rate/rate_policy_config.hpp"
#include "session/viewer/direct_path_timer.hpp"
#include "session/streamer/invite_log.hpp"
#include "session/streamer/limiters.hpp"

namespace qm::session::streamer {

using proto::PeerId;
using proto::StreamId8;
using ConnId = std::uint64_t;
using HelloNonce = proto::ZeroizingArray<proto::kHelloNonceSize>;

// The admission source the endpoint counted a connection under; kind 0xFF: none.
struct AdmissionSource {
    std::uint8_t kind{0xFF};
    std::array<std::uint8_t, 32> bytes{};
    bool known() const noexcept { return kind != 0xFF; }
    friend bool operator==(const AdmissionSource&, const AdmissionSource&) = default;
};

// The relay-only limit and the direct-settle time of each connection's path timer.
struct PathTimerLimits {
    std::uint64_t relay_only_limit_us{0};
    std::uint64_t direct_settle_us{0};
};

struct QualityThresholds {
    std::uint64_t rtt_fair_us{80'000};
    std::uint64_t rtt_poor_us{150'000};
    std::uint32_t loss_fair_ppm{10'000};
    std::uint32_t loss_poor_ppm{50'000};
};

struct StreamSettings {
    bool forwarding_enabled{false};
    std::uint64_t upload_bps{0};
    std::vector<std::string> relay_urls;
    std::uint64_t invite_ttl_s{14'400};  // four hours
    rate::RatePolicyConfig rate_policy;
    QualityThresholds quality_thresholds;
    PathTimerLimits path_timer_limits{9'000'000, 2'000'000};  // the viewer's own limits
    std::set<PeerId> seen_keys;
    std::set<PeerId> trusted_keys;
    std::uint32_t viewer_cap{10};
    std::uint32_t max_pending{4};
    std::uint16_t invite_max_uses{0};
    proto::AppVersion min_app_version{};
    bool require_approval{false};

    bool trusts_relay(const std::string& url) const;
};

// How viewers reach the streamer.
struct EndpointAddress {
    std::vector<proto::SocketAddr> direct;
    std::optional<std::string> relay_url;
    std::optional<std::string> name;
    friend bool operator==(const EndpointAddress&, const EndpointAddress&) = default;
};

// What Admit announces.
struct VideoParams {
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint8_t fps{0};
    std::uint8_t param_a{0};
    std::uint8_t param_b{0};
    bool audio{false};
    proto::VideoCodec codec{proto::VideoCodec::H264};
    friend bool operator==(const VideoParams&, const VideoParams&) = default;
};

struct LiveStream {
    EndpointAddress address;
    InviteCode invite_code;
    std::uint64_t invite_expires_unix_s{0};
    std::uint16_t invite_max_uses{0};
    StreamId8 stream_epoch{};
    // Absent until the encoder's parameters are known: a viewer is then refused, never told a made-up codec.
    std::optional<VideoParams> video;
};

struct HelloInfo {
    std::string name;
    proto::KeyFingerprint fingerprint{0};
    std::uint16_t caps{0};
    bool seen_before{false};
};

enum class PeerState : std::uint32_t { Connected = 0, Pending = 1, Admitted = 2 };

enum class AdmissionKind : std::uint8_t { Invite = 0, SingleUseInvite = 1, UserApproved = 2, PreApproved = 3 };

struct PeerRecord {
    ConnId conn_id{0};
    PeerId peer{};
    AdmissionSource source;
    PeerState state{PeerState::Connected};
    std::uint64_t hello_deadline_us{0};
    std::uint64_t state_since_us{0};  // entry time of Pending, then of Admitted
    std::uint32_t pending_invite{0};
    std::optional<InviteCode> invite_code;  // the code a waiting viewer presented
    AdmissionKind admission_kind{AdmissionKind::Invite};
    std::optional<HelloInfo> hello;
    bool hello_accepted{false};
    bool media_active{false};
    std::uint8_t relay_only{0};
    viewer::DirectPathTimer path_timer{0, 0, 0};
    std::uint32_t control_seq{0};
    std::uint32_t message_count{0};
    std::optional<std::uint64_t> loss_ppm;
    std::optional<std::uint64_t> rtt_us;
    std::uint32_t frames_dropped{0};
    TokenBucket message_bucket;
    SecondCounter feedback_counter;
    SecondCounter ping_counter;
    SecondCounter share_counter;
    SecondCounter report_counter;
    // The control stream the greeting came on, and the nonce every signed record for it is bound to.
    bool control_open{false};
    HelloNonce hello_nonce;

    bool admitted() const noexcept { return state == PeerState::Admitted; }
    bool pending() const noexcept { return state == PeerState::Pending; }
};

}  // namespace qm::session::streamer
