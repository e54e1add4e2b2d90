// The pure halves of the invite, the sender and the fan-out: the page's masked preview, the ticket's parts,
// the frame gate, the deadlines, the frame checks and the audio datagram's redundant copy.
#include <gtest/gtest.h>

#include "node/streamer/fanout.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "node/streamer/live.hpp"
#include "node/streamer/sender.hpp"
#include "proto/signer.hpp"
#include "transport/fec/fec_link.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;

// A link that begins with one of the two known prefixes keeps that prefix whole, then shows
// characters until the fourth or until the first one that is not URL-safe: "AbC_-xyz" gives
// "AbC_", and "+abc" gives nothing because "+" stops it at once. Whitespace around the link is
// removed first. A link with an unknown prefix shows just its first four characters, so its host
// stays hidden, and an empty link gives the mask alone.
TEST(MaskedPreview, ShowsThePrefixAndAtMostFourUrlSafeCharacters) {
    const std::string mask(kPreviewMask);
    const struct {
        std::string link;
        std::string preview;
    } rows[] = {
        {"quillmere://join/AbC_-xyz", "quillmere://join/AbC_" + mask},
        {"quillmere://join/+abc", "quillmere://join/" + mask},
        {"https://join.quillmere.app/j#", "https://join.quillmere.app/j#" + mask},
        {"https://join.quillmere.app/j#-9zQQQ", "https://join.quillmere.app/j#-9zQ" + mask},
        {" \tquillmere://join/ab\n", "quillmere://join/ab" + mask},
        {"https://elsewhere.example/j#abcdef", "http" + mask},
        {"", mask},
    };
    for (const auto& r : rows) EXPECT_EQ(masked_preview(r.link), r.preview) << r.link;
    // The prefix has 17 characters and the code shows 4, which leaves 8 for the mask.
    EXPECT_EQ(character_count(masked_preview("quillmere://join/AbCdEf")), 29u);
}

// An invite link travels beyond the LAN: it names at most six of the endpoint's public addresses and never
// a LAN one.
TEST(InviteTicketParts, AtMostSixPublicAddressesNoLanOneAndANameOfAtMostSixtyFourBytes) {
    transport::EndpointTicket ticket;
    for (std::uint8_t i = 1; i <= 7; ++i)
        ticket.public_addrs.emplace_back(asio::ip::make_address_v4("11.0.0." + std::to_string(i)), 4000);
    for (std::uint8_t i = 1; i <= 3; ++i)
        ticket.lan_addrs.emplace_back(asio::ip::make_address_v4("192.168.1." + std::to_string(i)), 4000);
    ticket.relay_url = "https://relay.example/";
    // 64 bytes is the longest name that is kept; the 65-byte case further down is the first one
    // over the limit.
    const auto parts = invite_ticket_parts(ticket, std::string(64, 'n'));
    ASSERT_EQ(parts.direct.size(), 6u);
    for (std::uint8_t i = 0; i < 6; ++i)
        EXPECT_EQ(parts.direct[i].ip, proto::IpAddress::v4(11, 0, 0, static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(parts.direct[5].port, 4000);
    // Two public addresses leave four places free and three LAN addresses that could fill them, so
    // a leak would show as five entries instead of two.
    transport::EndpointTicket few = ticket;
    few.public_addrs.resize(2);
    const auto two = invite_ticket_parts(few, {});
    ASSERT_EQ(two.direct.size(), 2u) << "the LAN addresses do not fill the places left";
    EXPECT_EQ(two.direct[1].ip, proto::IpAddress::v4(11, 0, 0, 2));
    EXPECT_EQ(parts.relay_url, ticket.relay_url);
    EXPECT_EQ(parts.name, std::string(64, 'n'));
    // A name over the limit is dropped whole rather than cut, and the ticket parts are still made
    // without it.
    EXPECT_FALSE(invite_ticket_parts(ticket, std::string(65, 'n')).name.has_value());

    // An invite can be made once the peer is reachable: a relay, or without relay servers an address.
    transport::EndpointTicket bare;
    // The second argument says whether relay servers are in use. Without them one address is
    // enough, even a LAN one; with them the same LAN-only ticket is not yet reachable, and the
    // full ticket, which has a relay URL, is.
    EXPECT_FALSE(ticket_reachable(bare, false));
    bare.lan_addrs = ticket.lan_addrs;
    EXPECT_TRUE(ticket_reachable(bare, false));
    EXPECT_FALSE(ticket_reachable(bare, true));
    EXPECT_TRUE(ticket_reachable(ticket, true));
}

// The level a stream announces holds the preset's picture at 60 fps, so a later tier rise stays within it;
// a frame that reports a higher level keeps its own.
TEST(StreamLevel, ThePresetsPictureInTheCodecsTableOrTheFramesHigherLevel) {
    using media::VideoCodec;
    // The result is the larger of the table's level and the frame's: H.264 preset 1 has 42, so a
    // frame level of 31 gives 42 and one of 52 gives 52. Each codec numbers its levels on its own
    // scale, so values compare only within one codec. A frame level of 0 leaves the table's value.
    const struct {
        VideoCodec codec;
        std::uint8_t preset;
        std::uint8_t frame_level;
        std::uint8_t level;
    } rows[] = {
        {VideoCodec::H264, 0, 0, 32},  {VideoCodec::H264, 1, 31, 42},  {VideoCodec::H264, 2, 40, 51},
        {VideoCodec::H264, 1, 52, 52}, {VideoCodec::Hevc, 1, 93, 123}, {VideoCodec::Av1, 2, 0, 12},
        {VideoCodec::Av1, 0, 13, 13},
    };
    for (const auto& r : rows)
        EXPECT_EQ(stream_level(r.codec, r.preset, 60, r.frame_level), r.level)
            << static_cast<int>(r.codec) << " preset " << int(r.preset) << " frame level "
            << int(r.frame_level);
}

// Which frames a sender lets through: (number, key frame) in, sent or not out.
TEST(FrameGate, NothingBeforeAKeyFrameNorAfterAGapUntilTheNextKeyFrame) {
    // In the gap row number 13 is missing, so 14 is refused, and 15 too although it directly
    // follows 14; only key frame 16 opens the gate again. Numbers are compared modulo 2^32, so 0
    // follows 0xFFFFFFFF without a gap.
    const struct {
        const char* name;
        std::vector<std::pair<std::uint32_t, bool>> frames;
        std::vector<bool> admitted;
    } rows[] = {
        {"no key frame yet",
         {{1, false}, {2, false}, {3, false}, {4, false}, {5, false}, {6, true}, {7, false}},
         {false, false, false, false, false, true, true}},
        {"a gap",
         {{10, true}, {11, false}, {12, false}, {14, false}, {15, false}, {16, true}, {17, false}},
         {true, true, true, false, false, true, true}},
        {"numbers wrap", {{0xFFFFFFFF, true}, {0, false}}, {true, true}},
        {"a key frame after a gap", {{30, true}, {32, true}}, {true, true}},
    };
    for (const auto& r : rows) {
        // The gate remembers the last number and whether it waits for a key frame, so each row
        // needs a new one.
        FrameGate gate;
        std::vector<bool> admitted;
        // The capture times are one frame apart at 60 fps. The ull suffix makes the product 64
        // bits wide; in 32 bits the wrap row's first time would overflow.
        for (const auto& [seq, key] : r.frames) admitted.push_back(gate.admit(seq, key, seq * 16'667ull));
        EXPECT_EQ(admitted, r.admitted) << r.name;
    }
}

// A frame's budget runs from its capture: the time capture and encoding took is part of it, so a frame
// never reaches a viewer later than its budget after it was captured.
TEST(FrameTimeLeft, BudgetsFollowTheRoundTripAndTheLastKeyFrameFromTheCapture) {
    FrameGate gate;
    // This key frame, captured at 1,000,000 us, is the reference for the rows below, which read
    // the same gate.
    ASSERT_TRUE(gate.admit(0, true, 1'000'000));
    // A later frame's deadline is its own capture plus the base budget, or the last key frame's
    // deadline if that is later. At rtt 0 the key frame's ends at 1,300,000: a frame captured at
    // 1,016,000 has 284 ms left then, and 234 ms at 1,066,000. At 1,400,000 only its own 150 ms
    // count. A frame captured before the key frame gets no such extension. In both round trips
    // tried, a key frame has 150 ms more than a later frame.
    const struct {
        const char* name;
        std::uint64_t rtt_us;
        bool key;
        std::uint64_t capture_us;
        std::uint64_t now_us;
        rt::Duration left;
    } rows[] = {
        {"key frame at rtt 0", 0, true, 1'000'000, 1'000'000, 300ms},
        {"right after the key frame", 0, false, 1'016'000, 1'016'000, 284ms},
        {"long after the key frame", 0, false, 1'400'000, 1'400'000, 150ms},
        {"rtt 200 ms caps the base", 200'000, true, 1'000'000, 1'000'000, 600ms},
        {"rtt 200 ms, a later frame", 200'000, false, 2'000'000, 2'000'000, 450ms},
        {"time since the capture counts", 0, true, 1'000'000, 1'100'000, 200ms},
        {"past its budget: now", 0, false, 1'400'000, 2'000'000, 0ms},
        {"captured before the key frame", 0, false, 500'000, 500'000, 150ms},
        {"capture and encoding took 400 ms: a key frame's budget is gone", 0, true, 1'000'000, 1'400'000,
         0ms},
        {"a later frame 50 ms after a 16 ms old capture", 0, false, 1'016'000, 1'066'000, 234ms},
        {"a capture time ahead of the clock counts as now", 0, true, 1'000'000, 900'000, 300ms},
    };
    // The time left stops at zero instead of wrapping below it, and a capture time ahead of the
    // clock does not lengthen it: 300 ms, not 400.
    for (const auto& r : rows) {
        EXPECT_EQ(frame_time_left(gate, r.rtt_us, r.key, r.capture_us, r.now_us), rt::Duration(r.left))
            << r.name;
    }
}

// The result tells whether the frame counts as sent to this viewer. A stream the other side
// stopped or that closed counts as sent, while a late, abandoned or lost one does not; a datagram
// run still counts when only parity was dropped.
TEST(SendSucceeded, FrameStreamsHandedOverStoppedOrClosedAndCompleteDatagramRuns) {
    using transport::FrameSendOutcome;
    using transport::ShardSendOutcome;
    // The first field chooses which of the two outcomes is read: false for a frame stream, true
    // for datagrams. The other one is left value-initialized and has no effect on the row.
    const struct {
        transport::VideoSendOutcome outcome;
        bool sent;
    } rows[] = {
        {{false, FrameSendOutcome::Sent, {}}, true},       {{false, FrameSendOutcome::Stopped, {}}, true},
        {{false, FrameSendOutcome::Closed, {}}, true},     {{false, FrameSendOutcome::Late, {}}, false},
        {{false, FrameSendOutcome::Abandoned, {}}, false}, {{false, FrameSendOutcome::Lost, {}}, false},
        {{true, {}, ShardSendOutcome::Sent}, true},        {{true, {}, ShardSendOutcome::Late}, false},
        {{true, {}, ShardSendOutcome::Failed}, false},     {{true, {}, ShardSendOutcome::ParityDropped}, true},
    };
    for (const auto& r : rows) EXPECT_EQ(send_succeeded(r.outcome), r.sent);
}

// Both limits are inclusive: a payload of 1 to 2,097,152 bytes (2 MiB) and a capture time up to
// kMaxCaptureUs. An empty payload is refused even at time 0.
TEST(FrameAcceptable, PayloadAndCaptureTimeBounds) {
    EXPECT_FALSE(frame_acceptable(0, 0));
    EXPECT_TRUE(frame_acceptable(1, kMaxCaptureUs));
    EXPECT_TRUE(frame_acceptable(2'097'152, 0));
    EXPECT_FALSE(frame_acceptable(2'097'153, 0));
    EXPECT_FALSE(frame_acceptable(1, kMaxCaptureUs + 1));
}

// A 20,000-byte key frame signed once and cut for one viewer at no loss: 20,092 bytes, 19 data shards of
// 1,058 bytes and 10 parity shards in one block, 29 slots of 1,074 bytes.
TEST(FanOutShards, ATwentyThousandByteKeyFrameIsOneBlockOfNineteenAndTen) {
    std::array<std::uint8_t, 32> seed{};
    auto signer = std::make_shared<proto::Ed25519Signer>(seed);
    transport::StreamFrameSigner frames(signer, proto::VideoCodec::H264,
                                        proto::StreamId8{{1, 2, 3, 4, 5, 6, 7, 8}});
    const std::vector<std::uint8_t> payload(20'000, 0x5a);
    auto signed_frame = frames.sign(payload, true, 1'000);
    ASSERT_TRUE(signed_frame.has_value());
    EXPECT_EQ(signed_frame->bytes->size(), 20'092u);
    EXPECT_EQ((*signed_frame->bytes)[2], 6) << "key frame flags";
    transport::fec::StreamerFecEncoder encoder;
    ASSERT_TRUE(encoder.ensure());
    // One viewer that reports no loss still gets parity, as the ten shards below show.
    const std::vector<std::uint16_t> losses{0};
    auto plan = encoder.encode(*signed_frame->bytes, 0, losses);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->block_count, 1);
    // 19 shards of 1,058 bytes hold 20,102 bytes, 10 more than the signed frame needs; 18 would
    // hold only 19,044.
    EXPECT_EQ(plan->blocks[0].k, 19);
    EXPECT_EQ(plan->blocks[0].m, 10);
    EXPECT_EQ(plan->shard_len, 1'058);
    // The datagrams lie in one buffer of equal slots, each 16 bytes longer than the shard it
    // carries: 31,146 bytes in total.
    EXPECT_EQ(plan->datagrams.size(), 29u * 1'074u);
    // A frame dropped before signing still uses up its number.
    frames.skip_frame();
    // Numbers start at 0: the signed frame took 0 and the skipped one took 1.
    EXPECT_EQ(frames.next_frame_seq(), 2u);
}

// An audio datagram repeats the previous packet only when it is the one just before.
TEST(RedundantAudio, ThePreviousPacketOnlyWhenItsNumberIsTheCurrentOneMinusOne) {
    // Each packet gets a block of its own, so the pointer check below can tell the previous
    // packet's bytes from any others. The capture time is computed in 64 bits because the largest
    // number used here would overflow 32.
    const auto packet = [](std::uint32_t seq, std::uint8_t fill) {
        auto block = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[3]{fill, fill, fill});
        return media::AudioPacket{media::PacketBytes(std::move(block), 0, 3), 10'000ull * seq, seq};
    };
    // Unlike the frame gate, this check does not wrap: 0 after 4,294,967,295 means a restarted
    // capture, whose old packet must not be repeated.
    const struct {
        const char* name;
        std::optional<media::AudioPacket> previous;
        media::AudioPacket current;
        bool redundant;
    } rows[] = {
        {"7 then 8", packet(7, 0x77), packet(8, 0x88), true},
        {"7 then 9", packet(7, 0x77), packet(9, 0x99), false},
        {"8 then 7", packet(8, 0x88), packet(7, 0x77), false},
        {"the same number again", packet(7, 0x77), packet(7, 0x78), false},
        {"the first packet", std::nullopt, packet(0, 0x01), false},
        {"a capture that started again at 0", packet(4'294'967'295u, 0xff), packet(0, 0x01), false},
    };
    for (const auto& r : rows) {
        const auto copy = redundant_audio(r.previous, r.current);
        EXPECT_EQ(copy.size(), r.redundant ? 3u : 0u) << r.name;
        if (r.redundant) {
            // The result is a view into the previous packet's own memory, so it is valid only
            // while that packet's block lives. The condition also keeps the row without a previous
            // packet from being dereferenced.
            EXPECT_EQ(copy.data(), r.previous->opus.bytes().data()) << r.name;
        }
    }
}

// A viewer counts only if it has both a datagram loss and a report, so the third and fourth are
// left out for opposite reasons.
TEST(DatagramLosses, OnlyViewersOnDatagramsThatReportedCappedAtThreeHundred) {
    std::vector<Subscriber> subscribers(4);
    subscribers[0].datagram_loss = 450;
    subscribers[0].reported = true;
    subscribers[1].datagram_loss = 20;
    subscribers[1].reported = true;
    subscribers[2].reported = true;     // frame streams
    subscribers[3].datagram_loss = 10;  // not reported yet
    // The list keeps the subscribers' order, and 450 is lowered to 300 rather than dropped.
    EXPECT_EQ(datagram_losses(subscribers), (std::vector<std::uint16_t>{300, 20}));
}

TEST(SourceProcessIn, TheSourcesEntryByKindAndNumber) {
    // Window 7 and display 7 share a number, so a lookup by number alone could return the wrong
    // entry. Process number 0 marks a window with no known owner.
    const std::vector<media::CaptureSource> sources = {
        {media::SourceId::window(7), "Game", media::SourceKind::Window, 4242},
        {media::SourceId::window(8), "Nobody's", media::SourceKind::Window, 0},
        {media::SourceId::display(7), "Display 1", media::SourceKind::Display, 0},
    };
    using K = SourceProcess::Kind;
    // A listed source without a usable process fails as Unsupported; one not in the list fails as
    // SourceNotFound. The failure column is compared only in Failed rows, so Internal in the first
    // row has no meaning.
    const struct {
        media::SourceId source;
        K kind;
        std::uint32_t pid;
        NodeErrorKind failure;
    } rows[] = {
        {media::SourceId::window(7), K::GameProcess, 4242, NodeErrorKind::Internal},
        {media::SourceId::window(8), K::Failed, 0, NodeErrorKind::Unsupported},
        {media::SourceId::window(9), K::Failed, 0, NodeErrorKind::SourceNotFound},
        {media::SourceId::display(7), K::Failed, 0, NodeErrorKind::Unsupported},
        {media::SourceId::synthetic(), K::Failed, 0, NodeErrorKind::SourceNotFound},
    };
    for (const auto& r : rows) {
        const SourceProcess found = source_process_in(sources, r.source);
        EXPECT_EQ(found.kind, r.kind) << media::source_id_text(r.source);
        EXPECT_EQ(found.process_id, r.pid) << media::source_id_text(r.source);
        if (r.kind == K::Failed) {
            EXPECT_EQ(found.failure, r.failure) << media::source_id_text(r.source);
        }
    }
}

}  // namespace
}  // namespace qm::node::streamer
