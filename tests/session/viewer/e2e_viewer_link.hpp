#pragma once
// The viewer's side of one watch over a real media link, for the end-to-end tests: it runs a
// `ViewerSession` on the link as the watch task does, with the least glue the session needs.
//
// What it feeds the session:
// - `Connected` once the control stream is open (relay_only from the link's path list, a fresh hello nonce);
// - every streamer record that passes the record length check, the signature check against the streamer's
//   key over this viewer's key and hello nonce, the decoder and the vocabulary's checks; anything else read
//   on the control stream is `ProtocolViolation`;
// - every frame of the admitted stream whose signature verifies (a frame of another stream is dropped, a bad
//   signature is `FrameSignatureFailed{false}`), the intake's strikes as `FrameOutcome{0}` each, frames it
//   lost as `FrameOutcome{4}`, the end of the frames as `ConnectionClosed` (the peer's code, else none);
// - clock pings (at most one per 100 ms) and pongs that decode, and a `Tick` every 50 ms.
// What it does with the actions:
// - control messages are encoded and written in order by one writer, each within 1 s; a write that misses
//   it closes the connection with code 6;
// - feedback and clock datagrams are encoded and sent at once (the pong with its send time);
// - `CloseConnection` goes through the same writer, after the records before it: code 1 first finishes the
//   control stream (at most 250 ms), any other code closes at once;
// - playback, status and dial requests are only logged: one run is one connection. Relaying is dormant, so
//   its actions are counted as unhandled.
// Audio datagrams are not fed: the streamer of these tests sends none.
// Everything runs on the connection's executor and reads time from that executor's clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "p2p/quic.hpp"
#include "proto/datagram.hpp"
#include "proto/zeroizing.hpp"
#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "session/viewer/viewer_session.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/link/link.hpp"

namespace qm::session::viewer::e2e {

// What the run did, for the test to read afterwards.
struct ViewerLog {
    std::vector<std::uint32_t> accepted_frames;    // numbers of frames the session let through, in order
    std::vector<proto::Feedback> feedback_sent;    // reports that went out as datagrams, in order
    std::vector<std::uint64_t> keyframe_requests;  // session times at which one was written
    std::vector<ViewerStatus> statuses;
    std::vector<std::uint32_t> close_codes;
    std::uint32_t refused_records{0};  // streamer records that failed a check
    std::uint32_t bad_frames{0};       // frames whose signature did not verify
    std::uint32_t send_failures{0};    // actions that could not be encoded, queued or sent
    std::uint32_t unhandled{0};        // dial and relaying actions
};

class ViewerLinkDriver {
  public:
    ViewerLinkDriver(transport::LinkHandle link, ViewerSession& session, proto::VerifyingKey streamer,
                     proto::PeerId viewer);

    // Watches for at least `duration` and then until `enough` holds (when given), at most `limit` in all, or
    // until the session ends; then leaves, and returns once the writer has closed the connection and every
    // task of the run has ended.
    p2p::Task<void> watch_for(rt::Duration duration, std::function<bool()> enough = {},
                              rt::Duration limit = std::chrono::seconds(60));

    const ViewerLog& log() const noexcept { return log_; }

  private:
    struct Close {
        std::uint32_t code{0};
    };
    using Outgoing = std::variant<proto::ZeroizingBytes, Close>;

    void feed(const ViewerSessionInput& input);
    void perform(std::uint64_t now_us, const ViewerAction& action);
    void queue_record(proto::ProtoResult<proto::ZeroizingBytes> record);
    void send(proto::ProtoResult<std::vector<std::uint8_t>> datagram);
    void on_frame(const transport::ReceivedFrame& frame);
    std::optional<input::Control> check_streamer_record(std::span<const std::uint8_t> record) const;

    p2p::Task<void> write_records(rt::Receiver<Outgoing> queue);
    p2p::Task<void> read_records();
    p2p::Task<void> read_frames();
    p2p::Task<void> read_datagrams();
    p2p::Task<void> tick();

    transport::LinkHandle link_;
    ViewerSession& session_;
    proto::VerifyingKey streamer_;
    proto::PeerId viewer_;
    std::shared_ptr<rt::Clock> clock_;
    std::optional<transport::ControlChannel> control_;
    rt::Sender<Outgoing> outgoing_;
    std::optional<transport::StreamFrameChecker> checker_;  // set while an admission is live
    std::optional<std::uint32_t> frame_in_hand_;             // the number of the frame being fed
    std::optional<rt::Instant> last_ping_;
    ViewerLog log_;
};

}  // namespace qm::session::viewer::e2e
