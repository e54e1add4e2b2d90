#pragma once
// The viewer's side of one watch over a dialled link, around the real viewer session: as much of a watch
// task as the streamer's end-to-end suites need.
//
// - `start` opens the control stream, feeds `Connected` with a fresh hello nonce and writes the session's
//   Hello (with the invite code as its token, in the version the options name) within 1 s.
// - Every streamer record is checked as a watch must: envelope, length bounds, the Ed25519 signature with
//   the streamer's key over this viewer's key and nonce, the body, Admit's fields and the record's binding;
//   a record that passes is fed as `Control` with its stream field, one that fails as `ProtocolViolation`.
// - Frames from the intake are checked against the admitted stream tag and the streamer's key and fed as
//   `FrameReceived` (first arrival = when the frame stream was taken); a `Tick` every 50 ms lets the session
//   cut its feedback reports, which go out as datagrams; clock pongs are fed back.
// - The session's `CloseConnection` closes with its code (unless `closes_itself` is off); the connection's
//   end is fed as `ConnectionClosed` with the peer's code, and kept.
// Everything runs on the one executor given. `stop` aborts the driver's tasks, which unwind when the loop
// next runs them: destroy the driver only after that.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "proto/control_message.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "session/streamer/session_types.hpp"
#include "session/viewer/viewer_session.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/link/link.hpp"

namespace qm::session::streamer::e2e {

struct WatchOptions {
    viewer::ViewerIdentity identity;
    viewer::ViewerSessionConfig config{};
    proto::AppVersion app_version{1, 0, 0};
    std::uint16_t caps{proto::kCapsFecRx};
    std::optional<InviteCode> invite;
    // The Hello's protocol version (its envelope's too): another than the current one makes an older or a
    // newer viewer's greeting with the same fields.
    std::uint8_t hello_version{proto::kCurrentVersion};
    // False: a viewer that leaves the close to the streamer (its session's CloseConnection is not carried
    // out), so that the streamer's own close code reaches it.
    bool closes_itself{true};
    // True: a viewer admitted with kCapsFecRx takes frames as error-corrected shards too (the link's stream
    // is set on at the admission, and its window follows the accepted frames), as the viewer's connection
    // does.
    bool rebuilds_fec{false};
    // Shown every frame that passed the checks, and every datagram from the streamer as it came (a
    // recording viewer keeps them).
    std::function<void(const transport::ReceivedFrame&)> on_accepted_frame;
    std::function<void(std::span<const std::uint8_t>)> on_datagram;
};

// One streamer record as the watch saw it (every record is kept, those that fail their checks too).
struct SeenRecord {
    proto::Envelope envelope;
    bool verified{false};  // signature, body and binding all passed
    std::optional<proto::ControlMessage> message;
    p2p::Bytes bytes;  // envelope, body and signature as they came
};

class WatchDriver {
public:
    WatchDriver(asio::any_io_executor executor, std::shared_ptr<transport::MediaLink> link, WatchOptions options);
    ~WatchDriver();
    WatchDriver(const WatchDriver&) = delete;
    WatchDriver& operator=(const WatchDriver&) = delete;

    void start();
    void stop();

    const viewer::ViewerSession& session() const { return session_; }
    const std::vector<SeenRecord>& records() const { return records_; }
    const std::optional<transport::CloseReason>& closed() const { return closed_; }
    const viewer::HelloNonce& hello_nonce() const { return nonce_; }
    std::uint64_t frames_accepted() const { return frames_accepted_; }
    std::uint64_t frames_refused() const { return frames_refused_; }
    std::uint64_t reports_sent() const { return reports_sent_; }
    const transport::LinkHandle& link() const { return handle_; }

private:
    p2p::Task<void> run();
    p2p::Task<void> perform(viewer::ViewerAction& action);
    p2p::Task<void> write_message(const proto::ViewerControlMessage& message, std::uint32_t seq);
    p2p::Task<void> write_record(std::span<const std::uint8_t> record);
    p2p::Task<void> run_control();
    p2p::Task<void> run_frames();
    p2p::Task<void> run_datagrams();
    p2p::Task<void> run_ticks();
    p2p::Task<void> watch_close();
    void on_record(const p2p::Bytes& record);
    void on_frame(const transport::ReceivedFrame& frame);
    void feed(viewer::ViewerSessionInput input);
    std::uint64_t now_us() const;

    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    transport::LinkHandle handle_;
    WatchOptions options_;
    viewer::ViewerSession session_;
    viewer::HelloNonce nonce_{};
    std::optional<transport::ControlChannel> channel_;
    std::optional<transport::StreamFrameChecker> checker_;
    proto::StreamId8 stream_tag_{};
    rt::Sender<viewer::ViewerSessionInput> inputs_tx_;
    std::optional<rt::Receiver<viewer::ViewerSessionInput>> inputs_rx_;
    std::vector<rt::AbortOnDrop<void>> tasks_;

    std::vector<SeenRecord> records_;
    std::optional<transport::CloseReason> closed_;
    std::uint64_t frames_accepted_{0};
    std::uint64_t frames_refused_{0};
    std::uint64_t reports_sent_{0};
};

}  // namespace qm::session::streamer::e2e
