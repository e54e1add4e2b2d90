/*
 * Plays a minimal streamer for one viewer: it admits the viewer, then sends signed frames while
 * two spawned readers handle what the viewer sends back. `serve` drives the whole run and has to
 * be called first, since it sets the clock and epoch that the other methods read. The readers
 * steer it through two events: `first_report_` starts the frames and `left_` stops them. A
 * key-frame request travels from `read_records` to `send_frames` through `keyframe_wanted_`. The
 * coroutines share these fields and the log without locks, all running on the executor of `serve`.
 */
#include "session/viewer/e2e_streamer_peer.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "proto/envelope.hpp"
#include "proto/viewer_message.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/drivers/frame_sender.hpp"

namespace qm::session::viewer::e2e {
namespace {

using namespace std::chrono_literals;

// Applies to each of the three closing waits in `serve` separately, so a run that hangs can spend
// up to 9 s there before the readers are aborted.
constexpr rt::Duration kEndWait = 3s;
// Generous: a loaded machine delays the viewer's admission and its first report by seconds.
constexpr rt::Duration kFirstReportWait = 30s;

// The cast keeps the low 8 bits: frame 1 starts 1, 8, 15, and neighbouring frames differ in every
// byte. Frames 256 apart carry the same payload.
p2p::Bytes payload_of(std::size_t size, std::uint32_t frame) {
    p2p::Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + frame);
    return out;
}

}  // namespace

TestStreamer::TestStreamer(transport::LinkHandle link, std::shared_ptr<const proto::Signer> signer,
                           proto::StreamId8 tag)
    : link_(std::move(link)), signer_(std::move(signer)), tag_(tag) {}

// Time since `serve` started plus the lead: with the default lead of 5 s it reads 5'000'000 at the
// epoch and 5'033'000 after 33 ms.
std::uint64_t TestStreamer::clock_us(std::chrono::microseconds lead) const {
    return static_cast<std::uint64_t>(
        (std::chrono::duration_cast<std::chrono::microseconds>(clock_->now() - epoch_) + lead).count());
}

p2p::Task<void> TestStreamer::serve(StreamerPlan plan) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    clock_ = rt::clock_for(executor);
    epoch_ = clock_->now();
    auto accepted = co_await link_->connection()->accept_bi();
    if (!accepted || !link_->claim_control()) co_return;
    auto control = transport::new_control_channel(link_.link, std::move(accepted->send), std::move(accepted->recv),
                                                  clock_->now());
    const bool admitted = co_await admit(control);
    if (!admitted) co_return;

    // Both readers must run before the wait below, because `read_datagrams` is what sets
    // `first_report_`.
    auto datagrams = rt::spawn(executor, read_datagrams(plan.clock_lead));
    auto records = rt::spawn(executor, read_records(control.recv));
    auto started = first_report_.wait();
    auto no_report = rt::sleep_for(kFirstReportWait);
    // Index 0 means the report came first. On a timeout no frame is sent, but the closing steps
    // below still run, so the readers are stopped either way.
    auto first = co_await (std::move(started) || std::move(no_report));
    if (first.index() == 0) co_await send_frames(plan);

    // The viewer's datagrams are read until the connection has closed, so that none still queued is missed.
    auto left = left_.wait();
    auto late = rt::sleep_for(kEndWait);
    (void)co_await (std::move(left) || std::move(late));
    auto closed = transport::conn_close_reason(link_);
    auto stuck = rt::sleep_for(kEndWait);
    (void)co_await (std::move(closed) || std::move(stuck));
    auto drained = datagrams.join();
    auto hung = rt::sleep_for(kEndWait);
    (void)co_await (std::move(drained) || std::move(hung));
    // `read_records` holds a reference to `control.recv`, which lives in this coroutine, and both
    // readers use members. They are therefore joined after the abort, so that neither can outlive
    // what it uses.
    datagrams.abort();
    records.abort();
    auto datagrams_done = co_await datagrams.join();
    auto records_done = co_await records.join();
    (void)datagrams_done;
    (void)records_done;
}

// Returns true once the Admit has been written. A first record that is not a decodable Hello
// counts as undecodable; a read error or a finished stream ends the attempt without being counted.
p2p::Task<bool> TestStreamer::admit(transport::ControlChannel& control) {
    auto read = co_await transport::read_control_record(control.recv);
    if (!read || !*read) co_return false;
    const p2p::Bytes& record = **read;
    auto envelope = proto::parse_envelope(record);
    if (!envelope) {
        ++log_.undecodable;
        co_return false;
    }
    auto message = proto::decode_viewer_control_message(*envelope, record);
    const auto* hello = message ? std::get_if<proto::Hello>(&*message) : nullptr;
    if (!hello) {
        ++log_.undecodable;
        co_return false;
    }
    link_->mark_authenticated();

    proto::Admit admit;
    admit.viewer_id = link_->remote();
    admit.codec = proto::VideoCodec::H264;
    admit.width = 1280;
    admit.height = 720;
    admit.fps = 30;
    // The signature covers the viewer's key and the nonce from its Hello.
    // `ViewerLinkDriver::check_streamer_record` rebuilds the same pair, so a change on one side
    // alone makes the viewer refuse the Admit.
    proto::SignatureBinding binding{link_->remote(), {}};
    std::copy(hello->hello_nonce.span().begin(), hello->hello_nonce.span().end(), binding.nonce.begin());
    auto signed_admit =
        proto::encode_signed_control_message(proto::kCurrentVersion, 1, tag_, proto::ControlMessage{admit}, binding,
                                             *signer_);
    if (!signed_admit) co_return false;
    auto framed = proto::build_control_record({std::span<const std::uint8_t>(*signed_admit->record)});
    if (!framed) co_return false;
    auto written = co_await transport::write_control_record(control.send, *framed);
    log_.admitted = written.has_value();
    co_return log_.admitted;
}

p2p::Task<void> TestStreamer::read_datagrams(std::chrono::microseconds clock_lead) {
    for (;;) {
        auto received = co_await transport::recv_link_datagram(link_.link);
        if (!received) co_return;
        // Taken before decoding, so that the time spent decoding falls between the pong's two
        // streamer stamps and counts as holding time, not as travel time.
        const std::uint64_t arrived_us = clock_us(clock_lead);
        auto datagram = proto::decode_datagram(*received, false);
        if (!datagram) {
            ++log_.undecodable;
            continue;
        }
        if (const auto* report = std::get_if<proto::Feedback>(&*datagram)) {
            log_.reports.push_back(*report);
            first_report_.set();
        } else if (const auto* ping = std::get_if<proto::ClockPing>(&*datagram)) {
            auto pong = proto::encode_clock_pong(proto::ClockPong{ping->ping_id, ping->t0_us, arrived_us,
                                                                  clock_us(clock_lead)});
            if (!pong) continue;
            auto bytes = std::make_shared<const p2p::Bytes>(pong->begin(), pong->end());
            if (std::holds_alternative<transport::datagram_send::Sent>(transport::send_datagram(*link_, bytes))) {
                ++log_.pongs;
            }
        }
    }
}

// Logs the viewer's requests until it leaves, the stream finishes or a read fails. A record that
// does not decode is counted and reading goes on.
p2p::Task<void> TestStreamer::read_records(transport::ControlRecvHalf& recv) {
    for (;;) {
        auto read = co_await transport::read_control_record(recv);
        if (!read || !*read) break;
        const p2p::Bytes& record = **read;
        auto envelope = proto::parse_envelope(record);
        auto message = envelope ? proto::decode_viewer_control_message(*envelope, record)
                                : proto::ProtoResult<proto::ViewerControlMessage>(std::unexpected(envelope.error()));
        if (!message) {
            ++log_.undecodable;
        } else if (std::holds_alternative<proto::ViewerNoticeB>(*message)) {
            // Each request is logged, but several arriving before the next frame share one flag
            // and so lead to a single key frame.
            log_.keyframe_requests.push_back(next_frame_);
            keyframe_wanted_ = true;
        } else if (std::holds_alternative<proto::ViewerNoticeC>(*message)) {
            log_.viewer_left = true;
            break;
        }
    }
    // Set on every way out of the loop, so a broken control stream also stops `send_frames`;
    // `viewer_left` tells a real leave from the rest.
    left_.set();
}

p2p::Task<void> TestStreamer::send_frames(const StreamerPlan& plan) {
    transport::StreamFrameSigner frames(signer_, proto::VideoCodec::H264, tag_);
    rt::Instant next = clock_->now();
    for (std::uint32_t i = 0; i < plan.frames && !left_.is_set(); ++i) {
        const bool key = i == 0 || keyframe_wanted_;
        // Cleared before the send below suspends: a request that arrives during that send then
        // marks the following frame.
        keyframe_wanted_ = false;
        auto frame = frames.sign(payload_of(plan.payload_bytes, i), key, clock_us(plan.clock_lead));
        // Updated before the send as well, so a request arriving meanwhile is logged with the
        // number of the frame that can still answer it.
        next_frame_ = frames.next_frame_seq();
        if (!frame) continue;
        const std::uint32_t number = frame->header.frame_seq;
        if (key) log_.key_frames.push_back(number);
        // The skipped frame has already used up its number, so the viewer sees a gap: with the
        // default of 20, frame 21 follows frame 19.
        if (number != plan.dropped_frame) {
            auto sent = co_await transport::send_frame_on_stream(link_.link, std::move(*frame),
                                                                 clock_->now() + plan.frame_deadline);
            if (sent == transport::FrameSendOutcome::Sent) log_.sent_frames.push_back(number);
        }
        // Due times build on the previous due time, not on the current time, so slow sends do not
        // add up: at 33 ms, the wait after the tenth frame ends 330 ms from the start.
        next += plan.frame_interval;
        co_await rt::sleep_until(next);
    }
}

}  // namespace qm::session::viewer::e2e
