#pragma once
// A whole engine for the two-engine runs: the runtime task on a runtime thread of its own (real clock) with
// the streamer side and the viewer side, its endpoint bound as the application binds it (no relays), and its
// media on the X display and sound server it is given. The viewer's player is the node's own start with
// playback's bodies on that display and server, wrapped so that the test sees every access unit the viewer
// handed its stage; its watches dial as they do by themselves, and the test sees each connection's counters.
//
// Guarantees: commands go through the handle as the application sends them; events are read from one
// subscription made before the first command; dropping the engine closes its command channel, waits (at most
// 10 s) for the runtime task's done signal, closes the endpoint and stops the runtime thread.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/playback/tile_stats.hpp"
#include "node/handle.hpp"
#include "node/media_holder.hpp"
#include "node/runtime.hpp"
#include "rt/runtime.hpp"
#include "transport/link/counters.hpp"

namespace qm::integration {

// One access unit as the viewer submitted it to its stage.
struct SubmittedUnit {
    std::uint32_t number{0};
    std::vector<std::uint8_t> payload;
};

class Engine {
  public:
    // `seed` fills the identity's 32 seed bytes. The error says what failed.
    static std::expected<std::unique_ptr<Engine>, std::string> start(std::uint8_t seed, std::string name,
                                                                     node::MediaEnvironment media);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Queued as the application queues it: false when refused (busy or ended).
    bool send(node::NodeCommand command);
    // Reads events until `wanted` holds for one (true) or `limit` passes (false); every event read is kept.
    bool wait_event(const std::function<bool(const node::NodeEvent&)>& wanted, std::chrono::milliseconds limit);
    // The events read so far, in order.
    const std::vector<node::NodeEvent>& events() const { return seen_; }
    // The current invite's link, once the stream has published one (at most `limit`).
    std::optional<std::string> wait_invite(std::chrono::milliseconds limit);

    const proto::PeerId& key() const { return key_; }
    // The UDP ports the endpoint listens on.
    std::vector<std::uint16_t> ports() const;
    // The UDP port the endpoint listens on for IPv4, if any.
    std::optional<std::uint16_t> ipv4_port() const;
    // What the viewer handed its stage so far.
    std::vector<SubmittedUnit> submitted() const;
    std::size_t submitted_count() const;
    // The 95th percentile of the encode times this engine's video pipeline published last (its telemetry),
    // once a pipeline has run.
    std::optional<std::uint32_t> encode_p95_us() const;
    // Switches the viewer's stage to smooth or immediate presenting (no page command does); false before
    // the viewer started its player.
    bool set_stage_smooth(bool smooth);
    // The last figures the viewer gave a tile's statistics panel (its telemetry), if any.
    std::optional<media::TileStats> last_overlay() const;
    // A counter summed over the connections this engine's watches dialled.
    std::uint64_t link_counter(transport::LinkCounter which) const;
    // The frame slot table's counters summed over this engine's watches (the last copy each made).
    std::uint64_t released_from_shards() const;
    std::uint64_t playout_statistics_resets() const;
    // How many connections this engine's watches dialled.
    std::size_t connections() const;
    // How each of them ended, in the order they were dialled ("open" while it runs).
    std::vector<std::string> connection_ends() const;

    struct Recorder;

  private:
    Engine() = default;

    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<transport::TransportEndpoint> endpoint_;
    std::shared_ptr<node::MediaHolder> video_holder_;
    std::optional<node::NodeHandle> handle_;
    std::optional<rt::DoneWaiter> done_;
    std::optional<rt::BroadcastReceiver<node::NodeEvent>> events_;
    std::vector<node::NodeEvent> seen_;
    proto::PeerId key_{};
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace qm::integration
