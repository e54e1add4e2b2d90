// The watch task: its attempts and dials, and its connection against a streamer the test plays over the
// in-memory QUIC layer on a virtual clock (greeting, admission, records, frames, audio, pings, the leave).
#include <gtest/gtest.h>

#include <set>

#include "node/viewer/watch_link_fixture.hpp"
#include "node/viewer/watch_state.hpp"
#include "p2p/fake.hpp"
#include "proto/stream_caps.hpp"
#include "transport/path/path_watch.hpp"

namespace qm::node::viewer {
namespace {

using namespace testing;
using transport::TransportError;
using transport::TransportErrorKind;

// Greets, admits and assigns tile 3: the watch is watching, the frames it accepts go to the tile.
class WatchingOverFakeLink : public WatchOverFakeLink {
  protected:
    // Leaves the watch with tile 3 assigned and both queues drained. The dial is scripted and the
    // collector started before the task runs, so that neither the first dial nor an early datagram
    // is missed. A failed ASSERT in here returns from this helper alone, and the test goes on.
    void admit_and_assign() {
        dials_.push_back({DialStep::Kind::Connect});
        collect_streamer_datagrams();
        start_watch();
        hello_ = greeting();
        // Has to follow greeting(), which supplies the nonce this record is signed with.
        write_record(admit_record());
        settle(20ms);
        const auto wanted = updates_of<update::TileWanted>(take_updates());
        ASSERT_EQ(wanted.size(), 1u);
        // The first admission of a watch carries attach id 1; the assignment has to repeat the id
        // of the request it answers.
        EXPECT_EQ(wanted[0].attach_id, 1u);
        EXPECT_EQ(wanted[0].format.width, 1280);
        send_command(kTileAssignedTag, 3, wanted[0].attach_id);
        settle(20ms);
    }
    // Kept for the greeting test, since the control stream yields the record just once.
    proto::Hello hello_;
};

// Checks the fields against what SetUp put into start_: the name, and a token of sixteen bytes of
// 5. The nonce is compared with the fixture's initial value, so it must have been drawn and
// copied.
TEST_F(WatchingOverFakeLink, TheGreetingCarriesTheInviteAndAFreshNonce) {
    admit_and_assign();
    EXPECT_EQ(hello_.app_version, kViewerAppVersion);
    EXPECT_EQ(hello_.name, "Bo");
    ASSERT_TRUE(hello_.token.has_value());
    EXPECT_EQ(std::vector<std::uint8_t>(hello_.token->span().begin(), hello_.token->span().end()),
              std::vector<std::uint8_t>(16, 5));
    EXPECT_NE(nonce_, (std::array<std::uint8_t, 16>{}));
    EXPECT_EQ(dialled_.size(), 1u);
}

TEST_F(WatchingOverFakeLink, AdmittedFramesReachTheTileInOrderWithoutTheirHeaders) {
    admit_and_assign();
    // Out of order on their streams; the table hands them over by number.
    send_frame(0, true);
    // Frame 2 goes out before frame 1, each on a stream of its own, so a hand-over by arrival
    // would give 0, 2, 1.
    send_frame(2);
    send_frame(1);
    // Sends 3 to 39 about 16 ms apart, close to the 60 frames a second of the Admit; with the
    // first three that makes 40 frames.
    for (std::uint32_t i = 3; i < 40; ++i) {
        send_frame(i);
        settle(16ms);
    }
    // Gives the playout time to release the last frames before they are counted.
    settle(500ms);
    ASSERT_EQ(player_->units.size(), 40u);
    for (std::uint32_t i = 0; i < 40; ++i) {
        EXPECT_EQ(player_->units[i].tile, 3u);
        EXPECT_EQ(player_->units[i].number, i);
        // Equality with the bare payload is what shows that the frame header was taken off.
        EXPECT_EQ(player_->units[i].payload, payload_of(300 + i));
    }
    // Its reports reach the streamer as feedback datagrams of 13 + 32 n bytes naming those frames.
    settle(200ms);
    // A set, because more than one report may name the same frame.
    std::set<std::uint32_t> reported;
    for (const auto& datagram : datagrams_) {
        if (const auto* feedback = std::get_if<proto::Feedback>(&datagram))
            for (const auto& entry : feedback->used_entries()) reported.insert(entry.frame_id);
    }
    // Thirty of the forty is enough: the test does not depend on how many of the last frames have
    // been reported by now.
    EXPECT_GE(reported.size(), 30u);
    // The highest number sent is 39, so a larger id would name a frame that never existed.
    EXPECT_LT(*reported.rbegin(), 40u);
    for (const auto& raw : raw_datagrams_) {
        if (!raw.empty() && raw[0] == 2) {
            // With two entries a report is 13 + 2 * 32 = 77 bytes, and (77 - 13) % 32 is 0.
            EXPECT_EQ((raw.size() - 13) % 32, 0u);
        }
    }
}

// A tile assigned for an earlier admission is not this one's: the frames wait for the tile of this one.
TEST_F(WatchOverFakeLink, ATileForAnEarlierAdmissionIsNotTaken) {
    dials_.push_back({DialStep::Kind::Connect});
    start_watch();
    (void)greeting();
    write_record(admit_record());
    settle(20ms);
    const auto wanted = updates_of<update::TileWanted>(take_updates());
    ASSERT_EQ(wanted.size(), 1u);
    // One less than the id asked for, as a late answer to an earlier request would carry.
    send_command(kTileAssignedTag, 3, wanted[0].attach_id - 1);
    settle(20ms);
    // Sent while the watch has no tile that counts, so the frame has to be held.
    send_frame(0, true);
    settle(50ms);
    EXPECT_TRUE(player_->units.empty());
    // The same frame must now come out without being sent again. Tile 4 instead of 3 tells which
    // of the two assignments was taken.
    send_command(kTileAssignedTag, 4, wanted[0].attach_id);
    settle(50ms);
    ASSERT_EQ(player_->units.size(), 1u);
    EXPECT_EQ(player_->units[0].tile, 4u);
}

TEST_F(WatchingOverFakeLink, ThePanelsFiguresComeFromTheConnection) {
    admit_and_assign();
    // The scripted dial hands over a link and nothing more, so the test starts the path watch that
    // follows the connection's paths.
    transport::spawn_path_watch(io().get_executor(), viewer_.link);
    EXPECT_FALSE(stats_->relayed);
    std::uint64_t sent = 0;
    for (std::uint32_t i = 0; i < 12; ++i) {
        send_frame(i, i == 0);
        // Adds up what the wire carries: each frame counts its payload and the 92 bytes in front
        // of it, and the audio packet below counts its whole encoded length.
        sent += 92 + payload_of(300 + i).size();
        settle(16ms);
    }
    const auto opus = std::vector<std::uint8_t>(40, 9);
    auto audio = proto::encode_audio_datagram(0, 1000, opus, {}, kTestTag, test_signer());
    ASSERT_TRUE(audio);
    send_datagram(*audio);
    sent += audio->size();
    settle(200ms);
    EXPECT_EQ(stats_->received_bytes, sent) << "every frame and packet taken, as it came on the wire";
    EXPECT_NE(stats_->jitter_us, WatchLinkStats::kNoValue) << "the playout measured the frames' arrival";

    // The connection moves to a relay and back: the panel follows each change.
    auto* control = p2p::fake_control(*viewer_.link->connection());
    ASSERT_NE(control, nullptr);
    // A relay as the one path, with none selected, already counts as relayed.
    control->set_paths(p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Relay}}, std::nullopt});
    settle(100ms);
    EXPECT_TRUE(stats_->relayed);
    // The relay path is still listed, but path 2, the direct one, is selected; the flag follows
    // the selection and not the mere presence of a relay.
    control->set_paths(p2p::PathList{{p2p::PathInfo{.id = 1, .kind = p2p::PathKind::Relay},
                                      p2p::PathInfo{.id = 2, .kind = p2p::PathKind::Direct}},
                                     2});
    settle(100ms);
    EXPECT_FALSE(stats_->relayed);
}

// Shards whose header does not decode: the link strikes each once, and each is one fault of the streamer,
// so the eleventh within ten seconds closes the connection with code 10, not the sixth.
TEST_F(WatchOverFakeLink, AnUndecodableShardIsOneFault) {
    dials_.push_back({DialStep::Kind::Connect});
    start_watch();
    (void)greeting();
    // Built by hand because admit_record() leaves the caps at their default, and this test needs
    // shards to be allowed.
    proto::Admit admit;
    admit.viewer_id = own_key_for_tests();
    admit.width = 1280;
    admit.height = 720;
    admit.fps = 60;
    admit.caps = proto::kCapsFecRx;  // frames may come as shards
    write_record(signed_record(0, proto::ControlMessage{admit}, own_key_for_tests()));
    settle(50ms);
    // The right tag followed by three bytes, too few for a shard header, so decoding fails on each
    // one.
    const Bytes broken{static_cast<std::uint8_t>(proto::DatagramTag::VideoShard), 1, 2, 3};
    // Six is the telling number: if each shard counted twice, these would make twelve faults and
    // the connection would already be closed.
    for (int i = 0; i < 6; ++i) {
        send_datagram(broken);
        settle(150ms);
    }
    settle(200ms);
    EXPECT_FALSE(viewer_close_code()) << "six faults are not eleven";
    // These bring the total to eleven. All of them fall within about two seconds, well inside the
    // ten-second window.
    for (int i = 0; i < 5; ++i) {
        send_datagram(broken);
        settle(150ms);
    }
    settle(200ms);
    // Read from the streamer's side, so the code has really crossed the connection.
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(10));
}

TEST_F(WatchingOverFakeLink, FramesOfAnotherStreamOrWithABadSignatureNeverReachTheTile) {
    admit_and_assign();
    // Properly signed first and altered afterwards, so the payload is the one thing wrong with it.
    auto forged = signed_frame(0, payload_of(300), true);
    forged.back() ^= 1;  // the payload no longer matches its signature
    // send_frame() builds and signs its own frame, so the altered one needs a sender that takes
    // finished bytes.
    auto task = [](std::shared_ptr<p2p::Connection> connection, Bytes frame) -> p2p::Task<bool> {
        auto stream = co_await connection->open_uni();
        if (!stream) co_return false;
        auto written = co_await (*stream)->write_all(frame);
        co_return written && (*stream)->finish().has_value();
    };
    ASSERT_TRUE(p2p::testing::run(io(), task(streamer_->connection(), forged)));
    settle(300ms);
    EXPECT_TRUE(player_->units.empty());
    // Uses the forged frame's number again: a refused frame must not occupy its place in the
    // order.
    send_frame(0, true);
    settle(300ms);
    ASSERT_EQ(player_->units.size(), 1u);  // the genuine frame of that number still passes
}

TEST_F(WatchingOverFakeLink, AudioGoesToTheTileOnlyWhenSignedForTheStream) {
    admit_and_assign();
    const std::vector<std::uint8_t> opus(40, 9);
    auto good = proto::encode_audio_datagram(0, 1000, opus, {}, kTestTag, test_signer());
    // Signed with the right key but for another stream id, so a check of the key alone would let
    // it through.
    auto other_stream = proto::encode_audio_datagram(1, 1020, opus, {}, proto::StreamId8{{1}}, test_signer());
    ASSERT_TRUE(good && other_stream);
    auto flipped = *good;
    // One changed bit after signing, in a packet that keeps the good one's number.
    flipped[20] ^= 1;
    send_datagram(flipped);
    send_datagram(*other_stream);
    // The good packet goes last, so it also shows that the two refused ones, one of them with the
    // same number 0, did not stand in its way.
    send_datagram(*good);
    settle(50ms);
    ASSERT_EQ(player_->audio.size(), 1u);
    EXPECT_EQ(player_->audio[0].first, 3u);
    EXPECT_EQ(audio_bytes(player_->audio[0].second.current), opus);
    EXPECT_EQ(player_->audio[0].second.seq, 0u);
}

TEST_F(WatchingOverFakeLink, ClockPingsAreAnsweredAtMostOncePerHundredMilliseconds) {
    admit_and_assign();
    const auto ping = [&](std::uint32_t id) {
        // The second field is the sender's time, which the answer has to return unchanged as
        // t0_us.
        auto bytes = proto::encode_clock_ping(proto::ClockPing{id, 5'000});
        send_datagram(Bytes(bytes->begin(), bytes->end()));
    };
    // Taken before the first ping, so the loop below measures the spacing from no later than its
    // arrival.
    const rt::Instant first = now();
    ping(1);
    ping(2);  // a flood within the spacing is dropped
    ping(3);
    // Lets the first three pings arrive together; the steps of 25 ms then run until at least 100
    // ms have passed.
    settle(1ms);
    while (now() - first < 100ms) settle(25ms);
    ping(4);  // 100 ms later: answered
    settle(20ms);
    std::vector<proto::ClockPong> pongs;
    for (const auto& datagram : datagrams_)
        if (const auto* pong = std::get_if<proto::ClockPong>(&datagram)) pongs.push_back(*pong);
    // Pings 2 and 3 are dropped and not answered late, which the ids 1 and 4 below confirm.
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_EQ(pongs[0].ping_id, 1u);
    EXPECT_EQ(pongs[1].ping_id, 4u);
    for (const auto& pong : pongs) {
        EXPECT_EQ(pong.t0_us, 5'000u);
        EXPECT_GE(pong.t2_us, pong.t1_us);  // never sent before it arrived
    }
}

TEST_F(WatchingOverFakeLink, AKeyFrameWishIsANoticeInTheStreamsEnvelope) {
    admit_and_assign();
    send_command(kKeyFrameWantedTag, 1);
    settle(20ms);
    auto record = next_record();
    ASSERT_TRUE(record.has_value());
    auto envelope = proto::parse_envelope(*record);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->kind, proto::kKindViewerNoticeB);
    // The greeting was the viewer's first record, so this one carries number 1.
    EXPECT_EQ(envelope->seq, 1u);
    // The viewer took this id from the streamer's signed record; the test did not give it one in
    // start_.
    EXPECT_EQ(envelope->stream_id, kTestTag);
}

TEST_F(WatchingOverFakeLink, StopSendsTheLeaveFinishesAndClosesWithOne) {
    admit_and_assign();
    send_command(kWatchEndTag);
    // Long enough for the whole sequence of leave, finish and close, whose traces are read
    // afterwards in that order.
    settle(400ms);
    auto record = next_record();
    ASSERT_TRUE(record.has_value());
    auto envelope = proto::parse_envelope(*record);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->kind, proto::kKindViewerNoticeC);
    EXPECT_EQ(envelope->stream_id, kTestTag);
    EXPECT_FALSE(next_record().has_value());  // the finish follows it
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(1));
    EXPECT_TRUE(watch_.is_finished());
    const auto statuses = updates_of<update::StatusChanged>(take_updates());
    ASSERT_FALSE(statuses.empty());
    // The last status counts, since the earlier states of the watch are in the same batch.
    EXPECT_EQ(statuses.back().state, WatchState::Ended);
}

TEST_F(WatchingOverFakeLink, AStreamerThatClosesWithAnUnknownCodeIsAViolationThatEndsTheWatch) {
    admit_and_assign();
    streamer_->connection()->close(13);
    // After 200 ms a reconnect could still be waiting for its backoff, so the dial count alone
    // proves little; the finished task is what rules one out.
    settle(200ms);
    // Code 13 reads as 6: the session gives up on the streamer, so no reconnect follows.
    EXPECT_EQ(dialled_.size(), 1u);
    EXPECT_TRUE(watch_.is_finished());
}

// Records that fail a check are a protocol violation: the viewer closes with code 6 and nothing of the
// record reaches the session (no tile is asked for).
struct RecordRow {
    // Becomes the suffix of the test's name, so it has to be unique and made of letters and
    // digits.
    const char* name;
    // A function and not ready bytes, because the signature needs the nonce of the running
    // connection. It takes the base fixture since RefusedRecords is declared later; the rows cast
    // to it.
    std::function<Bytes(WatchOverFakeLink&)> record;
};

// Makes the record builders public, because the rows are lambdas outside the class and the base
// keeps its own protected.
class RefusedRecords : public WatchOverFakeLink, public ::testing::WithParamInterface<RecordRow> {
  public:
    Bytes admit(std::uint32_t seq = 0, std::optional<proto::PeerId> named = std::nullopt) {
        return admit_record(seq, named);
    }
    Bytes denied_record() {
        return signed_record(0, proto::ControlMessage{proto::Denied{2}}, own_key_for_tests());
    }
    // An Admit naming `named`, signed over the binding of `recipient` (the encoder itself refuses both
    // mismatches, so the signature is made again here).
    Bytes resigned_admit(const proto::PeerId& named, const proto::PeerId& recipient) {
        Bytes record = admit_record(0);
        // The viewer's key is the first field of the body, directly behind the envelope.
        std::copy(named.bytes.begin(), named.bytes.end(), record.begin() + proto::kEnvelopeSize);
        const proto::SignatureBinding binding{recipient, nonce_};
        // Everything but the trailing signature is signed again with the streamer's real key, so
        // the signature itself is valid for the given binding and the mismatch is what gets
        // refused.
        const auto body = std::span<const std::uint8_t>(record).first(record.size() - proto::kSignatureSize);
        const auto parts = proto::control_signing_parts(binding, body);
        const auto signature = test_signer().sign_parts(parts);
        std::copy(signature.begin(), signature.end(), record.end() - proto::kSignatureSize);
        return record;
    }
};

TEST_P(RefusedRecords, CloseWithSixAndAskForNoTile) {
    dials_.push_back({DialStep::Kind::Connect});
    start_watch();
    (void)greeting();
    // Built here, after greeting(), so that the nonce is known.
    write_record(GetParam().record(*this));
    settle(300ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(6));
    // A record that got as far as the session would have led to a request for a tile, as an
    // accepted Admit does.
    EXPECT_TRUE(updates_of<update::TileWanted>(take_updates()).empty());
}

// Differs from own_key_for_tests() in each byte, 8 against 7.
proto::PeerId other_key() {
    proto::PeerId key;
    key.bytes.fill(8);
    return key;
}

// Each row starts from a record the viewer would accept and spoils it in its own way, so a row
// that fails points at the check concerned.
INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedRecords,
    ::testing::Values(
        RecordRow{"DeniedOfEightyBytes",
                  [](WatchOverFakeLink& t) {
                      // The extra byte comes after signing, and write_record() counts it in the
                      // length prefix, so the viewer receives one well-framed record that is a
                      // byte too long.
                      auto r = static_cast<RefusedRecords&>(t).denied_record();
                      r.push_back(0);
                      return r;
                  }},
        RecordRow{"SkippedSequence",
                  [](WatchOverFakeLink& t) { return static_cast<RefusedRecords&>(t).admit(1); }},
        RecordRow{"KindSixtyFive",
                  [](WatchOverFakeLink& t) {
                      // The second byte of the envelope is the kind. It becomes that of a
                      // greeting, which is a record the viewer sends and does not expect to
                      // receive.
                      auto r = static_cast<RefusedRecords&>(t).admit();
                      r[1] = proto::kKindHello;
                      return r;
                  }},
        RecordRow{"AdmitNamingAnotherViewer",
                  [](WatchOverFakeLink& t) {
                      // Bound to this viewer but naming another in its body: the binding is right
                      // and the name is wrong.
                      return static_cast<RefusedRecords&>(t).resigned_admit(other_key(), own_key_for_tests());
                  }},
        RecordRow{"SignedForAnotherViewer",
                  [](WatchOverFakeLink& t) {
                      // The reverse case: the body names this viewer, but the signature was made
                      // for another one's key.
                      return static_cast<RefusedRecords&>(t).resigned_admit(own_key_for_tests(), other_key());
                  }},
        RecordRow{"FlippedEnvelopeByte",
                  [](WatchOverFakeLink& t) {
                      auto r = static_cast<RefusedRecords&>(t).admit();
                      // Inside the envelope, which shows that the signature covers more than the
                      // body.
                      r[8] ^= 1;
                      return r;
                  }},
        RecordRow{"FlippedBodyByte",
                  [](WatchOverFakeLink& t) {
                      auto r = static_cast<RefusedRecords&>(t).admit();
                      r[proto::kEnvelopeSize + 40] ^= 0x10;
                      return r;
                  }},
        RecordRow{"FlippedSignatureByte",
                  [](WatchOverFakeLink& t) {
                      auto r = static_cast<RefusedRecords&>(t).admit();
                      // The record ends with the signature, so its last byte belongs to it.
                      r.back() ^= 1;
                      return r;
                  }}),
    [](const ::testing::TestParamInfo<RecordRow>& info) { return std::string(info.param.name); });

TEST_F(WatchOverFakeLink, AFailedRandomDrawClosesWithZeroAndEndsTheWatch) {
    dials_.push_back({DialStep::Kind::Connect});
    // Stands for a random source that fails. The greeting needs a fresh nonce, so none can be
    // sent, and the test does not wait for one with greeting().
    start_.random = [](std::span<std::uint8_t>) { return false; };
    start_watch();
    // A retried set-up is dialled again within about two seconds, as the control stream test below
    // shows, so three seconds would reveal a retry.
    settle(3s);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(0));
    EXPECT_EQ(dialled_.size(), 1u);  // no retry
    EXPECT_TRUE(watch_.is_finished());
}

// A streamer that takes no byte of the control stream: the greeting cannot be written.
class StuckControlStream : public WatchOverFakeLink {
  protected:
    // The pair takes its transport settings from these overrides. A window of 16 bytes cannot hold
    // the greeting, whose nonce alone is that long.
    p2p::TransportConfig client_config() override {
        p2p::TransportConfig config;
        config.send_window = 16;
        return config;
    }
    p2p::TransportConfig server_config() override {
        p2p::TransportConfig config;
        // The streamer grants 16 bytes for the stream and for the connection as a whole, and the
        // test never reads, so no further credit follows.
        config.stream_receive_window = 16;
        config.receive_window = 16;
        return config;
    }
};

TEST_F(StuckControlStream, AWriteThatCannotFinishWithinASecondClosesWithSix) {
    dials_.push_back({DialStep::Kind::Connect});
    start_watch();
    const rt::Instant started = now();
    // Checked on both sides of the limit: open at 900 ms, closed by 1200 ms.
    settle(900ms);
    EXPECT_FALSE(viewer_close_code()) << "still within the write's second";
    settle(300ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(6));
    EXPECT_GE(now() - started, 1s);
}

TEST_F(WatchOverFakeLink, AControlStreamThatCannotBeOpenedClosesWithSixAndIsDialledAgain) {
    ASSERT_TRUE(viewer_->claim_control());  // the link's control channel is taken: the open fails
    dials_.push_back({DialStep::Kind::Connect});
    // Gives the second dial an outcome that is not retried, so the watch ends there and the count
    // stays at two.
    dials_.push_back({DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::PeerMismatch)});
    start_watch();
    // Long enough for the close but not for the backoff, so the second dial has not happened yet.
    settle(100ms);
    EXPECT_EQ(viewer_close_code(), std::optional<std::uint64_t>(6));
    EXPECT_EQ(dialled_.size(), 1u);
    settle(2s);
    EXPECT_EQ(dialled_.size(), 2u) << "a failed set-up is retried (flag 0)";
}

// Dials: which failures are retried (the session's backoff, at most three reconnects), which end the watch.
struct DialRow {
    const char* name;
    DialStep step;
    // The first dial counts too: one that is retried to the limit gives 1 + 3 = 4.
    std::size_t dials;  // within a minute
};

class DialFailures : public WatchOverFakeLink, public ::testing::WithParamInterface<DialRow> {};

TEST_P(DialFailures, RetryOrEnd) {
    // More copies than the four dials a row may use, so a retry too many shows up as a higher
    // count. The final step would end a watch that ran through all of them at seven.
    for (int i = 0; i < 6; ++i) dials_.push_back(GetParam().step);
    dials_.push_back({DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::PeerMismatch)});
    start_watch();
    // A minute of virtual time covers all the backoffs, so the task must have finished by then.
    settle(60s);
    EXPECT_EQ(dialled_.size(), GetParam().dials);
    EXPECT_TRUE(watch_.is_finished());
    const auto statuses = updates_of<update::StatusChanged>(take_updates());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().state, WatchState::Ended);
}

// The first five rows are failures that may pass, and use up the three reconnects; the last three
// would come out the same on each try, so they end the watch at the first dial.
INSTANTIATE_TEST_SUITE_P(
    Rows, DialFailures,
    ::testing::Values(
        DialRow{"ClosedByPeer", {DialStep::Kind::Fail, TransportError::closed_by_peer(3)}, 4},
        DialRow{"TimedOut", {DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::TimedOut)}, 4},
        DialRow{
            "NoAddress", {DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::NoAddress)}, 4},
        DialRow{"DialTaskFailed", {DialStep::Kind::Throw}, 4},
        DialRow{"RefusedByTheStreamersEndpoint", {DialStep::Kind::Fail, TransportError::refused(0x2)}, 4},
        DialRow{"PeerMismatch",
                {DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::PeerMismatch)},
                1},
        DialRow{"RelayNotGlobal",
                {DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::RelayNotGlobal)},
                1},
        DialRow{"RelayConsentMismatch",
                {DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::RelayConsentMismatch)},
                1}),
    [](const ::testing::TestParamInfo<DialRow>& info) { return std::string(info.param.name); });

TEST_F(WatchOverFakeLink, ARefusedRelayIsDialledAgainAtOnceWithoutItAndThenForGood) {
    const TransportError refused = TransportError::simple(TransportErrorKind::RelayNotAllowed);
    // The alternative target is the same dial without its relay; a refused relay makes the watch
    // switch to it.
    start_.direct_only = start_.dial;
    start_.direct_only->relay_url.reset();
    dials_.push_back({DialStep::Kind::Fail, refused});
    // An ordinary failure, which goes through the backoff and leads to a third dial; that one
    // shows whether the relay stays out.
    dials_.push_back({DialStep::Kind::Fail, TransportError::simple(TransportErrorKind::TimedOut)});
    dials_.push_back({DialStep::Kind::Fail, refused});  // a second refusal is not retried
    start_watch();
    // Ten milliseconds is too short for a backoff, so the second dial cannot be a normal
    // reconnect.
    settle(10ms);
    ASSERT_EQ(dialled_.size(), 2u);  // the second at once
    EXPECT_TRUE(dialled_[0].relay_url.has_value());
    EXPECT_FALSE(dialled_[1].relay_url.has_value());
    settle(60s);
    // A fourth dial would find the script empty and hang, so both this count and the finished task
    // would give it away.
    ASSERT_EQ(dialled_.size(), 3u);
    EXPECT_FALSE(dialled_[2].relay_url.has_value());  // the alternative is used up and kept
    EXPECT_TRUE(watch_.is_finished());
}

TEST_F(WatchOverFakeLink, StopDuringADialAbortsItAndOtherCommandsDoNot) {
    // The script is empty, so the first dial hangs until something aborts it.
    start_watch();
    settle(10ms);
    ASSERT_EQ(dialled_.size(), 1u);
    // The task reads commands while it dials; these two must leave the dial running and not be
    // taken for a stop.
    send_command(kRetryTag);
    send_command(kKeyFrameWantedTag, 1);
    settle(10ms);
    EXPECT_FALSE(hung_dial_gone_);
    EXPECT_FALSE(watch_.is_finished());
    send_command(kWatchEndTag);
    settle(10ms);
    // Set by the destructor in the dial's frame, so the dial has really been destroyed and not
    // just left behind.
    EXPECT_TRUE(hung_dial_gone_);
    EXPECT_TRUE(watch_.is_finished());
    EXPECT_EQ(dialled_.size(), 1u);
}

TEST_F(WatchOverFakeLink, ADeniedWatchWaitsForTheRetryAndDialsOnceMore) {
    // One step is enough: the second dial hangs, which keeps the watch alive until the stop below.
    dials_.push_back({DialStep::Kind::Connect});
    start_watch();
    (void)greeting();
    write_record(signed_record(0, proto::ControlMessage{proto::Denied{2}}, own_key_for_tests()));
    // Twice the five seconds of the denial pass without a command, so no dial can come from the
    // wait alone.
    settle(10s);
    EXPECT_EQ(dialled_.size(), 1u);
    EXPECT_FALSE(watch_.is_finished());
    const auto statuses = updates_of<update::StatusChanged>(take_updates());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back().state, WatchState::Denied);
    EXPECT_TRUE(statuses.back().retry_waiting);
    send_command(kRetryTag);
    settle(10ms);
    EXPECT_EQ(dialled_.size(), 1u);  // the retry waits out the denial's five seconds
    // The five seconds count from the retry command: ten had already gone by since the denial, yet
    // the dial did not come at once.
    settle(6s);
    EXPECT_EQ(dialled_.size(), 2u);
    // Stops the watch during its second dial, which hangs, so the end also depends on that dial
    // being aborted.
    send_command(kWatchEndTag);
    settle(10ms);
    EXPECT_TRUE(watch_.is_finished());
}

}  // namespace
}  // namespace qm::node::viewer
