#pragma once
// The streamer task: the one task on the engine thread that owns everything the streamer side holds (the
// forwarding-tree session, the viewer table with its per-viewer tasks, the media record, the throttled
// events and the status figures) and the only one that changes it. Other tasks talk to it through channels.
//
// Guarantees:
// - Each pass waits on every enabled source at once, starting at a branch drawn from a seeded generator, so
//   no source starves another; the winner is handled completely before the next wait. The loop ends only
//   when the command channel closes.
// - At most 64 viewers: a 65th connection is closed with code 7 and never reaches the session or the page.
// - Every happening goes to the session as one event; its actions are carried out in order, a nested step
//   (a viewer dropped inside an action) completely before the outer list goes on (actions.cpp).
// - A viewer's peer message for a serial no longer in the table is dropped (an attached link is released).
// - A finished peer or sender task that failed while its viewer is still listed is a fault of kind 6 (its
//   sending stops first); one that was stopped on purpose is not.
// - streamStatus and viewers reach the page at most four times a second each; errors go out at once.
// - At the end every viewer entry and every sender's input is dropped (their channels close) and the peer
//   and sender tasks get 500 ms to finish before they are cancelled.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>

#include <asio/awaitable.hpp>

#include "node/runtime.hpp"
#include "node/streamer/fanout.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "node/streamer/live.hpp"
#include "node/streamer/media_io.hpp"
#include "node/streamer/peer.hpp"
#include "node/streamer/status.hpp"
#include "node/streamer/throttle.hpp"
#include "node/streamer/tiers.hpp"
#include "rt/task.hpp"
#include "session/streamer/session.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/fec/fec_link.hpp"

namespace qm::node::streamer {

inline constexpr std::size_t kMaxViewers = 64;
inline constexpr std::chrono::milliseconds kSessionTick{20};
inline constexpr std::chrono::milliseconds kStatusTick{250};
inline constexpr std::chrono::milliseconds kPeerTasksStopLimit{500};
inline constexpr std::uint32_t kCloseTableFull = 7;
inline constexpr std::uint8_t kAnomalyDropped = 4;
inline constexpr std::uint8_t kAnomalyTaskFailed = 6;

struct ViewerEntry {
    rt::Sender<PeerCommand> commands;
    rt::TaskId peer_task{0};
    transport::LinkHandle link;       // after LinkAttached
    std::uint64_t udp_bytes_sent{0};  // at the last status step
    std::optional<transport::PathStatsSnapshot> stats_baseline;
    std::uint16_t fec_switch{0};
    std::uint16_t fec_loss{0};
    std::uint16_t fec_usable{0};
    std::uint32_t lost_frames_sum{0};
    std::uint32_t latest_loss_ppm{0};
    std::uint8_t reply_class{2};
    bool send_wanted{false};
    bool reported{false};  // a feedback report came: the viewer's session takes frames from now on
    std::shared_ptr<SenderStats> sender_stats;  // while its sender runs
    std::optional<rt::TaskId> sender_task;      // with sender_stats
    std::uint64_t sender_failed_seen{0};        // the sender's failed count at the last status step
};

// What the status reports between steps.
struct StatusValues {
    std::string state{"offline"};
    std::uint32_t upload_bps{0};
    std::uint32_t bitrate_bps{0};
    std::optional<std::string> codec;
    std::vector<ViewerRow> rows;
};

struct StreamerOptions {
    std::uint64_t select_seed{0};
    // The admitted connections; none: taken from the endpoint (none without an endpoint).
    std::optional<rt::Receiver<transport::AcceptedPeer>> accepted;
    // The media calls; a call left empty is the node's own on the start's media environment.
    MediaStarts media;
    // The Unix clock in milliseconds (the system's by default).
    std::function<std::uint64_t()> unix_ms;
    // The source listing the game-only audio looks the source's process up in; empty: the listing of the
    // start's display.
    SourceLister lister;
    // Whether one program's sound can be captured (the sound server's answer; read once, on a blocking
    // thread, at the first game-only request); empty: the start's sound server.
    std::function<std::int64_t()> audio_capability;
    // The random bytes of stream ids and invite codes; empty: the system's.
    std::function<bool(std::span<std::uint8_t>)> random;
    // The figures the frame-rate tip reads, which media threads publish: the GPU load and the capture's
    // pacing (its cadence result); none: the process-wide ones that the running pipeline writes.
    const std::atomic<std::uint32_t>* gpu_load{nullptr};
    const media::CadencePublication* capture_pacing{nullptr};
};

// The streamer's state and its handlers, apart from the loop that feeds them (tests drive it directly).
class Streamer {
  public:
    Streamer(StreamerStart start, StreamerOptions options, asio::any_io_executor executor);
    ~Streamer();

    // The loop's handlers.
    void route_command(const NodeCommand& command);
    void route_peer_message(PeerMessage message);
    void new_viewer(transport::AcceptedPeer peer);
    void task_finished(rt::JoinSet<void>::Finished finished);
    void session_tick();
    void status_step();
    // The status step's link memory and automatic tier (`live`).
    void tier_status_step(std::uint64_t now_us);
    void accept_queue_closed();
    // A command, with those that wait for the stream's end (stop).
    asio::awaitable<void> handle_command(NodeCommand command);
    asio::awaitable<void> pipeline_event(media::PipelineEvent event);
    asio::awaitable<void> video_restart_done(rt::TaskOutcome<VideoRestartOutput> outcome);
    void audio_job_done(rt::TaskOutcome<AudioJobOutput> outcome);
    void audio_job_deadline_passed();
    asio::awaitable<void> start_deadline_passed();
    void video_frame(media::EncodedVideoFrame frame);
    void audio_packet(media::AudioPacket packet);

    // Going live (live.cpp) and the commands that wait (commands.cpp).
    asio::awaitable<void> go_live(const cmd::GoLive& command);
    asio::awaitable<SourceProcess> find_source_process(media::SourceId source, AudioMode mode);
    asio::awaitable<void> set_audio_mode(AudioMode mode);
    void start_audio_restart();
    asio::awaitable<void> restart_requested();

    // The invite (invite_refresh): the current one to the channel and the page, a new one, a refresh.
    void build_invite_links();
    void rotate_invite();
    void refresh_watch_changed(std::expected<void, rt::RtError> change);

    // The stop step: the one way a stream ends (no error for the user's stop and the engine's close).
    asio::awaitable<void> end_stream(std::optional<NodeErrorKind> error, std::uint8_t reason);

    // What going live and the rebuilds hand the task.
    // A new stream's record: the key-frame spacing, the frame-rate tip and the forwarder's drop count start
    // afresh with it.
    void create_live(LiveRecord record) {
        live_ = std::move(record);
        keyframe_ = {};
        fps_tip_ = {};
        // A pacing sample published before this stream is not one of its own.
        fps_tip_.pacing_samples_seen = pacing_sample().samples;
        dropped_frames_seen_ = 0;
    }
    void set_video_restart(rt::JoinHandle<VideoRestartOutput> task) { video_restart_ = std::move(task); }
    void set_audio_job(AudioJob job) { audio_job_ = std::move(job); }

    // Forwarding-tree driving (actions.cpp).
    void apply_session_event(session::streamer::StreamerSessionEvent event);
    void decide_viewer(const proto::PeerId& key, std::uint8_t decision);
    void drop_viewer(std::uint64_t serial);
    void end_viewer(std::uint64_t serial, std::uint8_t closed);
    void stop_sending(std::uint64_t serial);
    void start_sending(std::uint64_t serial);
    void emit_error(NodeErrorKind kind);
    void set_stream_state(std::string state);

    bool live() const noexcept { return live_.has_value(); }
    const std::optional<LiveRecord>& live_record() const noexcept { return live_; }
    bool restart_running() const noexcept { return video_restart_.has_value(); }
    const std::optional<AudioJob>& audio_job() const noexcept { return audio_job_; }
    bool refresh_watch_held() const noexcept { return refresh_watch_.has_value(); }
    VideoPipelineSlot& video_slot() noexcept { return video_slot_; }
    AudioCaptureSlot& audio_slot() noexcept { return audio_slot_; }
    std::uint64_t now_us() const;
    const std::unordered_map<std::uint64_t, ViewerEntry>& viewers() const noexcept { return viewers_; }
    const session::streamer::StreamerSession& session() const noexcept { return *session_; }
    const std::vector<Subscriber>& subscribers() const noexcept { return subscribers_; }
    const std::optional<transport::StreamFrameSigner>& frame_signer() const noexcept { return frame_signer_; }
    session::streamer::StreamerSession& session() noexcept { return *session_; }
    MediaForwarding& media() noexcept { return media_; }
    std::uint32_t smoothed_loss() const noexcept { return smoothed_loss_; }
    const StatusValues& status() const noexcept { return status_; }
    std::uint8_t game_volume() const noexcept { return game_volume_; }
    AudioMode audio_mode() const noexcept { return audio_mode_; }

    // The loop until the command channel closes, then the end of the task (loop.cpp).
    asio::awaitable<void> run(rt::Receiver<NodeCommand>& commands);
    asio::awaitable<void> finish();

    // One session action, as a step carries it out.
    void perform(session::streamer::SessionAction& action);

  private:
    void send_control(session::streamer::SendControl& action);
    void disconnect(std::uint64_t serial, std::uint32_t code);
    void send_clock_pong(const session::streamer::SendClockPong& action);
    void set_target_bitrate(std::uint32_t bps);
    void publish_viewers();
    void mark_live();
    bool post_peer_command(std::uint64_t serial, PeerCommand command);
    StreamStatusEvent status_event() const;
    void emit_status_throttled();
    void link_attached(std::uint64_t serial, transport::LinkHandle link);
    void link_stats_step();
    std::optional<std::uint32_t> session_target();
    PacingSample pacing_sample() const noexcept { return read_pacing_sample(*options_.capture_pacing); }
    void install_video_restart(VideoRestartOutput&& output);
    void install_audio_job(AudioJobOutput&& output);
    void spawn_stop_only_audio_job();
    void spawn_audio_job(AudioMode mode);
    // A slot that is empty while no rebuild of its medium holds it was given up: a fresh one takes its place.
    void renew_given_up_slots();
    void fan_out_frame(media::EncodedVideoFrame frame);
    void apply_viewer_send_params(std::uint64_t serial);
    bool draw_random(std::span<std::uint8_t> out);
    std::uint64_t unix_seconds() const { return options_.unix_ms() / 1000; }
    std::string display_name() const;

    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant origin_;
    StreamerOptions options_;
    std::shared_ptr<const proto::Signer> identity_;  // the session refers to it: released after the session
    std::unique_ptr<session::streamer::StreamerSession> session_;
    std::shared_ptr<transport::TransportEndpoint> endpoint_;
    rt::BroadcastSender<NodeEvent> events_;
    std::shared_ptr<rt::BlockingPool> blocking_;

    StatusValues status_;
    EventThrottle throttle_;
    LinkMemory link_memory_;
    std::uint32_t smoothed_loss_{kLossAtLive};
    KeyframeAfterLoss keyframe_;
    FpsTip fps_tip_;
    std::uint64_t dropped_frames_seen_{0};

    std::optional<LiveRecord> live_;
    std::optional<rt::JoinHandle<VideoRestartOutput>> video_restart_;
    std::optional<AudioJob> audio_job_;
    std::optional<transport::TicketReceiver> refresh_watch_;
    std::optional<std::uint32_t> target_bps_;  // the session's last target bitrate

    MediaForwarding media_;
    std::optional<transport::StreamFrameSigner> frame_signer_;  // the live stream's, from its first frame
    transport::fec::StreamerFecEncoder fec_encoder_;
    std::vector<Subscriber> subscribers_;
    VideoPipelineSlot video_slot_;
    AudioCaptureSlot audio_slot_;
    SlotRenewal video_renewal_;
    SlotRenewal audio_renewal_;
    std::uint8_t game_volume_{100};
    AudioMode audio_mode_{AudioMode::AllPcAudio};
    std::optional<std::int64_t> audio_capability_;
    MediaHostHandle listing_host_;
    std::optional<rt::WatchReceiver<std::string>> display_name_;
    std::optional<rt::WatchSender<CurrentInvite>> current_invite_;

    std::unordered_map<std::uint64_t, ViewerEntry> viewers_;
    std::uint64_t next_serial_{0};
    rt::Sender<PeerMessage> messages_tx_;
    rt::Receiver<PeerMessage> messages_rx_;
    rt::JoinSet<void> tasks_;  // the viewers' peer and sender tasks
    std::unordered_map<rt::TaskId, std::uint64_t> task_viewer_;
    std::optional<rt::Receiver<transport::AcceptedPeer>> accepted_;
    std::optional<rt::AbortOnDrop<void>> accept_pump_;
    bool accepting_{true};
    rt::SelectRng rng_;
};

// The task the runtime spawns for the streamer side.
asio::awaitable<void> streamer_task(StreamerStart start, StreamerOptions options = {});

// The runtime's sides with this streamer and no viewer side (`viewer::with_viewer_side` adds it).
SideTasks streamer_side_tasks(StreamerOptions options = {});

}  // namespace qm::node::streamer
