#pragma once
// The streamer's side of one viewer for the viewer's end-to-end tests: the least of a streamer that a
// viewer session can watch.
//
// - Accepts the control stream, reads the Hello (decoded with the wire vocabulary), authenticates the link
//   and admits the viewer with a signed Admit for its key and hello nonce.
// - Sends signed frames on frame streams at a fixed interval from the viewer's first feedback report (so
//   that no frame races the admission on another stream) until the viewer leaves or `frames` were made: a
//   key frame first and after every key-frame request; the frame numbered `dropped_frame` is signed but
//   never sent.
// - Decodes every datagram the viewer sends with the wire vocabulary's decoder (feedback reports are kept,
//   clock pings answered with a pong on its own clock, which runs `clock_lead` ahead of the viewer's
//   session clock's epoch) and every control record (key-frame requests counted, the viewer's leaving).
// - Ends once the viewer has left and the connection has closed (or 3 s after the last frame).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/quic.hpp"
#include "proto/control_message.hpp"
#include "proto/datagram.hpp"
#include "proto/signer.hpp"
#include "rt/clock.hpp"
#include "rt/notify.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/link/link.hpp"

namespace qm::session::viewer::e2e {

struct StreamerPlan {
    std::uint32_t frames{300};  // at most
    std::uint32_t dropped_frame{20};
    rt::Duration frame_interval{std::chrono::milliseconds(33)};
    std::size_t payload_bytes{3000};
    rt::Duration frame_deadline{std::chrono::seconds(1)};
    std::chrono::microseconds clock_lead{std::chrono::seconds(5)};
};

struct StreamerLog {
    bool admitted{false};
    std::vector<proto::Feedback> reports;          // every feedback datagram, decoded, in arrival order
    std::uint32_t undecodable{0};                  // datagrams or records the vocabulary refused
    std::vector<std::uint32_t> keyframe_requests;  // for each request, the next frame number at its arrival
    std::vector<std::uint32_t> key_frames;         // numbers of the key frames sent
    std::vector<std::uint32_t> sent_frames;        // numbers of the frames handed to their streams
    std::uint32_t pongs{0};
    bool viewer_left{false};
};

class TestStreamer {
  public:
    TestStreamer(transport::LinkHandle link, std::shared_ptr<const proto::Signer> signer, proto::StreamId8 tag);

    p2p::Task<void> serve(StreamerPlan plan);

    const StreamerLog& log() const noexcept { return log_; }
    // Where its clock reads `clock_lead`: the instant `serve` started.
    rt::Instant epoch() const noexcept { return epoch_; }

  private:
    p2p::Task<bool> admit(transport::ControlChannel& control);
    p2p::Task<void> read_datagrams(std::chrono::microseconds clock_lead);
    p2p::Task<void> read_records(transport::ControlRecvHalf& recv);
    p2p::Task<void> send_frames(const StreamerPlan& plan);
    std::uint64_t clock_us(std::chrono::microseconds lead) const;

    transport::LinkHandle link_;
    std::shared_ptr<const proto::Signer> signer_;
    proto::StreamId8 tag_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant epoch_{};
    rt::Event first_report_;
    rt::Event left_;
    bool keyframe_wanted_{false};
    std::uint32_t next_frame_{0};
    StreamerLog log_;
};

}  // namespace qm::session::viewer::e2e
