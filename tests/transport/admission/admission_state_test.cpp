/*
 * Drives the admission rules with chosen instants, so that windows, holds and ages are checked
 * exactly at their edges. An attempt is first screened by its source alone; after the handshake it
 * is admitted with its peer id too, which yields a numbered record and a slot. Authentication or
 * removal takes the record away again, while stamps, penalties and known peers stay in the state.
 * Most tests call these steps directly on a state of their own; the slot and pool tests go through
 * Admission, the former with a media link that holds the slot.
 */
#include "transport/admission/admission_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/admission/admission.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {
namespace {

// Times passed to the state are this instant plus an offset, since a running clock could not hit
// "one nanosecond before the end".
const Instant t0 = Instant{} + 1000s;

SourceKey v4(std::uint8_t a, std::uint8_t b = 0) { return SourceKey::ipv4({11, a, b, 1}); }
SourceKey v6(std::array<std::uint8_t, 16> address) { return SourceKey::ipv6_prefix(std::span<const std::uint8_t, 16>(address)); }
// An address in 2a00:<p48>::/48, /64 number `s64`, host `h`.
SourceKey v6_in(std::uint8_t p48, std::uint8_t s64, std::uint8_t h = 1) {
    return v6({0x2a, 0x00, 0, p48, 0, 0, 0, s64, 0, 0, 0, 0, 0, 0, 0, h});
}
// Byte 1 is overwritten after the fill, so peer(7) and peer(7, 1) differ in that byte alone.
p2p::PeerId peer(std::uint8_t n, std::uint8_t m = 0) {
    p2p::PeerId id;
    id.bytes.fill(n);
    id.bytes[1] = m;
    return id;
}

TEST(SourceKeyTest, KeysIgnorePortAndHostBitsAndUnwrapMappedAddresses) {
    auto mapped = SourceKey::of(p2p::SocketAddr(asio::ip::make_address("::ffff:11.2.3.4"), 4000));
    auto plain = SourceKey::of(p2p::SocketAddr(asio::ip::make_address("11.2.3.4"), 5000));
    ASSERT_TRUE(mapped && plain);
    EXPECT_EQ(mapped->tag, SourceTag::Ipv4);
    EXPECT_EQ(*mapped, *plain);
    // Equal keys must hash alike, or a hash table could hold one source twice and count its
    // attempts apart.
    EXPECT_EQ(SourceKeyHash{}(*mapped), SourceKeyHash{}(*plain));

    auto a = SourceKey::of(p2p::SocketAddr(asio::ip::make_address("2a00:1:2:3::1"), 1));
    auto b = SourceKey::of(p2p::SocketAddr(asio::ip::make_address("2a00:1:2:3:ffff::9"), 2));
    auto other64 = SourceKey::of(p2p::SocketAddr(asio::ip::make_address("2a00:1:2:4::1"), 1));
    EXPECT_EQ(*a, *b) << "one /64 is one source";
    EXPECT_NE(*a, *other64);
    EXPECT_EQ(a->prefix48(), other64->prefix48());

    auto relayed = SourceKey::of(p2p::RelayRemote{"https://relay.example", peer(9)});
    EXPECT_EQ(relayed->tag, SourceTag::EndpointId);
    // The relay's address plays no part: a peer that changes relays remains the same source.
    EXPECT_EQ(*relayed, *SourceKey::of(p2p::RelayRemote{"https://other.example", peer(9)}));
    EXPECT_FALSE(SourceKey::of(p2p::OtherRemote{}).has_value());
}

TEST(RateWindowTest, StampExactlyOneWindowOldNoLongerCounts) {
    RateWindow window;
    EXPECT_TRUE(window.admit(t0, 10s, 1));
    // This refusal must leave no stamp. If it did, that stamp would be 1 ns old at t0 + 10s and
    // the next call would be refused as well.
    EXPECT_FALSE(window.admit(t0 + 10s - 1ns, 10s, 1));
    EXPECT_TRUE(window.admit(t0 + 10s, 10s, 1));
    // A stamp ahead of now has age zero and stays.
    EXPECT_FALSE(window.admit(t0, 10s, 1));
}

TEST(Penalties, HoldEndsExactlyAtItsEndAndTheOldestIsEvictedWhenFull) {
    AdmissionState state(AdmissionLimits{});
    state.penalize_source(v4(1), t0);
    EXPECT_TRUE(state.is_penalized(v4(1), t0));
    EXPECT_TRUE(state.is_penalized(v4(1), t0 + 60s - 1ns));
    EXPECT_FALSE(state.is_penalized(v4(1), t0 + 60s));
    EXPECT_EQ(state.penalty_entries(), 0u) << "the first look at the end removes the entry";

    // The sources run from v4(0, 0) to v4(1, 55), each penalized 1 ms after the one before, so
    // their order of age is certain.
    for (int i = 0; i < 256; ++i) state.penalize_source(v4(static_cast<std::uint8_t>(i / 200), static_cast<std::uint8_t>(i % 200)), t0 + std::chrono::milliseconds(i));
    state.penalize_source(v4(0, 0), t0 + 1s);  // repeated: restarts its hold, removes nothing
    EXPECT_EQ(state.penalty_entries(), 256u);
    // The first hold would have ended at 60 s; restarted at 1 s, it lasts until 61 s. The look
    // removes no other entry, although the rest have run out by 60.5 s: the count below is still
    // 256.
    EXPECT_TRUE(state.is_penalized(v4(0, 0), t0 + 60s + 500ms));
    state.penalize_source(v4(9, 9), t0 + 2s);  // the 257th source
    EXPECT_EQ(state.penalty_entries(), 256u);
    // v4(0, 1) was penalized at 1 ms and would be held until 60.001 s, so a "no" at 2 s can only
    // mean that it was evicted.
    EXPECT_FALSE(state.is_penalized(v4(0, 1), t0 + 2s)) << "the oldest imposed-at goes";
    EXPECT_TRUE(state.is_penalized(v4(0, 0), t0 + 2s));
    EXPECT_TRUE(state.is_penalized(v4(9, 9), t0 + 2s));
}

TEST(ScreenAttempt, SixthAttemptOfOneSourceWithinTheWindowIsRefused) {
    AdmissionState state(AdmissionLimits{});
    // Stamps fall at 0 to 4 s. At 9 s all five lie within the 10 s window; at 10 s the first has
    // left and four remain. The refusal at 9 s added none, or there would be five again.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(state.screen_attempt(v4(1), t0 + i * 1s), AttemptVerdict::Passed) << i;
    }
    EXPECT_EQ(state.screen_attempt(v4(1), t0 + 9s), AttemptVerdict::SourceRate);
    EXPECT_EQ(state.screen_attempt(v4(1), t0 + 10s), AttemptVerdict::Passed) << "the first stamp aged out";
}

TEST(ScreenAttempt, StrangersShareTheGlobalWindowAndARefusalLeavesNoStamp) {
    AdmissionState state(AdmissionLimits{});
    // Each source tries only once, so no window of its own can fill and the shared limit of ten a
    // second decides.
    for (std::uint8_t i = 0; i < 10; ++i) EXPECT_EQ(state.screen_attempt(v4(i), t0), AttemptVerdict::Passed);
    EXPECT_EQ(state.global_stamps(), 10u);
    EXPECT_EQ(state.screen_attempt(v4(50), t0 + 999ms), AttemptVerdict::GlobalRate);
    EXPECT_EQ(state.per_source_entries(), 10u) << "a refused source gets no entry";
    EXPECT_EQ(state.screen_attempt(v4(50), t0 + 1s), AttemptVerdict::Passed);
    // At exactly 1 s the ten old stamps are gone and only the attempt just passed is counted.
    EXPECT_EQ(state.global_stamps(), 1u);
}

TEST(ScreenAttempt, KnownSourceSkipsGlobalAndPrefixLimitsButNotPenaltyOrItsOwnWindow) {
    AdmissionState state(AdmissionLimits{});
    const SourceKey friend_source = v6_in(1, 0);
    const p2p::PeerId friend_id = peer(7);
    auto admitted = state.admit_connection(friend_source, friend_id, t0);
    ASSERT_TRUE(admitted);
    state.note_authenticated(admitted->number, t0);
    // Without its record the friend holds no connection, so the busy limit stays out of the way.
    // The authentication outlasts the record: remember_known_peer still finds its source a second
    // later.
    state.remove_record(admitted->number);
    state.remember_known_peer(friend_id, t0 + 1s);
    ASSERT_TRUE(state.lookup_known_source(friend_source));

    for (std::uint8_t i = 0; i < 10; ++i) ASSERT_EQ(state.screen_attempt(v4(i), t0 + 2s), AttemptVerdict::Passed);
    // Fill the friend's /48 with a stranger's stamps from other /64s.
    EXPECT_EQ(state.screen_attempt(v6_in(1, 9), t0 + 2s), AttemptVerdict::GlobalRate);
    // These pass at the same instant at which the global window turns a stranger away. The sixth
    // meets the friend's own window of five attempts.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(state.screen_attempt(friend_source, t0 + 2s), AttemptVerdict::Passed) << i;
    }
    EXPECT_EQ(state.screen_attempt(friend_source, t0 + 2s), AttemptVerdict::SourceRate);
    state.penalize_source(friend_source, t0 + 3s);
    // By 20 s the friend's stamps from 2 s have aged out, so the penalty, which runs from 3 s to
    // 63 s, is the only thing left to refuse it.
    EXPECT_EQ(state.screen_attempt(friend_source, t0 + 20s), AttemptVerdict::Penalized);
}

TEST(ScreenAttempt, StrangersInOneSlash48ShareTheDoubledLimits) {
    AdmissionLimits limits;
    limits.new_per_sec = 10;
    AdmissionState state(limits);
    // Ten attempts from five /64s of one /48, spread so that the global window never fills.
    for (int i = 0; i < 10; ++i) {
        // i / 2 gives each /64 two attempts, well below its own five, and steps of 150 ms put at
        // most seven into any one second.
        EXPECT_EQ(state.screen_attempt(v6_in(3, static_cast<std::uint8_t>(i / 2)), t0 + std::chrono::milliseconds(i * 150)),
                  AttemptVerdict::Passed)
            << i;
    }
    // All ten stamps are still within the 10 s window, and twice the five allowed to one source is
    // ten, so the eleventh is refused.
    EXPECT_EQ(state.screen_attempt(v6_in(3, 100), t0 + 5s), AttemptVerdict::PrefixRate);
    EXPECT_EQ(state.screen_attempt(v6_in(4, 100), t0 + 5s), AttemptVerdict::Passed) << "another /48";

    // Concurrency: four records in one /48 refuse a fifth stranger there, before and after the handshake.
    AdmissionState busy(limits);
    // Four records are twice the two that one source may hold, and each comes from a /64 of its
    // own.
    for (std::uint8_t i = 0; i < 4; ++i) ASSERT_TRUE(busy.admit_connection(v6_in(5, i), peer(20 + i), t0));
    EXPECT_EQ(busy.screen_attempt(v6_in(5, 50), t0 + 1s), AttemptVerdict::PrefixBusy);
    // The oldest record is 1 s old here, old enough to be revoked for a stranger, so it is the
    // prefix limit that refuses and not a lack of places.
    EXPECT_FALSE(busy.admit_connection(v6_in(5, 50), peer(60), t0 + 1s));
}

TEST(ScreenAttempt, FullPerSourceTableEvictsTheOldestOnlyForANewSource) {
    AdmissionLimits limits;
    // The window must be longer than the 102.3 s of filling, or early entries would age out before
    // the table is full.
    limits.rate_window = 200s;
    AdmissionState full(limits);
    // 1024 sources within one window, ten a second (the global window's limit), so the sweep removes
    // nothing.
    for (int i = 0; i < 1024; ++i) {
        const Instant at = t0 + std::chrono::milliseconds(100 * i);  // 102.3 s in all
        ASSERT_EQ(full.screen_attempt(v4(static_cast<std::uint8_t>(i / 256), static_cast<std::uint8_t>(i % 256)), at),
                  AttemptVerdict::Passed)
            << i;
    }
    ASSERT_EQ(full.per_source_entries(), 1024u);
    // Besides passing, this moves v4(0, 0) to the newest last-seen time, which leaves v4(0, 1) as
    // the next to go.
    EXPECT_EQ(full.screen_attempt(v4(0, 0), t0 + 103s), AttemptVerdict::Passed) << "present: nothing removed";
    EXPECT_EQ(full.per_source_entries(), 1024u);
    EXPECT_EQ(full.screen_attempt(v4(200, 1), t0 + 104s), AttemptVerdict::Passed);
    // The count alone does not tell which entry went. The five passes below do: had the stamp of
    // v4(0, 1) from 0.1 s survived, the 200 s window would still count it and refuse the fifth.
    EXPECT_EQ(full.per_source_entries(), 1024u) << "a new source evicted the oldest last-seen entry";
    // v4(0, 1) was the oldest last-seen entry (v4(0,0) was refreshed): it has a fresh, empty window now.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(full.screen_attempt(v4(0, 1), t0 + 105s + i * 1s), AttemptVerdict::Passed);
}

TEST(AdmitConnection, FourthConnectionOfOneEndpointWithinTheWindowIsRefused) {
    AdmissionState state(AdmissionLimits{});
    for (std::uint8_t i = 0; i < 3; ++i) {
        // The source changes each time and the record is removed at once, so only the endpoint's
        // own window of three in 10 s can refuse the fourth.
        auto admitted = state.admit_connection(v4(i), peer(1), t0 + i * 1s);
        ASSERT_TRUE(admitted);
        state.remove_record(admitted->number);
    }
    EXPECT_FALSE(state.admit_connection(v4(99), peer(1), t0 + 9s)) << "even from a new source";
    EXPECT_TRUE(state.admit_connection(v4(99), peer(1), t0 + 10s));
}

// One row of the table below: who holds places when a newcomer arrives, and what must come of it.
// "revokes" speaks of the first stranger's slot only; the others must stay held in every row.
struct PlaceCase {
    std::string name;
    int strangers;         // records held by strangers, oldest first
    int known;             // then records held by known peers
    // All holders are admitted at one instant, so this is the age of each of them when the
    // newcomer arrives.
    rt::Duration oldest_age;
    bool newcomer_known;
    bool admitted;
    bool revokes;
};

// There are eight places, four of them closed to strangers. A stranger who finds the open four
// taken replaces the oldest stranger only if that one is at least 1 s old: 999 ms refuses, 1 s
// revokes. A known newcomer takes a free reserved place or, when all eight are held, a stranger's
// at any age. Known holders are not revoked, so eight of them keep everyone out.
TEST(AdmitConnection, PlacesReservedKnownAndRevocationOfTheOldestStranger) {
    const std::vector<PlaceCase> cases = {
        {"4 strangers, 5th stranger, oldest 999ms", 4, 0, 999ms, false, false, false},
        {"4 strangers, 5th stranger, oldest 1s", 4, 0, 1s, false, true, true},
        {"4 strangers, known newcomer", 4, 0, 0s, true, true, false},
        {"8 with strangers, known newcomer, young", 4, 4, 0s, true, true, true},
        {"8 with strangers, stranger newcomer, young", 4, 4, 500ms, false, false, false},
        {"8 with strangers, stranger newcomer, old", 4, 4, 1s, false, true, true},
        {"8 known, known newcomer", 0, 8, 5s, true, false, false},
        {"8 known, stranger newcomer", 0, 8, 5s, false, false, false},
        {"3 strangers, 4th stranger takes the last open place", 3, 0, 0s, false, true, false},
    };
    for (const auto& c : cases) {
        AdmissionState state(AdmissionLimits{});
        std::vector<std::shared_ptr<AdmissionSlot>> slots;
        const Instant start = t0;
        std::uint8_t n = 0;
        // Done before any admission, so that the records of peers 100 and up are counted as known
        // from the start.
        for (int i = 0; i < c.known; ++i, ++n) state.remember_known_peer(peer(100 + n), start);
        // From here n runs on through both loops, which gives each holder an address of its own
        // and keeps the limit per source from refusing any.
        n = 0;
        for (int i = 0; i < c.strangers; ++i, ++n) {
            auto a = state.admit_connection(v4(n), peer(n), start);
            ASSERT_TRUE(a) << c.name;
            slots.push_back(a->slot);
        }
        for (int i = 0; i < c.known; ++i, ++n) {
            ASSERT_TRUE(state.admit_connection(v4(n), peer(100 + i), start)) << c.name;
        }
        if (c.newcomer_known) state.remember_known_peer(peer(200), start);
        const Instant now = start + c.oldest_age;
        // Neither this source nor this peer has connected before, so places alone decide the
        // result.
        auto result = state.admit_connection(v4(250), peer(200), now);
        EXPECT_EQ(result.has_value(), c.admitted) << c.name;
        if (!slots.empty()) {
            EXPECT_EQ(slots.front()->state() == SlotState::Revoked, c.revokes) << c.name;
            // The strangers are equally old, so the tie must go to the one admitted first and to
            // no other.
            for (std::size_t i = 1; i < slots.size(); ++i) EXPECT_EQ(slots[i]->state(), SlotState::Held) << c.name;
        }
        if (result) {
            EXPECT_EQ(result->known, c.newcomer_known) << c.name;
        }
    }
}

TEST(KnownPeers, SourceIsRememberedOnlyForAnAuthenticationAtMost600SecondsOld) {
    // The age runs from the authentication to the call that remembers the peer. One second too
    // many loses the source, while the endpoint becomes known in both rows.
    for (auto [age, source_known] : {std::pair{600s, true}, std::pair{601s, false}}) {
        AdmissionState state(AdmissionLimits{});
        auto admitted = state.admit_connection(v4(1), peer(1), t0);
        ASSERT_TRUE(admitted);
        state.note_authenticated(admitted->number, t0);
        state.remember_known_peer(peer(1), t0 + age);
        EXPECT_TRUE(state.is_known_endpoint(peer(1)));
        EXPECT_EQ(state.lookup_known_source(v4(1)), source_known) << age.count();
    }
}

TEST(SlotLifecycle, AuthenticationReleasesTheSlotAndRemovesTheRecord) {
    auto admission = Admission::create(AdmissionLimits{});
    auto admitted = admission->with_state([](AdmissionState& s) { return s.admit_connection(v4(1), peer(1), t0); });
    ASSERT_TRUE(admitted);
    // The guard goes into the link, while the test keeps its own pointer to the slot to watch its
    // state after the link has let go.
    auto link = new_media_link(nullptr, peer(1), false, SlotGuard(admission, admitted->slot, admitted->number));
    admission->record_authenticated(*link, t0 + 1s);
    EXPECT_EQ(admitted->slot->state(), SlotState::Released);
    EXPECT_FALSE(link->holds_slot_guard());
    EXPECT_TRUE(admission->with_state([](AdmissionState& s) { return s.records().empty(); }));
    EXPECT_NE(admission->with_state([](AdmissionState& s) { return s.authenticated(peer(1)); }), nullptr);

    // A link released before authenticating gives its slot back too; a revoked slot stays revoked.
    auto second = admission->with_state([](AdmissionState& s) { return s.admit_connection(v4(2), peer(2), t0); });
    auto other = new_media_link(nullptr, peer(2), false, SlotGuard(admission, second->slot, second->number));
    // The slot is revoked while the link still holds its guard. Dropping the link must then remove
    // the record without turning Revoked into Released.
    second->slot->leave(SlotState::Revoked);
    other.reset();
    EXPECT_EQ(second->slot->state(), SlotState::Revoked);
    EXPECT_TRUE(admission->with_state([](AdmissionState& s) { return s.records().empty(); }));
}

TEST(PermitPools, HoldTwiceTheirKeys) {
    auto admission = Admission::create(AdmissionLimits{});
    EXPECT_EQ(admission->open_pool().available_permits(), 8u);
    EXPECT_EQ(admission->known_pool().available_permits(), 8u);
    AdmissionLimits all_reserved;
    // Pools hold two permits per place: by default 2 x 4 open and 2 x 4 known. With all eight
    // places reserved this becomes 2 x 0 and 2 x 8.
    all_reserved.reserved_known = 8;
    auto reserved = Admission::create(all_reserved);
    EXPECT_EQ(reserved->open_pool().available_permits(), 0u);
    EXPECT_EQ(reserved->known_pool().available_permits(), 16u);
}

}  // namespace
}  // namespace qm::transport

namespace qm::transport {
namespace {

TEST(ScreenAttempt, ASourceHoldingItsConnectionLimitIsBusyAndOneBelowItIsNot) {
    AdmissionLimits limits;
    // The steps below count on a limit of two, so a changed default stops the test here instead of
    // failing further down for no clear reason.
    ASSERT_EQ(limits.per_source_concurrent, 2u);
    AdmissionState state(limits);
    ASSERT_TRUE(state.admit_connection(v4(7), peer(70), t0));
    EXPECT_EQ(state.screen_attempt(v4(7), t0 + 1s), AttemptVerdict::Passed) << "one below the limit";
    ASSERT_TRUE(state.admit_connection(v4(7), peer(71), t0 + 1s));
    EXPECT_EQ(state.screen_attempt(v4(7), t0 + 2s), AttemptVerdict::SourceBusy) << "exactly at the limit";
    // Screening takes no place, so several attempts can pass it before one is admitted; that is
    // why admission must check the limit again.
    EXPECT_FALSE(state.admit_connection(v4(7), peer(72), t0 + 2s)) << "and after the handshake too";
    EXPECT_EQ(state.screen_attempt(v4(8), t0 + 2s), AttemptVerdict::Passed) << "another source";
}

}  // namespace
}  // namespace qm::transport
