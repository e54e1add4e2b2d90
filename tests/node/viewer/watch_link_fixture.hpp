/*
 * Plays the streamer's half of a watch so that a test can run the viewer's task one scripted step
 * at a time. SetUp fills start_ with both channels, the keys, the player and a dialer that takes
 * one entry of dials_ per call; a test changes any of these before start_watch(), which moves
 * start_ into the task. From there greeting() has to come before any signed record, because the
 * nonce it stores goes into their signatures. What the task does comes back through player_,
 * updates_, stats_, dialled_ and the datagram vectors, which the test reads after letting the
 * clock run with settle().
 */
#pragma once
// The watch task against a streamer the test plays itself, over one connected pair of the in-memory QUIC
// layer on a virtual clock: the test scripts the dials, reads the viewer's records and datagrams, writes
// records signed with the test signer, sends frames and datagrams, and sees what reaches a recording player
// and the viewer task's update queue.

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "node/viewer/watch.hpp"
#include "proto/control_message.hpp"
#include "proto/datagram.hpp"
#include "proto/viewer_message.hpp"
#include "rt/timer.hpp"
#include "transport/frames/frame_test_support.hpp"  // tests/transport
#include "transport/link/link_fixture.hpp"          // tests/transport

namespace qm::node::viewer::testing {

using namespace std::chrono_literals;
using p2p::Bytes;
using transport::frame_testing::kTestTag;
using transport::frame_testing::payload_of;
using transport::frame_testing::signed_frame;
using transport::frame_testing::test_signer;

// Copies the shared bytes into a vector, so that EXPECT_EQ can compare them with the packet a test
// built.
inline std::vector<std::uint8_t> audio_bytes(const media::SharedBytes& bytes) {
    return {bytes.bytes().begin(), bytes.bytes().end()};
}

// The viewer's key in start_, in the Admit and in the signature binding has to be the same one, so
// all three come from here.
inline proto::PeerId own_key_for_tests() {
    proto::PeerId key;
    key.bytes.fill(7);
    return key;
}

// The payload is copied out in submit_access_unit, so a test can compare it long after the unit
// itself is gone.
struct SubmittedUnit {
    TileId tile{0};
    std::uint32_t number{0};
    Bytes payload;
};

// Records what a watch task hands the player.
struct RecordingPlayer final : PlayerControl {
    // The tile numbers that tests check do not come from here: they are the ones a test sends with
    // kTileAssignedTag.
    std::expected<TileId, media::MediaError> add_tile(const TileSpec&) override { return 1; }
    void remove_tile(TileId) override {}
    std::expected<void, media::MediaError> set_layout(std::span<const StagePlacement>) override { return {}; }
    void focus_tile(std::optional<TileId>) override {}
    void pop_out_tile(TileId) override {}
    void pop_in_tile(TileId) override {}
    std::expected<TileNumbers, media::MediaError> tile_numbers(TileId) override { return TileNumbers{}; }
    void set_tile_overlay(TileId, const media::TileStats&) override {}
    // Accepts whatever comes, so units holds each submission in the order the task made it,
    // repeats included.
    SubmitAnswer submit_access_unit(TileId tile, ReleasedAccessUnit unit) override {
        units.push_back({tile, unit.number, Bytes(unit.payload.bytes.begin(), unit.payload.bytes.end())});
        return SubmitAnswer::Accepted;
    }
    bool has_mixer() const override { return true; }
    void add_tile_stream(TileId) override {}
    void remove_tile_stream(TileId) override {}
    void set_stream_volume(TileId, std::uint8_t) override {}
    void set_stream_muted(TileId, bool) override {}
    void set_audio_delay(TileId, std::uint32_t) override {}
    void push_audio_packet(TileId tile, AudioUnit unit) override {
        audio.emplace_back(tile, std::move(unit));
    }

    std::vector<SubmittedUnit> units;
    std::vector<std::pair<TileId, AudioUnit>> audio;
};

// What one scripted dial does; dials past the script hang until they are aborted.
struct DialStep {
    enum class Kind : std::uint8_t { Connect, Fail, Hang, Throw };
    // Hang is the default because scripted_dial starts from an untouched DialStep when the script
    // is empty.
    Kind kind{Kind::Hang};
    // Read for Fail steps alone.
    transport::TransportError error{};
};

// Marks the end of a dial's frame, so that a test sees an aborted dial go.
struct DialFrameMark {
    // Points into the fixture, which therefore has to outlive the dial's coroutine frame; TearDown
    // sees to that by settling after the abort.
    bool* gone;
    ~DialFrameMark() { *gone = true; }
};

class WatchOverFakeLink : public transport::testing::LinkPairTest {
  protected:
    void SetUp() override {
        LinkPairTest::SetUp();
        streamer_->mark_authenticated();
        auto updates = rt::channel<WatchUpdate>(64);
        updates_.emplace(std::move(updates.receiver));
        auto commands = rt::channel<WatchCommand>(16);
        commands_ = std::move(commands.sender);
        start_.watch_id = "w1";
        start_.own_key = own_key_for_tests();
        start_.streamer_key = test_signer().public_key();
        start_.stream_token.bytes.fill(5);
        start_.display_name = "Bo";
        start_.time_origin = now();
        start_.player = player_;
        start_.updates = std::move(updates.sender);
        start_.commands = std::move(commands.receiver);
        start_.link_stats = stats_;
        start_.dial.relay_url = "https://relay.example.net/";
        // The closure keeps a bare pointer to the fixture, so the watch task must be gone before
        // the fixture is.
        start_.dialer = [this](transport::DialTarget target) {
            return scripted_dial(this, std::move(target));
        };
    }
    // The order matters: the tasks are aborted first, then the loop runs so that their coroutines
    // unwind while the links, vectors and streams they use still exist, and then the streams and
    // the pair itself go.
    void TearDown() override {
        if (watch_) watch_.abort();
        // Assigning an empty handle drops the old one, which aborts the datagram collector before
        // the settle below.
        collector_ = {};
        settle(100ms);
        watch_ = {};
        streamer_send_.reset();
        streamer_recv_.reset();
        LinkPairTest::TearDown();
    }

    // A static coroutine that gets the fixture as a parameter, so the pointer lives in the
    // coroutine's own frame and does not depend on the closure that called it.
    static asio::awaitable<transport::TransportResult<transport::DialedConnection>> scripted_dial(
        WatchOverFakeLink* self, transport::DialTarget target) {
        // Noted before the step is looked at, so dialled_ also counts dials that fail, throw or
        // are aborted.
        self->dialled_.push_back(std::move(target));
        DialStep step;
        if (!self->dials_.empty()) {
            step = self->dials_.front();
            self->dials_.pop_front();
        }
        switch (step.kind) {
            case DialStep::Kind::Connect:
                // Hands out the fixture's one viewer link, so a second Connect step in a script
                // would return the same connection again.
                co_return transport::DialedConnection{
                    transport::ConnHandle{self->viewer_.link, self->viewer_.close_code},
                    transport::ConnGuard(self->viewer_.link, self->viewer_.close_code)};
            case DialStep::Kind::Fail:
                co_return std::unexpected(step.error);
            case DialStep::Kind::Throw:
                throw std::runtime_error("dial broke");
            case DialStep::Kind::Hang:
                break;
        }
        // Placed after the switch, so the flag speaks of hanging dials alone; the other kinds
        // leave the coroutine before the mark exists.
        DialFrameMark mark{&self->hung_dial_gone_};
        // An hour of virtual time outlasts the longest settle in the tests, which is a minute, so
        // such a dial ends by being aborted.
        co_await rt::sleep_for(std::chrono::hours(1));
        co_return std::unexpected(transport::TransportError::simple(transport::TransportErrorKind::TimedOut));
    }

    // Moves start_ away: changes to it after this call no longer reach the task, and a test can
    // start one watch.
    void start_watch() { watch_ = rt::spawn(io().get_executor(), watch_task(std::move(start_))); }
    void send_command(std::uint32_t tag, std::uint32_t value = 0, std::uint64_t wide = 0) {
        ASSERT_TRUE(commands_.try_send(WatchCommand{tag, value, wide}));
    }
    // Empties the queue, so a second call returns just the updates sent since the first.
    std::vector<WatchUpdate> take_updates() {
        std::vector<WatchUpdate> out;
        for (auto update = updates_->try_recv(); update; update = updates_->try_recv())
            out.push_back(std::move(*update));
        return out;
    }
    // Picks one kind of update out of a drained batch and keeps their order, so back() is the
    // latest of that kind.
    template <class U>
    std::vector<U> updates_of(const std::vector<WatchUpdate>& updates) {
        std::vector<U> out;
        for (const auto& u : updates)
            if (const auto* v = std::get_if<U>(&u)) out.push_back(*v);
        return out;
    }

    // The streamer's side of the control stream, taken with the viewer's first record.
    void accept_control() {
        auto accepted = p2p::testing::run(io(), streamer_->connection()->accept_bi());
        ASSERT_TRUE(accepted.has_value());
        streamer_send_ = std::move(accepted->send);
        streamer_recv_ = std::move(accepted->recv);
    }
    // The viewer's next record (envelope, body), none once its side ended.
    std::optional<Bytes> next_record() {
        // Reads until one whole record is buffered, since a read may return part of a record or
        // several at once. A record cut short by the end of the stream counts as none.
        for (;;) {
            if (inbox_.size() >= 2) {
                // The length prefix is two bytes, high byte first: 0x01 0x04 means 260, so 262
                // bytes must be buffered before the record is complete.
                const std::size_t length = (std::size_t{inbox_[0]} << 8) | inbox_[1];
                if (inbox_.size() >= 2 + length) {
                    Bytes record(inbox_.begin() + 2,
                                 inbox_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                    // Removes the prefix and this record but keeps what follows, which is the
                    // start of the next record.
                    inbox_.erase(inbox_.begin(), inbox_.begin() + 2 + static_cast<std::ptrdiff_t>(length));
                    return record;
                }
            }
            auto chunk = p2p::testing::run(io(), streamer_recv_->read(65536));
            if (!chunk || chunk->empty()) return std::nullopt;
            inbox_.insert(inbox_.end(), chunk->begin(), chunk->end());
        }
    }
    // Accepts the control stream and reads the greeting; its nonce signs every record that follows.
    proto::Hello greeting() {
        accept_control();
        auto record = next_record();
        // EXPECT with an early return, because ASSERT cannot be used in a function that returns a
        // value; after a failure the caller gets a default Hello.
        EXPECT_TRUE(record.has_value());
        if (!record) return {};
        auto envelope = proto::parse_envelope(*record);
        EXPECT_TRUE(envelope.has_value());
        auto message = proto::decode_viewer_control_message(*envelope, *record);
        EXPECT_TRUE(message.has_value());
        auto* hello = message ? std::get_if<proto::Hello>(&*message) : nullptr;
        EXPECT_NE(hello, nullptr);
        if (!hello) return {};
        // The nonce is copied out before the message is moved to the caller.
        const auto nonce = hello->hello_nonce.span();
        std::copy(nonce.begin(), nonce.end(), nonce_.begin());
        return std::move(*hello);
    }
    // A whole record signed for this viewer's connection, without its length prefix.
    Bytes signed_record(std::uint32_t seq, proto::ControlMessage message, const proto::PeerId& recipient) {
        // The signature covers the recipient's key and the viewer's nonce as well as the record,
        // so this works only after greeting() has filled nonce_.
        proto::SignatureBinding binding{recipient, nonce_};
        auto signed_control = proto::encode_signed_control_message(2, seq, kTestTag, std::move(message),
                                                                   binding, test_signer());
        EXPECT_TRUE(signed_control.has_value());
        return signed_control ? Bytes(*signed_control->record) : Bytes{};
    }
    // Sequence 0 fits the first record of the connection. The named viewer goes into the body
    // alone; the binding stays on the viewer's own key.
    Bytes admit_record(std::uint32_t seq = 0, std::optional<proto::PeerId> named = std::nullopt) {
        proto::Admit admit;
        admit.viewer_id = named.value_or(own_key_for_tests());
        admit.width = 1280;
        admit.height = 720;
        admit.fps = 60;
        admit.audio = true;
        return signed_record(seq, proto::ControlMessage{admit}, own_key_for_tests());
    }
    void write_record(const Bytes& record) {
        // Writes the prefix that next_record reads on the other side: a record of 260 bytes starts
        // with 1, 4.
        Bytes framed{static_cast<std::uint8_t>(record.size() >> 8), static_cast<std::uint8_t>(record.size())};
        framed.insert(framed.end(), record.begin(), record.end());
        ASSERT_TRUE(p2p::testing::run(io(), streamer_send_->write_all(framed)).has_value());
    }
    void send_frame(std::uint32_t seq, bool key = false) {
        // The lambda captures nothing and takes its arguments by value, so the coroutine's frame
        // owns the connection and the frame bytes while it is suspended.
        auto task = [](std::shared_ptr<p2p::Connection> connection, Bytes frame) -> p2p::Task<bool> {
            auto stream = co_await connection->open_uni();
            if (!stream) co_return false;
            auto written = co_await (*stream)->write_all(frame);
            co_return written && (*stream)->finish().has_value();
        };
        // The payload depends on the number, so a test can rebuild payload_of(300 + seq) and
        // notice a frame delivered under the wrong number.
        ASSERT_TRUE(p2p::testing::run(
            io(), task(streamer_->connection(), signed_frame(seq, payload_of(300 + seq), key))));
    }
    void send_datagram(Bytes bytes) {
        ASSERT_TRUE(std::holds_alternative<transport::datagram_send::Sent>(
            transport::send_datagram(*streamer_, std::make_shared<const Bytes>(std::move(bytes)))));
    }
    // Datagrams that reach the streamer from now on, decoded as the streamer decodes them.
    static asio::awaitable<void> collect_datagrams(std::shared_ptr<transport::MediaLink> link,
                                                   std::vector<proto::Datagram>* decoded,
                                                   std::vector<Bytes>* raw) {
        for (;;) {
            auto next = co_await transport::recv_link_datagram(link);
            if (!next) co_return;
            // Kept before decoding, so the raw list also shows datagrams that do not decode and
            // can be longer than the decoded one.
            raw->push_back(*next);
            if (auto datagram = proto::decode_datagram(*next, false))
                decoded->push_back(std::move(*datagram));
        }
    }
    void collect_streamer_datagrams() {
        collector_ = rt::AbortOnDrop<void>(
            rt::spawn(io().get_executor(), collect_datagrams(streamer_.link, &datagrams_, &raw_datagrams_)));
    }
    // The application code the viewer closed the connection with, as the streamer heard it.
    std::optional<std::uint64_t> viewer_close_code() {
        const auto& connection = streamer_->connection();
        // Without this check there would be no close to ask about; a connection still open gives
        // none, and so does one that ended in another way than by the viewer's close.
        if (!connection->error()) return std::nullopt;
        const auto reason = transport::close_reason_now(*connection);
        if (reason.kind != transport::CloseKind::ClosedByPeer) return std::nullopt;
        return reason.peer_code;
    }

    std::shared_ptr<RecordingPlayer> player_ = std::make_shared<RecordingPlayer>();
    std::shared_ptr<WatchLinkStats> stats_ = std::make_shared<WatchLinkStats>();
    WatchTaskStart start_;
    std::optional<rt::Receiver<WatchUpdate>> updates_;
    rt::Sender<WatchCommand> commands_;
    rt::JoinHandle<void> watch_;
    std::deque<DialStep> dials_;
    std::vector<transport::DialTarget> dialled_;
    bool hung_dial_gone_{false};
    std::unique_ptr<p2p::SendStream> streamer_send_;
    std::unique_ptr<p2p::RecvStream> streamer_recv_;
    // Bytes read from the control stream that next_record has not yet returned.
    Bytes inbox_;
    std::array<std::uint8_t, 16> nonce_{};
    std::vector<proto::Datagram> datagrams_;
    std::vector<Bytes> raw_datagrams_;
    // Declared after the vectors its task writes to, so it is also destroyed before them.
    rt::AbortOnDrop<void> collector_;
};

}  // namespace qm::node::viewer::testing
