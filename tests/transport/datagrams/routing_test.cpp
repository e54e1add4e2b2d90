// How a link sorts the datagrams it receives, by role and tag, and how its gates and strikes answer floods.
// The routing is driven directly with chosen instants; the links have no connection unless a case needs
// one to be closed.
#include "transport/datagrams/receive_task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"
#include "transport/datagrams/fec_hooks.hpp"
#include "transport/link/link.hpp"
#include "transport/link/link_fixture.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using qm::testing::value_of;

// The DatagramRouting cases pass this instant, or an offset from it, as the receive time, so the
// gates and strike counters see only the time a case states.
const rt::Instant kStart = rt::Instant{} + 1h;

// The role is never passed on: handing over a slot guard is what makes the link an accepted one,
// and a dialled link gets none. The guard's weak pointer is empty, so it is tied to no admission
// state.
std::shared_ptr<MediaLink> link_of(LinkRole role) {
    std::optional<SlotGuard> slot;
    if (role == LinkRole::Accepted) slot.emplace(std::weak_ptr<Admission>{}, nullptr, 1);
    auto link = new_media_link(nullptr, p2p::PeerId{}, true, std::move(slot), kStart);
    // Without this every datagram would be dropped and counted as dropped_before_auth, and no case
    // would reach the sorting by tag.
    link->mark_authenticated();
    return link;
}

// The tag is the first byte and counts towards the size. A size of 0 gives an empty datagram, for
// which the tag argument has no effect.
p2p::Bytes datagram(std::size_t size, std::uint8_t tag) {
    p2p::Bytes out(size, 0x11);
    if (size > 0) out[0] = tag;
    return out;
}

// A valid video shard: the first data shard of a 93-byte frame.
p2p::Bytes valid_shard(std::uint32_t frame_id = 1) {
    // Header and payload are both sized from this one geometry, so the declared lengths and the
    // real length agree. Taking a single byte off the end is enough to make the shard undecodable.
    const auto geometry = value_of(proto::video_shard_geometry(93));
    const auto block = value_of(proto::block_geometry(geometry, geometry.blocks_low, 0));
    const proto::VideoShardHeader header{frame_id, 0, geometry.blocks_low, block.k, 1, 0, 93, geometry.shard_len};
    const auto bytes = value_of(proto::encode_video_shard_header(header));
    p2p::Bytes out(bytes.begin(), bytes.end());
    out.resize(out.size() + proto::video_shard_payload_len(header, geometry, block), 0x22);
    return out;
}

// Stands in for error correction: it counts what the routing hands over and answers each shard
// with a number of strikes the case can set.
struct RecordingHooks final : FecDatagramHooks {
    std::size_t shards{0};
    std::size_t requests{0};
    std::uint32_t strikes_per_shard{0};
    std::uint32_t take_shard(MediaLink&, const proto::VideoShard& shard, p2p::Bytes&& bytes, rt::Instant) override {
        ++shards;
        // The payload must begin right behind the header in the very buffer handed over; a view
        // into some other copy of the datagram would fail here.
        EXPECT_EQ(shard.payload.data(), bytes.data() + proto::kVideoShardHeaderSize) << "the view points into the bytes";
        return strikes_per_shard;
    }
    void take_repair_request(MediaLink&, p2p::Bytes&&, rt::Instant) override { ++requests; }
    bool has_open_frames(MediaLink&) override { return false; }
    CheckOutcome check_frames(MediaLink&, rt::Instant) override { return {}; }
};

// One link with the receiving end of its forward channel and its recording hooks, so that a case
// can see where each datagram went: channel, hooks or counters.
struct Routed {
    std::shared_ptr<MediaLink> link;
    rt::ChannelEnds<p2p::Bytes> forwarded;
    std::shared_ptr<RecordingHooks> hooks = std::make_shared<RecordingHooks>();

    // The channel of the link, or a larger one where a test counts what passes a gate.
    explicit Routed(LinkRole role, std::size_t capacity = kLinkDatagramCapacity)
        : link(link_of(role)), forwarded(rt::channel<p2p::Bytes>(capacity)) {
        link->set_fec_hooks(hooks);
    }
    // With the default instant, repeated calls all happen at the same moment, so a gate regains
    // nothing between them and its burst size can be counted exactly.
    void handle(p2p::Bytes bytes, rt::Instant now = kStart) {
        handle_link_datagram(*link, &forwarded.sender, std::move(bytes), now);
    }
    // Empties the channel while counting, so a second call counts only what was forwarded since
    // the first.
    std::size_t drain() {
        std::size_t n = 0;
        while (forwarded.receiver.try_recv()) ++n;
        return n;
    }
    std::uint64_t counter(LinkCounter c) const { return link->counters().get(c); }
    std::uint32_t anomaly(LinkAnomalyKind k) const { return link->anomalies()[k]; }
};

TEST(DatagramRouting, EveryRoleForwardsOtherTagsUnchangedAndSortsShardsAndRepairRequests) {
    for (auto role : {LinkRole::Dialled, LinkRole::Accepted}) {
        const bool dialled = role == LinkRole::Dialled;
        Routed r(role);
        // Set on the accepted link too, although shards are refused there, so that the role alone
        // explains the different outcomes below.
        r.link->set_fec_stream({FecStreamTag::On, 7});
        // An empty datagram, tags 0 to 4 and the unassigned-looking 200 all take the forward path.
        // Only 5 (a shard) and 6 (a repair request) are sorted out, and those follow after the
        // loop.
        for (const auto& bytes : {p2p::Bytes{}, datagram(5, 0), datagram(80, 1), datagram(30, 2), datagram(13, 3),
                                  datagram(29, 4), datagram(40, 200)}) {
            r.handle(bytes);
            auto got = r.forwarded.receiver.try_recv();
            ASSERT_TRUE(got.has_value()) << "tag " << (bytes.empty() ? -1 : bytes[0]);
            EXPECT_EQ(*got, bytes);
        }
        r.handle(valid_shard());
        r.handle(datagram(7, 6));
        EXPECT_EQ(r.drain(), 0u);
        EXPECT_EQ(r.hooks->shards, dialled ? 1u : 0u) << "a shard reaches error correction only when dialled";
        EXPECT_EQ(r.hooks->requests, dialled ? 0u : 1u);
        // The two misplaced kinds are not treated alike. A shard on an accepted link is unexpected
        // and raises an anomaly, while a repair request on a dialled link is merely ignored. The
        // shard's bytes are counted only where shards belong.
        EXPECT_EQ(r.counter(LinkCounter::unexpected_datagrams), dialled ? 0u : 1u);
        EXPECT_EQ(r.anomaly(LinkAnomalyKind::UnexpectedDatagram), dialled ? 0u : 1u);
        EXPECT_EQ(r.counter(LinkCounter::ignored_datagrams), dialled ? 1u : 0u);
        EXPECT_EQ(r.counter(LinkCounter::shard_bytes), dialled ? valid_shard().size() : 0u);
    }
}

TEST(DatagramRouting, BeforeAuthenticationEverythingIsDroppedAndCounted) {
    // Built by hand because link_of() would already have marked the link authenticated.
    auto link = new_media_link(nullptr, p2p::PeerId{}, true, SlotGuard({}, nullptr, 1), kStart);
    auto [tx, rx] = rt::channel<p2p::Bytes>(kLinkDatagramCapacity);
    for (int i = 0; i < 50; ++i) handle_link_datagram(*link, &tx, datagram(80, 1), kStart);
    EXPECT_EQ(link->event_counts().get(LinkEvent::dropped_before_auth), 50u);
    EXPECT_EQ(rx.queued(), 0u);
    link->mark_authenticated();
    for (int i = 0; i < 50; ++i) handle_link_datagram(*link, &tx, datagram(80, 1), kStart);
    EXPECT_EQ(rx.queued(), 50u);
}

TEST(DatagramRouting, ForwardedDatagramsOver1100BytesAreDroppedAsOversize) {
    Routed r(LinkRole::Dialled);
    // The limit is inclusive and covers the whole datagram with its tag: 1100 bytes pass, 1101 do
    // not.
    r.handle(datagram(1100, 1));
    r.handle(datagram(1101, 1));
    EXPECT_EQ(r.drain(), 1u);
    EXPECT_EQ(r.anomaly(LinkAnomalyKind::OversizeDatagram), 1u);
}

TEST(DatagramRouting, TheDatagramGatePassesABurstOf1000AndReportsAFloodOncePerSecond) {
    // The cases below offer 1001 + 1 + 10,000 datagrams. A channel of 20,000 cannot fill up, so
    // the gate alone decides what arrives.
    Routed r(LinkRole::Accepted, 20'000);
    for (int i = 0; i < 1001; ++i) r.handle(datagram(20, 2));
    EXPECT_EQ(r.drain(), 1000u);
    r.handle(datagram(20, 2), kStart + 1ms);
    EXPECT_EQ(r.drain(), 1u);
    // The last of these comes at 1 ms + 9999 * 99 us, about 991 ms after the start. The whole
    // flood thus stays within one second of the first refusal at the start, which is why a single
    // report is expected.
    for (int i = 0; i < 10000; ++i) r.handle(datagram(20, 2), kStart + 1ms + i * 99us);
    EXPECT_EQ(r.anomaly(LinkAnomalyKind::DatagramRate), 1u) << "refusals of one second are reported once";
    EXPECT_EQ(r.counter(LinkCounter::ignored_datagrams), 0u) << "gate refusals count nothing";
    EXPECT_LT(r.drain(), 1000u) << "a flood passes at the sustained rate only";
}

TEST(DatagramRouting, TheShardGatePassesABurstOf2048AndCountsTheRestAsIgnored) {
    Routed r(LinkRole::Dialled);
    r.link->set_fec_stream({FecStreamTag::On, 7});
    for (int i = 0; i < 2049; ++i) r.handle(valid_shard());
    EXPECT_EQ(r.hooks->shards, 2048u);
    EXPECT_EQ(r.counter(LinkCounter::ignored_datagrams), 1u);
    EXPECT_EQ(r.link->strikes().total(), 1u) << "a refused burst strikes once per second";
    // These come within the same second as the first refusal, so whatever the gate refuses adds no
    // further strike.
    for (int i = 0; i < 100; ++i) r.handle(valid_shard(), kStart + 1ms);
    EXPECT_EQ(r.link->strikes().total(), 1u);
    EXPECT_EQ(r.link->anomalies(), LinkAnomalies{}) << "the datagram gate is not consulted for shards";
}

TEST(DatagramRouting, ShardsOutsideAnOnStreamAreIgnoredAndUndecodableOnesStrike) {
    Routed r(LinkRole::Dialled);
    // A shard for a stream that is not On is ignored before its bytes are counted, hence two
    // ignored datagrams and no shard bytes.
    for (auto tag : {FecStreamTag::Unset, FecStreamTag::Off}) {
        r.link->set_fec_stream({tag, 7});
        r.handle(valid_shard());
    }
    EXPECT_EQ(r.counter(LinkCounter::ignored_datagrams), 2u);
    EXPECT_EQ(r.counter(LinkCounter::shard_bytes), 0u);
    r.link->set_fec_stream({FecStreamTag::On, 7});
    auto broken = valid_shard();
    broken.pop_back();
    r.handle(broken);
    EXPECT_EQ(r.counter(LinkCounter::unexpected_datagrams), 1u);
    EXPECT_EQ(r.counter(LinkCounter::shard_bytes), broken.size()) << "counted before the header is read";
    EXPECT_EQ(r.link->strikes().total(), 1u);
    EXPECT_EQ(r.hooks->shards, 0u);
    r.hooks->strikes_per_shard = 2;
    r.handle(valid_shard());
    // One strike from the broken shard plus the two answered by the hooks.
    EXPECT_EQ(r.link->strikes().total(), 3u) << "strikes answered by the shard intake are recorded";
}

TEST(DatagramRouting, WithoutErrorCorrectionHooksShardsAndRepairRequestsAreIgnored) {
    auto dialled = link_of(LinkRole::Dialled);
    dialled->set_fec_stream({FecStreamTag::On, 7});
    // The null sender shows that shards never need the forward channel, whether or not hooks are
    // installed.
    handle_link_datagram(*dialled, nullptr, valid_shard(), kStart);
    EXPECT_EQ(dialled->counters().get(LinkCounter::ignored_datagrams), 1u);
    auto accepted = link_of(LinkRole::Accepted);
    handle_link_datagram(*accepted, nullptr, datagram(7, 6), kStart);
    EXPECT_EQ(accepted->counters().get(LinkCounter::ignored_datagrams), 1u);
}

TEST(DatagramRouting, AFullOrClosedChannelDropsForwardedDatagramsWithoutWaiting) {
    Routed r(LinkRole::Dialled);
    // One datagram per millisecond stays within the datagram gate, so the ten that go missing are
    // lost to the full channel and not to a refusal.
    for (std::size_t i = 0; i < kLinkDatagramCapacity + 10; ++i) r.handle(datagram(20, 1), kStart + i * 1ms);
    EXPECT_EQ(r.drain(), kLinkDatagramCapacity);
    r.forwarded.receiver.close();
    r.handle(datagram(20, 1), kStart + 1s);
    EXPECT_EQ(r.link->anomalies(), LinkAnomalies{});
}

using DatagramStrikes = testing::LinkPairTest;

TEST_F(DatagramStrikes, ElevenUndecodableShardsWithinTenSecondsCloseTheConnectionWithCode10) {
    viewer_->set_fec_stream({FecStreamTag::On, 7});
    const auto junk = datagram(40, 5);
    // Each undecodable shard strikes, even several at one instant, unlike refusals by the shard
    // gate, which strike once a second. Ten are still tolerated.
    for (int i = 0; i < 10; ++i) handle_link_datagram(*viewer_, nullptr, junk, now());
    clock_->advance(11s);
    handle_link_datagram(*viewer_, nullptr, junk, now());
    settle();
    EXPECT_FALSE(viewer_->connection()->error()) << "ten, and one more eleven seconds after the first";
    // The first ten strikes have aged out by now and one from a moment ago remains, so these ten
    // bring the window to eleven and the link closes.
    for (int i = 0; i < 10; ++i) handle_link_datagram(*viewer_, nullptr, junk, now());
    settle();
    EXPECT_EQ(close_reason_now(*streamer_->connection()), (CloseReason{CloseKind::ClosedByPeer, 0, 10}));
}

}  // namespace
}  // namespace qm::transport
