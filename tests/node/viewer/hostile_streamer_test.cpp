// The watch task against a streamer that sends bad input, over the real QUIC layer on loopback (virtual
// clock): records, frames and audio packets signed by python3-nacl with one byte flipped after signing,
// frames that break the frame format, repeated, far ahead or backdated, audio too short to decode, and a
// streamer that goes away in the
// middle of a record. Whatever comes,
// nothing of a refused item reaches the tile, and the watch goes on or ends with the close code its rules
// give.
#include <gtest/gtest.h>

#include "node/viewer/nacl_signer.hpp"
#include "node/viewer/watch_link_fixture.hpp"

namespace qm::node::viewer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::uint8_t kStreamerSeed = 61;

class HostileStreamer : public WatchOverFakeLink {
  protected:
    std::unique_ptr<p2p::testing::Harness> make_harness() override {
        return p2p::testing::make_real_harness();
    }
    void SetUp() override {
        WatchOverFakeLink::SetUp();
        start_.streamer_key = signer_.public_key();
    }

    void connect() {
        dials_.push_back({DialStep::Kind::Connect});
        collect_streamer_datagrams();
        start_watch();
        (void)greeting();
    }
    // Greets, admits (signed by python3-nacl) and assigns tile 3.
    void admit_and_assign() {
        connect();
        write_record(nacl_admit());
        settle(50ms);
        const auto wanted = updates_of<update::TileWanted>(take_updates());
        ASSERT_EQ(wanted.size(), 1u) << "python3-nacl's Admit was not taken";
        send_command(kTileAssignedTag, 3, wanted[0].attach_id);
        settle(50ms);
    }

    Bytes nacl_record(std::uint32_t seq, proto::ControlMessage message) {
        const proto::SignatureBinding binding{own_key_for_tests(), nonce_};
        auto record = proto::encode_signed_control_message(proto::kCurrentVersion, seq, kTestTag,
                                                           std::move(message), binding, signer_);
        EXPECT_TRUE(record.has_value());
        return record ? Bytes(*record->record) : Bytes{};
    }
    Bytes nacl_admit() {
        proto::Admit admit;
        admit.viewer_id = own_key_for_tests();
        admit.width = 1280;
        admit.height = 720;
        admit.fps = 60;
        admit.audio = true;
        return nacl_record(0, proto::ControlMessage{admit});
    }
    // A key frame (each is released at once), header then payload.
    Bytes nacl_frame(std::uint32_t seq, const Bytes& payload, std::optional<std::uint64_t> capture_us = {},
                     const proto::StreamId8& tag = kTestTag) {
        const auto header = transport::streamer_frame_header(proto::VideoCodec::H264, true, seq,
                                                             capture_us.value_or(1000 + seq), tag,
                                                             static_cast<std::uint32_t>(payload.size()));
        auto signed_header = transport::write_signed_frame_header(header, payload, signer_);
        EXPECT_TRUE(signed_header.has_value());
        if (!signed_header) return {};
        Bytes out(signed_header->begin(), signed_header->end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    Bytes nacl_audio(std::uint32_t seq, const Bytes& opus) {
        auto datagram = proto::encode_audio_datagram(seq, 1000 + 20 * seq, opus, {}, kTestTag, signer_);
        EXPECT_TRUE(datagram.has_value());
        return datagram ? *datagram : Bytes{};
    }
    // One frame stream holding exactly `bytes`.
    void send_frame_bytes(const Bytes& bytes) {
        auto task = [](std::shared_ptr<p2p::Connection> connection, Bytes frame) -> p2p::Task<bool> {
            auto stream = co_await connection->open_uni();
            if (!stream) co_return false;
            auto written = co_await (*stream)->write_all(frame);
            co_return written && (*stream)->finish().has_value();
        };
        ASSERT_TRUE(p2p::testing::run(io(), task(streamer_->connection(), bytes)));
    }
    std::optional<update::StatusChanged> last_status(const std::vector<WatchUpdate>& updates) {
        const auto statuses = updates_of<update::StatusChanged>(updates);
        if (statuses.empty()) return std::nullopt;
        return statuses.back();
    }

    NaclSigner signer_{kStreamerSeed};
};

// A position in a signed item: from its start, or (negative) from its end.
struct Flip {
    const char* name;
    std::ptrdiff_t at;
};
Bytes flipped(Bytes bytes, std::ptrdiff_t at, std::uint8_t mask = 0x01) {
    const std::size_t index =
        at >= 0 ? static_cast<std::size_t>(at) : bytes.size() - static_cast<std::size_t>(-at);
    bytes.at(index) ^= mask;
    return bytes;
}
std::string flip_name(const ::testing::TestParamInfo<Flip>& info) {
    return info.param.name;
}

// An Admit of 121 bytes: envelope 0-13, body 14-56 (the viewer's id first), signature 57-120.
class FlippedAdmit : public HostileStreamer, public ::testing::WithParamInterface<Flip> {};

TEST_P(FlippedAdmit, IsAViolationThatClosesWithSixAsksForNoTileAndDialsNoMore) {
    connect();
    write_record(flipped(nacl_admit(), GetParam().at));
    settle(500ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(6));
    const auto updates = take_updates();
    EXPECT_TRUE(updates_of<update::TileWanted>(updates).empty());
    ASSERT_TRUE(last_status(updates).has_value());
    EXPECT_EQ(last_status(updates)->state, WatchState::Ended);
    EXPECT_EQ(last_status(updates)->message, std::optional(WatchMessage::ConnectionLost));
    EXPECT_TRUE(watch_.is_finished());
    EXPECT_EQ(dialled_.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bytes, FlippedAdmit,
                         ::testing::Values(Flip{"Version", 0}, Flip{"Kind", 1}, Flip{"Sequence", 5},
                                           Flip{"StreamFieldFirst", 6}, Flip{"StreamFieldLast", 13},
                                           Flip{"ViewerId", 14}, Flip{"BodyLast", 56},
                                           Flip{"SignatureFirst", 57}, Flip{"SignatureLast", -1}),
                         flip_name);

// While watching, a `StreamEnded` is obeyed only as signed: with a byte flipped, its reason is never read and
// the watch ends as a lost connection (code 6) instead of with the streamer's reason (code 0). Either way the
// tile goes.
struct EndRow {
    const char* name;
    std::optional<std::ptrdiff_t> flip;
    std::uint64_t close_code;
    WatchMessage message;
};
class StreamEndedRecord : public HostileStreamer, public ::testing::WithParamInterface<EndRow> {};

TEST_P(StreamEndedRecord, IsObeyedOnlyAsSigned) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    Bytes ended = nacl_record(1, proto::ControlMessage{proto::StreamEnded{1}});
    if (GetParam().flip) ended = flipped(std::move(ended), *GetParam().flip);
    write_record(ended);
    settle(500ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(GetParam().close_code));
    const auto updates = take_updates();
    EXPECT_EQ(updates_of<update::TileReleased>(updates).size(), 1u);
    ASSERT_TRUE(last_status(updates).has_value());
    EXPECT_EQ(last_status(updates)->state, WatchState::Ended);
    EXPECT_EQ(last_status(updates)->message, std::optional(GetParam().message));
    EXPECT_TRUE(watch_.is_finished());
}

INSTANTIATE_TEST_SUITE_P(Rows, StreamEndedRecord,
                         ::testing::Values(EndRow{"Signed", std::nullopt, 0, WatchMessage::StreamerError},
                                           EndRow{"ReasonFlipped", 14, 6, WatchMessage::ConnectionLost},
                                           EndRow{"SignatureFlipped", -1, 6, WatchMessage::ConnectionLost}),
                         [](const ::testing::TestParamInfo<EndRow>& info) {
                             return std::string(info.param.name);
                         });

// Each frame is sent first with one byte flipped, then as signed: only the signed ones reach the tile, each
// whole, in order, and the watch goes on. Every flip but the stream tag's is a fault (a bad signature, also
// of a header that no longer decodes), so the flips are split over two connections to stay below the eleven
// faults that close one.
class FlippedFrame : public HostileStreamer, public ::testing::WithParamInterface<std::vector<Flip>> {};

TEST_P(FlippedFrame, AFlippedByteAnywhereKeepsItFromTheTile) {
    const std::vector<Flip>& flips = GetParam();
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    std::vector<Bytes> payloads;
    for (std::uint32_t n = 0; n < flips.size(); ++n) {
        SCOPED_TRACE(flips[n].name);
        payloads.push_back(payload_of(200 + n, static_cast<std::uint8_t>(n)));
        const Bytes frame = nacl_frame(n, payloads.back());
        send_frame_bytes(flipped(frame, flips[n].at));
        settle(100ms);
        EXPECT_EQ(player_->units.size(), n) << "a flipped frame reached the tile";
        send_frame_bytes(frame);
        settle(100ms);
        ASSERT_EQ(player_->units.size(), n + 1) << "the signed frame after it did not";
        EXPECT_EQ(player_->units.back().number, n);
        EXPECT_EQ(player_->units.back().payload, payloads.back());
    }
    EXPECT_EQ(viewer_close_code(), std::nullopt);
    EXPECT_FALSE(watch_.is_finished());
}

INSTANTIATE_TEST_SUITE_P(Bytes, FlippedFrame,
                         ::testing::Values(std::vector<Flip>{{"version", 0},
                                                             {"codec", 1},
                                                             {"flags", 2},
                                                             {"frame number", 7},
                                                             {"capture time", 15},
                                                             {"capture time, high", 8},
                                                             {"stream tag", 16}},
                                           std::vector<Flip>{{"payload length", 27},
                                                             {"signature, first", 28},
                                                             {"signature, last", 91},
                                                             {"payload, first", 92},
                                                             {"payload, last", -1}}),
                         [](const ::testing::TestParamInfo<std::vector<Flip>>& info) {
                             return info.index == 0 ? std::string("Header") : std::string("SignatureAndPayload");
                         });

// A streamer whose frames keep failing their signature is given up: the eleventh within ten seconds closes
// the connection with code 10, and none of them reaches the tile.
TEST_F(HostileStreamer, ElevenForgedFramesCloseWithTen) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    for (std::uint32_t n = 0; n < 10; ++n) {
        send_frame_bytes(flipped(nacl_frame(n, payload_of(300)), -1));
        settle(20ms);
    }
    settle(100ms);
    EXPECT_EQ(viewer_close_code(), std::nullopt) << "closed before the eleventh";
    send_frame_bytes(flipped(nacl_frame(10, payload_of(300)), -1));
    settle(300ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(10));
    EXPECT_TRUE(player_->units.empty());
    EXPECT_EQ(updates_of<update::TileReleased>(take_updates()).size(), 1u);
}

// Frames signed for another stream of the streamer are not this watch's: they are dropped without counting
// against it, however many come.
TEST_F(HostileStreamer, ElevenFramesOfAnotherStreamAreDroppedWithoutAFault) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    proto::StreamId8 other = kTestTag;
    other.bytes[0] ^= 0xFF;
    for (std::uint32_t n = 0; n < 11; ++n) {
        send_frame_bytes(nacl_frame(n, payload_of(300), std::nullopt, other));
        settle(20ms);
    }
    settle(300ms);
    EXPECT_EQ(viewer_close_code(), std::nullopt);
    EXPECT_TRUE(player_->units.empty());
    send_frame_bytes(nacl_frame(0, payload_of(300)));
    settle(300ms);
    EXPECT_EQ(player_->units.size(), 1u);
}

// Signed frames that come again, from too far ahead, or with a capture time before an earlier frame's are
// dropped without counting against the streamer; the stream goes on with the next genuine frame.
TEST_F(HostileStreamer, RepeatedFarAheadAndBackdatedFramesNeverReachTheTile) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    for (std::uint32_t n = 0; n < 4; ++n) send_frame_bytes(nacl_frame(n, payload_of(100 + n)));
    settle(200ms);
    ASSERT_EQ(player_->units.size(), 4u);
    struct Row {
        const char* name;
        Bytes frame;
    };
    const Row rows[] = {{"repeated", nacl_frame(2, payload_of(102))},
                        {"too far ahead", nacl_frame(3 + 0x100000 + 1, payload_of(100))},
                        {"backdated", nacl_frame(5, payload_of(105), 500)}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        send_frame_bytes(row.frame);
        settle(100ms);
        EXPECT_EQ(player_->units.size(), 4u);
    }
    send_frame_bytes(nacl_frame(4, payload_of(104)));
    send_frame_bytes(nacl_frame(5, payload_of(105)));
    settle(200ms);
    ASSERT_EQ(player_->units.size(), 6u);
    for (std::uint32_t n = 0; n < 6; ++n) {
        EXPECT_EQ(player_->units[n].number, n);
        EXPECT_EQ(player_->units[n].payload, payload_of(100 + n));
    }
    EXPECT_EQ(viewer_close_code(), std::nullopt);
}

// An audio packet of 40 bytes of sound: tag 0, number 1-4, time 5-12, length 13-14, sound 15-54, signature
// 55-118. Each is sent first with one byte flipped, then as signed: only the signed ones reach the mixer.
TEST_F(HostileStreamer, AFlippedByteAnywhereInAnAudioPacketKeepsItFromTheMixer) {
    const Flip flips[] = {{"tag", 0},
                          {"number", 4},
                          {"time", 12},
                          {"length", 14},
                          {"sound, first", 15},
                          {"sound, last", 54},
                          {"signature, first", 55},
                          {"signature, last", -1}};
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    for (std::uint32_t n = 0; n < std::size(flips); ++n) {
        SCOPED_TRACE(flips[n].name);
        const Bytes opus(40, static_cast<std::uint8_t>(0x30 + n));
        const Bytes packet = nacl_audio(n, opus);
        send_datagram(flipped(packet, flips[n].at));
        settle(30ms);
        EXPECT_EQ(player_->audio.size(), n) << "a flipped packet reached the mixer";
        send_datagram(packet);
        settle(30ms);
        ASSERT_EQ(player_->audio.size(), n + 1) << "the signed packet after it did not";
        EXPECT_EQ(player_->audio.back().first, 3u);
        EXPECT_EQ(player_->audio.back().second.seq, n);
        EXPECT_EQ(audio_bytes(player_->audio.back().second.current), opus);
    }
    EXPECT_EQ(viewer_close_code(), std::nullopt);
}

// A frame stream that breaks the frame format is judged by what it held: shorter than the 92-byte header it
// is an anomaly that counts nothing against the streamer; otherwise its signature over what was read comes
// first (a bad one is a fault), and a header the streamer signed as it stands counts by how it broke: a wrong
// version is a fault, any other breach is not. Eleven of a kind within ten seconds close the connection with
// code 10 exactly when they are faults; otherwise the watch goes on and the next signed frame is shown.
struct BrokenFrameRow {
    const char* name;
    // From a signed key frame numbered 0 with a payload of 300 bytes, and the streamer's signer.
    Bytes (*make)(const Bytes& frame, const proto::Signer& signer);
    bool fault;
};

Bytes header_with(const Bytes& frame, std::size_t at, std::uint8_t value) {
    Bytes header(frame.begin(), frame.begin() + 92);
    header.at(at) = value;
    return header;
}

const BrokenFrameRow kBrokenFrames[] = {
    {"Bytes91", [](const Bytes& f, const proto::Signer&) { return Bytes(f.begin(), f.begin() + 91); }, false},
    {"Bytes30", [](const Bytes& f, const proto::Signer&) { return Bytes(f.begin(), f.begin() + 30); }, false},
    {"Bytes10", [](const Bytes& f, const proto::Signer&) { return Bytes(f.begin(), f.begin() + 10); }, false},
    {"SignedVersion3",
     [](const Bytes& f, const proto::Signer& s) { return transport::frame_testing::resigned(header_with(f, 0, 3), s); },
     true},
    {"SignedCodec0",
     [](const Bytes& f, const proto::Signer& s) { return transport::frame_testing::resigned(header_with(f, 1, 0), s); },
     false},
    {"SignedCaptureTimePast2To53",
     [](const Bytes& f, const proto::Signer& s) { return transport::frame_testing::resigned(header_with(f, 8, 1), s); },
     false},
    {"SignedFrameWithAByteAfterIt",
     [](const Bytes& f, const proto::Signer&) {
         Bytes out = f;
         out.push_back(0);
         return out;
     },
     false},
    {"UnsignedVersion3", [](const Bytes& f, const proto::Signer&) { return header_with(f, 0, 3); }, true},
    {"TheHeaderAlone", [](const Bytes& f, const proto::Signer&) { return Bytes(f.begin(), f.begin() + 92); }, true},
};

class BrokenFrame : public HostileStreamer, public ::testing::WithParamInterface<BrokenFrameRow> {};

TEST_P(BrokenFrame, CountsAgainstTheStreamerOnlyAsAFault) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    const Bytes broken = GetParam().make(nacl_frame(0, payload_of(300)), signer_);
    for (int i = 0; i < 11; ++i) {
        send_frame_bytes(broken);
        settle(20ms);
    }
    settle(300ms);
    EXPECT_TRUE(player_->units.empty());
    if (GetParam().fault) {
        EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(10));
        return;
    }
    EXPECT_EQ(viewer_close_code(), std::nullopt);
    send_frame_bytes(nacl_frame(0, Bytes{0x65}));  // the smallest frame there is
    settle(200ms);
    ASSERT_EQ(player_->units.size(), 1u);
    EXPECT_EQ(player_->units[0].payload, Bytes{0x65});
}

INSTANTIATE_TEST_SUITE_P(Rows, BrokenFrame, ::testing::ValuesIn(kBrokenFrames),
                         [](const ::testing::TestParamInfo<BrokenFrameRow>& info) { return info.param.name; });

// Audio datagrams that do not decode (shorter than a signature, or than the smallest packet) are refused as
// audio for a reason other than their signature: nothing reaches the mixer and nothing counts against the
// streamer, however many come; the next signed packet plays.
TEST_F(HostileStreamer, AudioTooShortToDecodeIsRefusedWithoutAFault) {
    ASSERT_NO_FATAL_FAILURE(admit_and_assign());
    const Bytes packet = nacl_audio(0, Bytes(40, 0x31));
    for (int i = 0; i < 12; ++i) {
        send_datagram(Bytes(packet.begin(), packet.begin() + 63));
        send_datagram(Bytes(packet.begin(), packet.begin() + 79));
        settle(20ms);
    }
    settle(100ms);
    EXPECT_TRUE(player_->audio.empty());
    EXPECT_EQ(viewer_close_code(), std::nullopt);
    send_datagram(packet);
    settle(50ms);
    ASSERT_EQ(player_->audio.size(), 1u);
    EXPECT_EQ(player_->audio[0].second.seq, 0u);
}

// The streamer closes its connection (code 0) in the middle of its Admit: nothing of the half record is read,
// and the watch dials again.
TEST_F(HostileStreamer, AStreamerThatGoesAwayMidRecord) {
    connect();
    const Bytes admit = nacl_admit();
    Bytes half{0, static_cast<std::uint8_t>(admit.size())};
    half.insert(half.end(), admit.begin(), admit.begin() + 60);
    ASSERT_TRUE(p2p::testing::run(io(), streamer_send_->write_all(half)).has_value());
    settle(50ms);
    streamer_->connection()->close(0);
    settle(1500ms);  // the first reconnect comes a second later
    const auto updates = take_updates();
    EXPECT_TRUE(updates_of<update::TileWanted>(updates).empty());
    ASSERT_TRUE(last_status(updates).has_value());
    EXPECT_EQ(last_status(updates)->state, WatchState::Reconnecting);
    EXPECT_EQ(dialled_.size(), 2u);
    EXPECT_FALSE(watch_.is_finished());
}

// What the streamer puts on its control stream in place of its Admit's record: each is a violation, closed
// with code 6, and no tile is asked for.
struct StreamRow {
    const char* name;
    std::function<Bytes(const Bytes& admit)> bytes;  // from the signed Admit
    bool finish;                                     // the streamer then finishes its side
};
class BrokenControlStream : public HostileStreamer, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(BrokenControlStream, ClosesWithSixAndAsksForNoTile) {
    connect();
    const Bytes written = GetParam().bytes(nacl_admit());
    ASSERT_TRUE(p2p::testing::run(io(), streamer_send_->write_all(written)).has_value());
    if (GetParam().finish) {
        ASSERT_TRUE(streamer_send_->finish().has_value());
    }
    settle(500ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(6));
    const auto updates = take_updates();
    EXPECT_TRUE(updates_of<update::TileWanted>(updates).empty());
    EXPECT_TRUE(watch_.is_finished());
    EXPECT_EQ(dialled_.size(), 1u);
}

Bytes length_prefixed(std::size_t length, const Bytes& content) {
    Bytes out{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BrokenControlStream,
    ::testing::Values(StreamRow{"FinishedMidRecord",
                                [](const Bytes& admit) {
                                    return length_prefixed(admit.size(),
                                                           Bytes(admit.begin(), admit.begin() + 60));
                                },
                                true},
                      StreamRow{"FinishedMidLength", [](const Bytes&) { return Bytes{0}; }, true},
                      StreamRow{"EmptyRecord", [](const Bytes& admit) { return length_prefixed(0, admit); },
                                false},
                      StreamRow{"RecordOfFourKibibytesAndOne",
                                [](const Bytes& admit) {
                                    Bytes long_record = admit;
                                    long_record.resize(4097, 0);
                                    return length_prefixed(long_record.size(), long_record);
                                },
                                false}),
    [](const ::testing::TestParamInfo<StreamRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::node::viewer
