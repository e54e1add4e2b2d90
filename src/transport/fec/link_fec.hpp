#pragma once
// A media link's error correction: one `FecLink` per link, plugged into the link's datagram path (the
// `FecDatagramHooks` its receive task calls) and into its frame intake (the `FecFrameRebuilder` of
// `receive_frame`), over the link's own stream setting, rate gates, frame-record channel and counters.
//
// Guarantees:
// - The link's `fec_stream` is the only stream setting: `reset_fec_link` replaces it through the link, and the
//   datagram path, the send test and the responder all read that one value.
// - The link's `request_send_gate`, `request_gate` and `repair_gate` are the gates of the error-correction code.
// - Complete records and lost-frame notices are try-sent on the link's `frame_records`: a full or closed
//   channel drops a record (counted in `frames_lost`) or a notice (not counted); nothing here waits.
// - Repair requests and repair answers go straight to the QUIC layer's datagram send; each one it accepts
//   adds one to `datagrams_sent`.
// - Every counter the error-correction state raises is added to the link's `LinkCounters` before the call
//   that raised it returns, and each complaint of the responder raises anomaly `UnexpectedDatagram`.
// - Installed once per link, by the first of the operations below; hooks that someone else set on the link
//   are left alone, and the operations then do nothing (the link answers "not usable").
// All of it runs on the link's executor: the hooks and the operations call the QUIC layer.
//
// Operations (the link's side of the error-correction Parts):
// - `update_link_send_params`: starts the datagram receive task, stores the send parameters, ages the sent-frame
//   history, and answers whether this link may take frames as datagrams (FEC wanted, an accepted link, the
//   stream on, datagrams of at least 1,100 bytes) with the stored loss.
// - `reset_fec_link`: starts the datagram receive task and sets the stream; a new stream identity (or a
//   setting from or to Unset) clears the receive state and the sent-frame history; a dialled link whose new
//   stream is on gets its decoder.
// - `advance_fec_window`: after the viewer delivered or gave up a frame, shards of it and of every older
//   frame are stale and their records go.

#include <asio/any_io_executor.hpp>

#include <memory>

#include "transport/datagrams/fec_hooks.hpp"
#include "transport/fec/fec_link.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/media_link.hpp"

namespace qm::transport::fec {

class LinkFec final : public FecDatagramHooks, public FecFrameRebuilder {
  public:
    explicit LinkFec(MediaLink& link);

    std::uint32_t take_shard(MediaLink& link, const proto::VideoShard& shard, p2p::Bytes&& datagram,
                             rt::Instant now) override;
    void take_repair_request(MediaLink& link, p2p::Bytes&& datagram, rt::Instant now) override;
    bool has_open_frames(MediaLink& link) override;
    CheckOutcome check_frames(MediaLink& link, rt::Instant now) override;
    FecFrameRebuilder* frame_rebuilder() noexcept override { return this; }

    std::expected<ReceivedFrame, transport::FrameLostReason> rebuild(MediaLink& link, FrameRecordItem& item) override;

    FecLink& state() noexcept { return state_; }

  private:
    class StreamCell final : public FecStreamCell {
      public:
        explicit StreamCell(MediaLink& link) : link_(link) {}
        FecStreamSetting load() const override { return link_.fec_stream(); }
        FecStreamSetting exchange(FecStreamSetting setting) override { return link_.exchange_fec_stream(setting); }

      private:
        MediaLink& link_;
    };
    class Gate final : public AdmitGate {
      public:
        explicit Gate(RateGate& gate) : gate_(gate) {}
        bool admit(Instant now) override { return gate_.admit(now); }
        bool report_due(Instant now) override { return gate_.report_due(now); }

      private:
        RateGate& gate_;
    };

    // Adds what the state counted since the last call to the link's counters.
    void pass_counters_on(MediaLink& link);

    StreamCell stream_;
    Gate request_send_gate_;
    Gate request_gate_;
    Gate repair_gate_;
    FecLink state_;
};

}  // namespace qm::transport::fec

namespace qm::transport {

// The link's error correction, installed on the first call; null when other hooks were set on the link.
fec::LinkFec* link_fec(MediaLink& link);

fec::SendParamsAnswer update_link_send_params(const std::shared_ptr<MediaLink>& link, std::uint16_t fec_enabled,
                                              std::uint16_t loss_per_mille, const asio::any_io_executor& caller);
void reset_fec_link(const std::shared_ptr<MediaLink>& link, FecStreamSetting setting,
                    const asio::any_io_executor& caller);
void advance_fec_window(MediaLink& link, std::uint32_t delivered);

}  // namespace qm::transport
