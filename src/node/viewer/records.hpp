#pragma once
// What the viewer task keeps of each watch, and what it exchanges with the watch tasks: the updates a watch
// task sends up, the statistics record it writes for the tile's overlay, and the start of a watch task.
//
// Guarantees: `WatchLinkStats` is read and written field by field with atomics, without a lock, so a reader
// may see fields of two successive samples; `kNoValue` marks an absent 32-bit field.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "node/event.hpp"
#include "node/handle.hpp"
#include "node/viewer/dial.hpp"
#include "node/watch.hpp"
#include "proto/ticket.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "session/viewer/viewer_types.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::node::viewer {

using TileId = std::uint32_t;

// The watch commands' tags (node/watch.hpp carries the item: `value` the tile, `wide` the attach id).
inline constexpr std::uint32_t kTileAssignedTag = 0;
inline constexpr std::uint32_t kKeyFrameWantedTag = 1;
inline constexpr std::uint32_t kRetryTag = 2;
static_assert(kWatchEndTag == 3);

inline constexpr std::size_t kMaxWatches = 4;
inline constexpr std::size_t kMaxKnownStreamers = 1024;
inline constexpr std::size_t kWatchUpdateCapacity = 32;

// The stream format a streamer's admission announces.
struct TileFormat {
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint16_t capabilities{0};
    std::uint8_t profile{0};
    std::uint8_t level{0};
    std::uint8_t frame_rate{0};
    std::uint8_t codec{0};
    bool audio{false};
    friend bool operator==(const TileFormat&, const TileFormat&) = default;
};

namespace update {
struct StatusChanged {
    std::string watch_id;
    std::optional<std::string> required_app_version;
    bool blocked{false};
    bool retry_waiting{false};
    WatchState state{WatchState::Connecting};
    std::optional<WatchMessage> message;
    friend bool operator==(const StatusChanged&, const StatusChanged&) = default;
};
struct TileWanted {
    std::string watch_id;
    std::uint64_t attach_id{0};
    TileFormat format;
    friend bool operator==(const TileWanted&, const TileWanted&) = default;
};
struct TileReleased {
    std::string watch_id;
    std::uint64_t attach_id{0};
    friend bool operator==(const TileReleased&, const TileReleased&) = default;
};
}  // namespace update

using WatchUpdate = std::variant<update::StatusChanged, update::TileWanted, update::TileReleased>;

struct WatchLinkStats {
    static constexpr std::uint32_t kNoValue = 0xFFFF'FFFF;
    std::atomic<std::uint64_t> media_faults{0};  // lost-media anomalies while watching
    std::atomic<std::uint32_t> one_way_delay_us{kNoValue};
    std::atomic<std::uint32_t> rtt_us{kNoValue};
    std::atomic<std::uint32_t> playout_delay_us{0};
    // For the tile's panel: the bytes on the wire of every frame and audio packet taken for the tile (a
    // running count the viewer turns into a rate), whether the connection goes through a relay now, and
    // the arrival jitter the playout delay measures.
    std::atomic<std::uint64_t> received_bytes{0};
    std::atomic<bool> relayed{false};
    std::atomic<std::uint32_t> jitter_us{kNoValue};
};

// A watch's frame slot table counters, copied every 100 ms and when a connection ends, for whoever watches
// the watch (tests, diagnostics); each field is stored by itself.
struct WatchFrameStats {
    std::atomic<std::uint64_t> frames_late{0};
    std::atomic<std::uint64_t> frames_dropped{0};
    std::atomic<std::uint64_t> stage_refusals{0};
    std::atomic<std::uint64_t> released_from_shards{0};
    std::atomic<std::uint64_t> statistics_resets{0};
};

// How a watch reaches the streamer; empty: `transport::dial_peer` on the watch's endpoint.
using Dialer = std::function<asio::awaitable<transport::TransportResult<transport::DialedConnection>>(
    transport::DialTarget target)>;

// What a watch task is started with.
struct WatchTaskStart {
    std::string watch_id;
    transport::DialTarget dial;
    std::optional<transport::DialTarget> direct_only;  // the retry without the relay
    std::string display_name;
    proto::PeerId own_key{};
    proto::PeerId streamer_key{};
    proto::StreamToken stream_token{};
    session::viewer::ViewerSessionConfig session_config{};
    rt::Instant time_origin{};
    std::uint32_t value32{0};
    std::uint16_t value16{0};
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    std::shared_ptr<class PlayerControl> player;
    rt::Sender<WatchUpdate> updates;
    rt::Receiver<WatchCommand> commands;
    std::shared_ptr<WatchLinkStats> link_stats;
    std::shared_ptr<WatchFrameStats> frame_stats;  // none: not copied
    rt::WatchReceiver<std::uint8_t> share_setting;
    bool has_share_setting{false};
    Dialer dialer;      // empty: the endpoint's dial
    RandomFill random;  // empty: the system's random source
};

// The watch task's body; the viewer spawns one per started watch.
using WatchLauncher = std::function<asio::awaitable<void>(WatchTaskStart)>;

struct WatchSummary {
    std::string watch_id;
    std::string fingerprint;
    std::optional<std::string> streamer_name;
    bool muted{false};
    bool focused{false};
    bool popped_out{false};
    WatchState state{WatchState::Confirming};
    std::uint8_t volume{100};
};

struct WatchHandle {
    rt::Sender<WatchCommand> commands;
    rt::JoinHandle<void> task;
    rt::TaskId task_id{0};
};

struct WatchRecord {
    WatchSummary summary;
    proto::Ticket ticket;
    std::optional<std::string> custom_relay_host;
    std::optional<std::string> required_app_version;
    bool blocked{false};
    bool retry_waiting{false};
    WatchState state{WatchState::Confirming};
    std::optional<WatchMessage> message;
    KnownStreamerMatch known_streamer;
    std::optional<TileId> tile;
    std::optional<WatchHandle> handle;
    std::shared_ptr<WatchLinkStats> link_stats;
    std::uint64_t attach_id{0};
    std::optional<TileFormat> tile_format;
    std::uint64_t last_presented{0};       // the stage's first counter at the previous tick
    std::uint64_t last_received_bytes{0};  // the link stats' byte count at the previous tick
    bool streamer_remembered{false};

    const std::string& id() const { return summary.watch_id; }
};

}  // namespace qm::node::viewer
