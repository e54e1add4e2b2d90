#pragma once
// The streamer's side of the session over real links, as far as the end-to-end suites need it: the least
// glue between the streamer session and the media transport.
//
// - Every link handed over becomes one connection of the session (`ViewerConnected`); a task per link takes
//   the viewer's control stream, turns its records into `HelloReceived`, `KeyframeRequested` and the tree
//   messages (a record that does not decode is `ViewerFault` 4), and a second task turns its datagrams into
//   `FeedbackReceived` (with the bytes sent since the viewer's previous report, the connection's smoothed
//   round trip and, as the loss floor, the share of its QUIC packets lost since then) and
//   `ClockPingReceived`. The connection's end is `ViewerGone`.
// - One task takes the events in arrival order, reads the session clock once per event, calls the session
//   and carries out its actions in order before it takes the next event: records are signed with the
//   identity key over the viewer's key and hello nonce and written within 2 s (a write that misses its
//   deadline closes with code 6; either failure comes back as `ViewerFault` 4); `HelloAccepted` marks the
//   link authenticated; `Disconnect` finishes the control stream (so that a final Denied, UpdateRequired or
//   StreamEnded is delivered, at most 250 ms) and closes with the session's code; `SendClockPong` answers
//   with a datagram; `SetTargetBitrate` becomes the rate of the frame source and every link's pacing rate.
// - A `Tick` every `tick_period`. With `send_media`, a frame source at 60 frames a second makes frames of
//   target / 60 bits (the encoder's clamp 0.5..50 Mbit/s), signs each once and sends it on a frame stream to
//   every connection the session started media for, each within `frame_deadline`.
// Everything runs on the one executor given. `stop` aborts the driver's tasks, which unwind when the loop
// next runs them: destroy the driver only after that.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "proto/signer.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "session/streamer/session.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/link/link.hpp"

namespace qm::session::streamer::e2e {

struct DriverOptions {
    std::chrono::milliseconds tick_period{100};
    bool send_media{false};
    std::chrono::milliseconds frame_deadline{300};
};

// What the driver saw, for the tests to check.
struct TargetSample {
    std::uint64_t at_us{0};
    std::uint32_t bps{0};
};
struct ClosedBySession {
    ConnId conn{0};
    std::uint32_t code{0};
};

class StreamerDriver {
public:
    StreamerDriver(asio::any_io_executor executor, std::shared_ptr<const proto::Ed25519Signer> identity,
                   DriverOptions options = {});
    ~StreamerDriver();
    StreamerDriver(const StreamerDriver&) = delete;
    StreamerDriver& operator=(const StreamerDriver&) = delete;

    // Starts the event task, the tick and (with `send_media`) the frame source.
    void start();
    // Ends every task of the driver and releases the links.
    void stop();

    // Queues an event of the streamer itself (a stream start, a user command).
    void post(StreamerSessionEvent event);
    // Hands over an accepted viewer link; its greeting must come within 5 s.
    ConnId add_viewer(std::shared_ptr<transport::MediaLink> link);

    // The session clock: microseconds since the driver was made.
    std::uint64_t now_us() const;
    const StreamerSession& session() const { return session_; }
    const std::vector<TargetSample>& targets() const { return targets_; }
    const std::vector<ClosedBySession>& closes() const { return closes_; }
    std::uint64_t frames_sent() const { return frames_sent_; }
    // The session clock's reading at each feedback report the session took, in order.
    const std::vector<std::uint64_t>& reports_handled() const { return reports_handled_; }
    // Called after every target change, with the new target (for traces).
    std::function<void(const TargetSample&)> on_target;

private:
    struct Viewer;

    p2p::Task<void> run_events();
    p2p::Task<void> perform(SessionAction& action);
    p2p::Task<void> send_control(SendControl& action);
    p2p::Task<void> disconnect(ConnId conn, std::uint32_t code);
    void send_pong(const SendClockPong& action);
    void set_target(std::uint32_t bps);

    p2p::Task<void> run_control(std::shared_ptr<Viewer> viewer);
    p2p::Task<void> run_datagrams(std::shared_ptr<Viewer> viewer);
    p2p::Task<void> watch_close(std::shared_ptr<Viewer> viewer);
    p2p::Task<void> run_ticks();
    p2p::Task<void> run_frames();
    void on_record(Viewer& viewer, const p2p::Bytes& record);
    void on_datagram(Viewer& viewer, const p2p::Bytes& datagram);

    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant epoch_;
    std::shared_ptr<const proto::Ed25519Signer> identity_;
    DriverOptions options_;
    StreamerSession session_;
    rt::Sender<StreamerSessionEvent> events_tx_;
    std::optional<rt::Receiver<StreamerSessionEvent>> events_rx_;
    std::map<ConnId, std::shared_ptr<Viewer>> viewers_;
    ConnId next_conn_{1};
    std::vector<rt::AbortOnDrop<void>> tasks_;

    std::optional<std::uint32_t> target_bps_;
    bool keyframe_wanted_{true};
    std::vector<TargetSample> targets_;
    std::vector<ClosedBySession> closes_;
    std::vector<std::uint64_t> reports_handled_;
    std::uint64_t frames_sent_{0};
};

}  // namespace qm::session::streamer::e2e
