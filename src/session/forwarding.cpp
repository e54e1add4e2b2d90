/*
 * Moves a viewer from direct media to a feed from another viewer and back again, with the state of
 * these pairings kept in `step.s.tree`. `tree_tick` drops pairings that no longer hold, then makes
 * at most one new one through `assign`; the message handlers pass `tree_message_gate` first and
 * then update offers, failures or measured capacity. Ending a pairing has two phases:
 * `unassign_into` edits the tree and queues notices, and `process_notices` later emits them,
 * restarts direct media through `deliver` and recomputes the rate cap. Anything that calls
 * `unassign_into` must therefore hand its notices to `process_notices` afterwards.
 */
#include "session/forwarding.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "proto/parent_token.hpp"
#include "proto/text/sanitize.hpp"
#include "session/rate/saturating.hpp"
#include "session/streamer/session_step.hpp"

namespace qm::session {

using streamer::ConnId;
using streamer::PeerRecord;
using streamer::SessionStep;

namespace {

constexpr std::uint64_t kSecondUs = 1'000'000;
constexpr std::uint64_t kParentWaitUs = 5 * kSecondUs;
constexpr std::uint64_t kOfferAgeUs = 1 * kSecondUs;
constexpr std::uint64_t kCandidateAgeUs = 10 * kSecondUs;
constexpr std::uint64_t kReassignAfterUs = 30 * kSecondUs;
// Five seconds longer than the token lifetime, so a child that has reported no media is given up
// only after its token has expired.
constexpr std::uint64_t kUnfedLimitUs = 65 * kSecondUs;
// Compared with `<=` in `tree_tick`, so the next assignment may come once a full 2,000,000 us have
// passed.
constexpr std::uint64_t kAssignSpacingUs = 1'999'999;
constexpr std::uint64_t kTokenLifetimeUs = 60 * kSecondUs;
constexpr std::uint64_t kParentHoldUs = 600 * kSecondUs;
constexpr std::uint64_t kReportGraceUs = 2 * kSecondUs;
// A capacity that grows past this is marked invalid in `handle_child_report`, which takes that
// child out of the rate cap instead of clamping it.
constexpr std::uint64_t kMaxRelayCapacity = 1'000'000'000;
constexpr std::uint64_t kMaxParentLossPpm = 10'000;

// Tells a parent that its child is gone. The child's key is stored by value because the child's
// record may no longer exist when the notice is sent.
struct ChildGone {
    ConnId parent;
    std::uint8_t departure;
    proto::PeerId child;
};
// Asks for `deliver` to be run again on a connection whose pairing has ended.
struct Redeliver {
    ConnId conn;
};
using Notice = std::variant<ChildGone, Redeliver>;
using Notices = std::vector<Notice>;

bool both_tree_bits(std::uint16_t caps) {
    constexpr std::uint16_t kBoth = proto::kCapsFecRx | proto::kCapsRelay;
    return (caps & kBoth) == kBoth;
}

// Runs after the tree edits are complete, because `deliver` consults the tree: a child still
// listed there would have its direct media stopped instead of started. An empty list does nothing,
// so callers need not check whether an assignment really ended.
void process_notices(SessionStep& step, Notices& notices) {
    if (notices.empty()) return;
    for (Notice& notice : notices) {
        if (const auto* gone = std::get_if<ChildGone>(&notice)) {
            PeerRecord* parent = step.record(gone->parent);
            if (!parent || !parent->admitted() || !parent->control_open) continue;
            step.emit(streamer::SendChildNotice{SessionStep::take_seq(*parent), gone->parent, step.addressing(*parent),
                                                step.stream_field(*parent), gone->departure, gone->child});
        } else {
            deliver(step, std::get<Redeliver>(notice).conn);
        }
    }
    notices.clear();
    step.viewers_changed = true;
    recompute_tree_cap(step);
}

// Ends the child's pairing without emitting anything; a child with no assignment is ignored. The
// child's own pair record keeps `has_parent`, so `can_be_child` goes on refusing it, and the
// `retry` flag set by `handle_parent_failed` is its way back to a parent.
void unassign_into(SessionStep& step, ConnId child, Notices& notices) {
    ForwardingTree& tree = step.s.tree;
    auto it = tree.assignments.find(child);
    if (it == tree.assignments.end()) return;
    // Copied because the erase below destroys the entry, while the parent's key and connection are
    // still needed.
    const Assignment a = it->second;
    tree.assignments.erase(it);
    tree.relay_capacity.erase(child);
    if (PairRecord* parent = tree.pair_for(a.parent_key)) {
        parent->retry = false;
        // This is set on the parent's record, not the child's. It bars the former parent from
        // becoming a child, but `can_parent` does not look at it, so the same key can be a parent
        // again.
        parent->parent_ended = true;
        parent->last_change_us = step.now;
    }
    const PeerRecord* rec = step.record(child);
    notices.push_back(ChildGone{a.parent_conn, 3, rec ? rec->peer : proto::PeerId{}});
    notices.push_back(Redeliver{child});
}

// Facts about one admitted peer, copied when the rows are built. Pairings, offers and pair records
// are not copied; the checks in `TreeRows` read those live from the tree.
struct TreeRow {
    std::optional<std::uint64_t> loss_ppm;
    std::optional<std::uint64_t> rtt_us;
    ConnId conn{0};
    proto::PeerId peer{};
    bool relay_capable{false};
    bool known{false};
    bool direct{false};
    bool trusted_offer{false};
    bool relayed_too_long{false};
};

// A snapshot of the peers plus the rules for who may feed whom. Row pointers are valid until the
// next `rebuild`, and the rows go stale when media is started or stopped, since `direct` is
// derived from that.
class TreeRows {
public:
    explicit TreeRows(SessionStep& step) : step_(step) { rebuild(); }

    void rebuild() {
        rows_.clear();
        const streamer::StreamerSession& s = step_.s;
        for (const auto& [conn, rec] : s.peers) {
            // The streamer's own key is skipped so that it can be neither parent nor child.
            if (!rec.admitted() || rec.peer == s.identity().public_key()) continue;
            TreeRow row;
            row.loss_ppm = rec.loss_ppm;
            row.rtt_us = rec.rtt_us;
            row.conn = conn;
            row.peer = rec.peer;
            row.relay_capable = rec.hello && both_tree_bits(rec.hello->caps);
            row.known = s.registry.is_known(rec.peer);
            row.direct = rec.media_active && rec.relay_only == 0;
            if (const RelayOffer* offer = usable_offer(conn)) {
                row.trusted_offer = s.settings.trusts_relay(*offer->url);
            }
            row.relayed_too_long = rec.path_timer.verdict_at(step_.now) == viewer::PathVerdict::RelayOnly;
            rows_.push_back(row);
        }
    }

    const std::vector<TreeRow>& all() const { return rows_; }
    const TreeRow* by_conn(ConnId conn) const {
        for (const TreeRow& r : rows_) {
            if (r.conn == conn) return &r;
        }
        return nullptr;
    }
    const TreeRow* by_key(const proto::PeerId& key) const {
        for (const TreeRow& r : rows_) {
            if (r.peer == key) return &r;
        }
        return nullptr;
    }

    // An offer with a URL that is at least 1 s old.
    const RelayOffer* usable_offer(ConnId conn) const {
        const auto& offers = step_.s.tree.relay_offers;
        auto it = offers.find(conn);
        if (it == offers.end() || !it->second.url) return nullptr;
        if (elapsed_us(step_.now, it->second.since_us) < kOfferAgeUs) return nullptr;
        return &it->second;
    }

    // The conditions shared by new children and retries. Requiring that the peer is neither child
    // nor parent keeps a pairing one level deep.
    bool can_join(const TreeRow& row) const {
        const ForwardingTree& tree = step_.s.tree;
        return row.relay_capable && row.known && usable_offer(row.conn) && !tree.is_child(row.conn) &&
               !tree.is_parent(row.conn);
    }

    // Decides on first-time children: a pair record with `has_parent` already set refuses here,
    // and such a key is handled by the retry loop in `tree_tick`. Beyond being able to join, the
    // peer needs a reason, either a path judged relay-only or a `needs_parent` mark from
    // `direct_slot_check`.
    bool can_be_child(const TreeRow& row) const {
        if (!can_join(row)) return false;
        const ForwardingTree& tree = step_.s.tree;
        if (auto it = tree.pairs.find(row.peer); it != tree.pairs.end()) {
            const PairRecord& pair = it->second;
            if (pair.has_parent || pair.parent_ended || pair.left) return false;
            if (pair.assigned_at_us && !old_enough(*pair.assigned_at_us, kReassignAfterUs)) return false;
        }
        return row.relayed_too_long || tree.needs_parent.contains(row.conn);
    }

    // A parent must have been fed directly without a break for 10 s as seen by `tree_tick`, which
    // restarts the candidate stamp after a gap. It must also feed nobody yet, so one parent has
    // one child.
    bool can_parent(const TreeRow& p, const TreeRow& c) const {
        const ForwardingTree& tree = step_.s.tree;
        if (p.conn == c.conn || p.peer == c.peer) return false;
        auto cand = tree.candidates.find(p.conn);
        if (cand == tree.candidates.end() || elapsed_us(step_.now, cand->second) < kCandidateAgeUs) return false;
        if (!p.trusted_offer || !p.relay_capable || !p.direct || !p.known) return false;
        // Unmeasured loss refuses as well. The limit is exclusive: 9,999 ppm passes, 10,000 ppm
        // (1%) does not. The ranking in `tree_tick` dereferences `loss_ppm` on the strength of
        // this check.
        if (!p.loss_ppm || *p.loss_ppm >= kMaxParentLossPpm) return false;
        if (!usable_offer(p.conn) || tree.is_child(p.conn) || tree.is_parent(p.conn)) return false;
        return parent_usable(p.peer);
    }

    // The key may still be a parent: no record, or neither left nor failed with its hold over.
    bool parent_usable(const proto::PeerId& key) const {
        const ForwardingTree& tree = step_.s.tree;
        auto it = tree.pairs.find(key);
        if (it == tree.pairs.end()) return true;
        const PairRecord& pair = it->second;
        return !pair.left && !pair.failed && (!pair.hold_until_us || step_.now >= *pair.hold_until_us);
    }

    // At least `age` old; a stamp in the future counts as old.
    bool old_enough(std::uint64_t stamp, std::uint64_t age) const {
        return stamp > step_.now || step_.now - stamp >= age;
    }

private:
    SessionStep& step_;
    std::vector<TreeRow> rows_;
};

// Counts the records that would have to be added. With one free slot and both keys unknown, two
// are needed and the answer is no; with one key already recorded it is yes. The keys must differ,
// which `can_parent` ensures, or a new key would be counted twice.
bool pairs_have_room(const ForwardingTree& tree, const proto::PeerId& a, const proto::PeerId& b) {
    std::size_t needed = (tree.pairs.contains(a) ? 0 : 1) + (tree.pairs.contains(b) ? 0 : 1);
    return tree.pairs.size() + needed <= kMaxPairRecords;
}

std::optional<std::string> tree_name(const PeerRecord& rec) {
    if (!rec.hello) return std::nullopt;
    return proto::text::sanitize_display_text(rec.hello->name, proto::text::NameLimit::Bytes64);
}

// Makes the pairing and tells both ends. Every check that can refuse comes before the first change
// to the tree, so a refused call leaves no half-made pairing. The caller must make sure that
// `step.now` plus the token lifetime does not overflow.
void assign(SessionStep& step, ConnId parent_conn, ConnId child_conn) {
    streamer::StreamerSession& s = step.s;
    PeerRecord* parent = step.record(parent_conn);
    PeerRecord* child = step.record(child_conn);
    if (!parent || !child || !s.live) return;
    const std::uint64_t expires = step.now + kTokenLifetimeUs;
    auto token = proto::issue_parent_token(s.identity(), s.live->stream_epoch, parent->peer, child->peer, expires);
    if (!token) return;
    std::optional<std::string> relay_url;
    if (auto offer = s.tree.relay_offers.find(parent_conn);
        offer != s.tree.relay_offers.end() && offer->second.url && s.settings.trusts_relay(*offer->second.url)) {
        relay_url = offer->second.url;
    }
    if (!child->hello || !parent->control_open || !child->control_open) return;
    // Must come before the two `pair_for` calls below, because the second result is dereferenced
    // without a null check.
    if (!pairs_have_room(s.tree, parent->peer, child->peer)) return;
    // Called for its side effect of creating the parent's record. Doing it first means nothing is
    // inserted into `pairs` while the reference to the child's record is in use.
    s.tree.pair_for(parent->peer);
    PairRecord& pair = *s.tree.pair_for(child->peer);
    // Counts repeats, not the first assignment. From 0, the first leaves 0, a retry makes it 1 and
    // a second retry makes it 2, at which point `handle_parent_failed` grants no more.
    if (pair.has_parent) pair.assign_count = sat_inc(pair.assign_count);
    pair.has_parent = true;
    pair.parent_key = parent->peer;
    pair.retry = false;
    pair.assigned_at_us = step.now;
    pair.last_change_us = step.now;
    s.tree.needs_parent.erase(child_conn);
    s.tree.last_assignment_us = step.now;
    s.tree.assignments[child_conn] = Assignment{parent->peer, parent_conn, step.now, false};
    // Starts the capacity measurement afresh, so figures from an earlier parent do not limit the
    // rate.
    s.tree.relay_capacity[child_conn] = RelayCapacity{};

    // The parent's message is emitted before the child's, so the parent is told whom to expect
    // before the child is told where to go. The expiry is the one the token was issued with.
    step.emit(streamer::SendExpectChild{SessionStep::take_seq(*parent), parent_conn, step.addressing(*parent),
                                        step.stream_field(*parent), child->peer, expires, tree_name(*child)});
    auto body = std::make_unique<proto::AssignParent>();
    body->token = *token;
    body->name = tree_name(*parent);
    body->relay_url = std::move(relay_url);
    step.emit(streamer::SendAssignParent{SessionStep::take_seq(*child), child_conn, step.addressing(*child),
                                         step.stream_field(*child), std::move(body)});
    step.viewers_changed = true;
}

// Does nothing when media is already off, so `StopMedia` is emitted once per start. The peer also
// leaves the rate statistics, as it is no longer served directly.
void stop_direct_media(SessionStep& step, PeerRecord& rec) {
    if (!rec.media_active) return;
    rec.media_active = false;
    step.emit(streamer::StopMedia{rec.conn_id});
    step.s.rate_stats.remove_child(rec.conn_id);
}

}  // namespace

const Assignment* ForwardingTree::assignment_of(std::uint64_t child) const {
    auto it = assignments.find(child);
    return it == assignments.end() ? nullptr : &it->second;
}

// Returns the first match, which is enough because `can_parent` refuses a peer that already has a
// child.
std::optional<std::uint64_t> ForwardingTree::child_of(std::uint64_t parent) const {
    for (const auto& [child, a] : assignments) {
        if (a.parent_conn == parent) return child;
    }
    return std::nullopt;
}

// Finds or creates the record. Null means that the key is new and the table is full; an existing
// key is still found then, so callers must check the result unless they have checked for room.
PairRecord* ForwardingTree::pair_for(const proto::PeerId& key) {
    auto it = pairs.find(key);
    if (it != pairs.end()) return &it->second;
    if (pairs.size() >= kMaxPairRecords) return nullptr;
    return &pairs.emplace(key, PairRecord{}).first->second;
}

// Skips children without a valid measurement; with none valid the result is empty, meaning that
// the tree sets no limit.
std::optional<std::uint64_t> ForwardingTree::lowest_capacity() const {
    std::optional<std::uint64_t> lowest;
    for (const auto& [child, cap] : relay_capacity) {
        if (cap.valid) lowest = lowest ? std::min(*lowest, cap.capacity) : cap.capacity;
    }
    return lowest;
}

// Decides whether a tree message is to be handled, charging the sender for excess. A true result
// guarantees that the connection's record exists, which `handle_parent_failed` relies on when it
// dereferences the record unchecked.
bool tree_message_gate(SessionStep& step, std::uint64_t conn, TreeMessage kind) {
    PeerRecord* rec = step.record(conn);
    if (!rec || !rec->control_open) return false;
    // Counted before the checks below, so refused messages are included.
    rec->message_count = sat_inc(rec->message_count);
    if (!rec->admitted() || !rec->hello || !both_tree_bits(rec->hello->caps)) {
        step.fault(4, conn);
        return false;
    }
    const streamer::BucketAnswer answer = rec->message_bucket.take(step.now);
    if (answer != streamer::BucketAnswer::Granted) {
        if (answer == streamer::BucketAnswer::RefusedReported) step.strike(conn, 1);
        // An offer is applied even over the message budget, so that a withdrawn one still ends its
        // pairings. The record is looked up again because a strike may have removed it.
        return kind == TreeMessage::ShareStreams && step.record(conn);
    }
    switch (kind) {
        case TreeMessage::ShareStreams:
            if (rec->share_counter.count_one(step.now) > 1) step.strike(conn, 1);
            return step.record(conn) != nullptr;
        case TreeMessage::ParentFailed:
            return true;
        case TreeMessage::ChildReport:
            // The third report within one count of the counter costs a strike and is dropped; the
            // first two pass.
            if (rec->report_counter.count_one(step.now) > 2) {
                step.strike(conn, 1);
                return false;
            }
            return true;
    }
    return false;
}

// Takes a leaving connection out of the tree in both roles, as child and as parent. Its own
// assignment is erased here rather than by `unassign_into`, since the leaver needs no new delivery
// and its parent is not to be marked as ended.
void detach(SessionStep& step, std::uint64_t conn, std::uint8_t departure) {
    ForwardingTree& tree = step.s.tree;
    Notices notices;
    const PeerRecord* rec = step.record(conn);
    const proto::PeerId key = rec ? rec->peer : proto::PeerId{};
    if (auto it = tree.assignments.find(conn); it != tree.assignments.end()) {
        const Assignment a = it->second;
        tree.assignments.erase(it);
        tree.relay_capacity.erase(conn);
        if (PairRecord* child_pair = tree.pair_for(key)) {
            // Keeps this key from being picked again as child, retry or parent while the mark
            // stands.
            child_pair->left = true;
            child_pair->retry = false;
        }
        if (PairRecord* parent_pair = tree.pair_for(a.parent_key)) parent_pair->last_change_us = step.now;
        const std::uint8_t code = step.s.recently_removed.contains(key) ? 1 : departure;
        notices.push_back(ChildGone{a.parent_conn, code, key});
    }
    if (auto child = tree.child_of(conn)) unassign_into(step, *child, notices);
    tree.relay_offers.erase(conn);
    tree.candidates.erase(conn);
    tree.needs_parent.erase(conn);
    // Drops what is addressed to the leaver itself. If parent 7 leaves while feeding child 9, the
    // queued `ChildGone` for 7 is removed and the `Redeliver` for 9 stays, so 9 goes back to
    // direct media.
    std::erase_if(notices, [conn](const Notice& n) {
        if (const auto* gone = std::get_if<ChildGone>(&n)) return gone->parent == conn;
        return std::get<Redeliver>(n).conn == conn;
    });
    process_notices(step, notices);
}

void unassign(SessionStep& step, std::uint64_t child) {
    Notices notices;
    unassign_into(step, child, notices);
    process_notices(step, notices);
}

// Brings direct media in line with the current state, and can be called repeatedly: start and stop
// are emitted on a change only. Media runs for an admitted peer that is not a child in the tree
// and whose path verdict is `Accept`.
void deliver(SessionStep& step, std::uint64_t conn) {
    PeerRecord* rec = step.record(conn);
    if (!rec) return;
    const bool fed_by_parent = step.s.tree.is_child(conn);
    if (!rec->admitted() || fed_by_parent) {
        stop_direct_media(step, *rec);
        return;
    }
    if (rec->path_timer.verdict_at(step.now) != viewer::PathVerdict::Accept) {
        stop_direct_media(step, *rec);
        return;
    }
    if (rec->media_active) return;
    rec->media_active = true;
    step.emit(streamer::StartMedia{conn});
    // The start is recorded before the gate is run, so that the gate takes the new viewer into
    // account.
    step.s.keyframe_gate.note_media_start(step.now);
    step.keyframe_gate();
}

// Marks a viewer as wanting a parent when the upload has no direct slot left, then delivers to it
// anyway: the mark makes it eligible in `can_be_child` for 5 s and does not hold its media back.
void direct_slot_check(SessionStep& step, std::uint64_t conn) {
    streamer::StreamerSession& s = step.s;
    const std::uint64_t rate = s.rate_stats.last_target() ? *s.rate_stats.last_target() : s.rate_stats.config().start_bps;
    // The penalty is in thousandths: 8,000,000 bps with a penalty of 1250 gives 10,000,000 bps per
    // viewer.
    const std::uint64_t per_viewer = sat_mul(rate, streamer::largest_parity_penalty(s, step.now)) / 1000;
    if (s.settings.forwarding_enabled && per_viewer != 0) {
        // Uses 80% of the upload and grants at least one slot. With 50,000,000 bps of upload and
        // 10,000,000 per viewer, 40,000,000 / 10,000,000 gives 4 slots, so the mark is set once 4
        // viewers have active media. The zero check above protects this division.
        const std::uint64_t slots =
            std::max<std::uint64_t>(sat_mul(s.settings.upload_bps, std::uint64_t{800}) / 1000 / per_viewer, 1);
        std::uint64_t direct = 0;
        for (const auto& [c, rec] : s.peers) direct += rec.media_active ? 1 : 0;
        if (direct >= slots) s.tree.needs_parent[conn] = sat_add(step.now, kParentWaitUs);
    }
    deliver(step, conn);
}

// The slowest measured child limits the target for the whole stream. Must be called after a change
// to `relay_capacity`, or the published target keeps following the old figures.
void recompute_tree_cap(SessionStep& step) {
    streamer::StreamerSession& s = step.s;
    step.publish_target(s.rate_stats.recompute_cap(s.tree.lowest_capacity(), streamer::largest_parity_penalty(s, step.now)));
}

void handle_share_streams(SessionStep& step, const streamer::ShareStreamsReceived& event) {
    if (!tree_message_gate(step, event.conn_id, TreeMessage::ShareStreams)) return;
    std::optional<std::string> url = event.invalid ? std::nullopt : event.url;
    if (event.invalid) {
        step.strike(event.conn_id, 1);
        if (!step.record(event.conn_id)) return;
    }
    ForwardingTree& tree = step.s.tree;
    RelayOffer& offer = tree.relay_offers[event.conn_id];
    if (url) {
        // Repeating the same URL keeps its time stamp. Restamping it would make the offer too
        // young for `usable_offer` again with each repeat.
        if (offer.url != url) offer = RelayOffer{std::move(url), step.now};
    } else {
        offer = RelayOffer{std::nullopt, step.now};
        // Without a URL the peer can take part in neither role, so the pairing it feeds and the
        // one that feeds it both end.
        Notices notices;
        if (auto child = tree.child_of(event.conn_id)) unassign_into(step, *child, notices);
        unassign_into(step, event.conn_id, notices);
        process_notices(step, notices);
    }
}

// A report about the current parent ends the pairing, and the reason decides whether that parent
// stays usable and whether the child may try it again. A report about another peer costs a strike
// unless it can be explained by a recent change.
void handle_parent_failed(SessionStep& step, const streamer::ParentFailedReceived& event) {
    const ConnId conn = event.conn_id;
    if (!tree_message_gate(step, conn, TreeMessage::ParentFailed)) return;
    ForwardingTree& tree = step.s.tree;
    const PeerRecord* rec = step.record(conn);
    const proto::PeerId child_key = rec->peer;
    const Assignment* a = tree.assignment_of(conn);
    if (a && a->parent_key == event.peer) {
        if (PairRecord* parent = tree.pair_for(event.peer)) {
            if (event.reason == 1 && event.detail == 6) parent->failed = true;
            if (event.reason == 4) {
                auto& slots = parent->failed_children;
                // Two different children must report reason 4 before the parent counts as failed.
                // A repeat from the same child changes no slot but renews the 600 s hold.
                if (slots[0] != child_key && slots[1] != child_key) {
                    if (!slots[0]) {
                        slots[0] = child_key;
                    } else {
                        slots[1] = child_key;
                        parent->failed = true;
                    }
                }
                parent->hold_until_us = sat_add(step.now, kParentHoldUs);
            }
        }
        Notices notices;
        // Invalidates `a`, which must not be used below. The child's `rec` stays valid, because
        // the notices are not processed until the end.
        unassign_into(step, conn, notices);
        const TreeRows rows(step);
        const bool relayed_too_long = rec->path_timer.verdict_at(step.now) == viewer::PathVerdict::RelayOnly;
        const bool odd = event.reason == 1 || event.reason == 3;
        auto child_pair = tree.pairs.find(child_key);
        const bool few_assignments = child_pair == tree.pairs.end() || child_pair->second.assign_count < 2;
        // The parent's failure and hold were updated above, so a parent just barred by this report
        // is not retried.
        if (relayed_too_long && odd && rows.parent_usable(event.peer) && few_assignments) {
            if (PairRecord* pair = tree.pair_for(child_key)) {
                pair->retry = true;
                // The retry loop skips records with `parent_ended`, so a mark left from this key's
                // own time as a parent has to be cleared.
                pair->parent_ended = false;
            }
        }
        process_notices(step, notices);
        return;
    }
    auto pair = tree.pairs.find(child_key);
    // The report names the parent last given to this child, so it may simply have crossed with the
    // end of the pairing and is ignored.
    if (pair != tree.pairs.end() && pair->second.has_parent && pair->second.parent_key == event.peer) return;
    if (pair != tree.pairs.end() && pair->second.last_change_us &&
        elapsed_us(step.now, *pair->second.last_change_us) <= kReportGraceUs) {
        return;
    }
    step.strike(conn, 1);
}

void handle_child_report(SessionStep& step, const streamer::ChildReportReceived& event) {
    const ConnId conn = event.conn_id;
    if (!tree_message_gate(step, conn, TreeMessage::ChildReport)) return;
    if (event.kind != 1) {
        step.strike(conn, 1);
        return;
    }
    ForwardingTree& tree = step.s.tree;
    auto a = tree.assignments.find(conn);
    if (a == tree.assignments.end()) return;
    const bool was_fed = a->second.fed;
    // Once set, `fed` stays set for this assignment, so a later report with rate 0 does not bring
    // back the unfed timeout.
    a->second.fed = was_fed || event.rate_kbps != 0;
    RelayCapacity& cap = tree.relay_capacity[conn];
    bool rising = false;
    if (a->second.fed) {
        // Keeps the last three delays by shifting out the oldest; nothing is recorded until the
        // child is fed.
        if (cap.delay_count == 3) {
            cap.delays[0] = cap.delays[1];
            cap.delays[1] = cap.delays[2];
            cap.delay_count = 2;
        }
        cap.delays[cap.delay_count++] = event.delay[1];
        // Needs three samples that do not fall and rise by at least 31 in total: 10, 25, 41 counts
        // as rising, 10, 25, 40 does not.
        rising = cap.delay_count == 3 && cap.delays[0] <= cap.delays[1] && cap.delays[1] <= cap.delays[2] &&
                 cap.delays[2] >= cap.delays[0] + 31u;
    }
    if (event.loss > 20 || rising) {
        // Converts kbps to bps and keeps 85%: a reported 1,000 kbps becomes a capacity of 850,000
        // bps.
        cap.capacity = sat_mul(std::uint64_t{event.rate_kbps}, std::uint64_t{850});
        cap.valid = true;
        cap.growth_primed = false;
    } else {
        if (!cap.growth_primed) {
            cap.growth_primed = true;
            cap.growth_since_us = step.now;
        }
        // Growth needs 5 s without congestion and an earlier valid figure. The start stamp is not
        // moved afterwards, so each further calm report raises the capacity again.
        if (elapsed_us(step.now, cap.growth_since_us) >= 5 * kSecondUs && cap.valid) {
            // Headroom is divided in whole numbers first: 100 gives 5 thousandths, taking
            // 1,000,000 to 1,005,000. Below 20 the step is 0, and the `max` below still adds 1
            // bps.
            const std::uint64_t step_up = sat_mul(cap.capacity, std::uint64_t{event.headroom / 20u}) / 1000;
            cap.capacity = std::max(sat_inc(cap.capacity), sat_add(cap.capacity, step_up));
            cap.valid = cap.capacity <= kMaxRelayCapacity;
        }
    }
    // `assign` leaves direct media running; the first report with a non-zero rate shows that the
    // parent delivers, and the direct copy is stopped here.
    if (!was_fed && a->second.fed) {
        if (PeerRecord* rec = step.record(conn)) stop_direct_media(step, *rec);
        step.viewers_changed = true;
    }
    recompute_tree_cap(step);
}

// The order matters: candidates and marks are brought up to date first, broken pairings end next,
// and new ones are chosen last from rebuilt rows. Retries go before first-time children.
void tree_tick(SessionStep& step) {
    streamer::StreamerSession& s = step.s;
    ForwardingTree& tree = s.tree;
    TreeRows rows(step);

    std::erase_if(tree.candidates, [&](const auto& kv) {
        const TreeRow* row = rows.by_conn(kv.first);
        return !row || !row->direct;
    });
    for (const TreeRow& row : rows.all()) {
        // `try_emplace` keeps the first stamp, so the 10 s that `can_parent` asks for run from
        // when the peer was first seen direct.
        if (row.direct) tree.candidates.try_emplace(row.conn, step.now);
    }
    std::erase_if(tree.needs_parent,
                  [&](const auto& kv) { return kv.second <= step.now || !rows.by_conn(kv.first); });

    Notices notices;
    // Collected first because `unassign_into` erases from the map being iterated.
    std::vector<ConnId> stale;
    for (const auto& [child, a] : tree.assignments) {
        const TreeRow* c = rows.by_conn(child);
        const TreeRow* p = rows.by_conn(a.parent_conn);
        const bool child_ok = c && c->relay_capable && c->known;
        const bool parent_ok = p && p->relay_capable && p->known;
        const bool unfed_too_long = !a.fed && elapsed_us(step.now, a.assigned_at_us) >= kUnfedLimitUs;
        if (!child_ok || !parent_ok || unfed_too_long) stale.push_back(child);
    }
    for (ConnId child : stale) unassign_into(step, child, notices);
    process_notices(step, notices);
    // Processing the notices may have started or stopped direct media, which the old rows do not
    // show.
    rows.rebuild();

    if (tree.last_assignment_us && elapsed_us(step.now, *tree.last_assignment_us) <= kAssignSpacingUs) return;
    // Keeps the expiry computed in `assign` from wrapping around.
    if (step.now > UINT64_MAX - kTokenLifetimeUs) return;

    for (const auto& [key, pair] : tree.pairs) {
        if (!pair.retry || pair.assign_count > 1 || pair.parent_ended || pair.left) continue;
        const TreeRow* child = rows.by_key(key);
        const TreeRow* parent = rows.by_key(pair.parent_key);
        if (!child || !parent) continue;
        if (pair.assigned_at_us && !rows.old_enough(*pair.assigned_at_us, kReassignAfterUs)) continue;
        if (!rows.can_join(*child) || !rows.can_parent(*parent, *child)) continue;
        assign(step, parent->conn, child->conn);
        // `assign` may insert into `tree.pairs`, so the loop over it must not continue.
        return;
    }

    std::vector<const TreeRow*> children;
    for (const TreeRow& row : rows.all()) {
        if (rows.can_be_child(row)) children.push_back(&row);
    }
    // Viewers with a relay-only path go first; the stable sort keeps row order within each group.
    std::stable_sort(children.begin(), children.end(), [](const TreeRow* a, const TreeRow* b) {
        return a->relayed_too_long > b->relayed_too_long;
    });
    for (const TreeRow* child : children) {
        const TreeRow* best = nullptr;
        for (const TreeRow& p : rows.all()) {
            if (!rows.can_parent(p, *child)) continue;
            if (!best) {
                best = &p;
                continue;
            }
            const auto rtt = [](const TreeRow* r) { return r->rtt_us.value_or(UINT64_MAX); };
            // Lowest loss wins, then lowest round trip, with an unmeasured one ranked last; the
            // connection id settles ties so that the choice does not depend on row order.
            const auto rank = [&](const TreeRow* r) { return std::make_tuple(*r->loss_ppm, rtt(r), r->conn); };
            if (rank(&p) < rank(best)) best = &p;
        }
        if (!best || !pairs_have_room(tree, best->peer, child->peer)) continue;
        assign(step, best->conn, child->conn);
        return;
    }
}

}  // namespace qm::session
