#pragma once
// The streamer's forwarding tree: which admitted viewers offered to relay, which child each parent feeds,
// the per-key history of assignments and failures, and the capacity estimate of every relay. The steps that
// change it run inside the streamer session's event handling (session/streamer/session.hpp).
//
// Guarantees: every map is keyed by a live connection and loses its entries with it; `pairs` holds at most
// 256 keys (a step that needs a record that cannot be made is abandoned); a parent feeds one child; two
// assignments are at least 2 s apart; every permission handed out is a parent token signed by the streamer.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "proto/ids.hpp"

namespace qm::session {

namespace streamer {
class SessionStep;
struct ShareStreamsReceived;
struct ParentFailedReceived;
struct ChildReportReceived;
}  // namespace streamer

inline constexpr std::size_t kMaxPairRecords = 256;

struct RelayOffer {
    std::optional<std::string> url;  // none: withdrawn
    std::uint64_t since_us{0};
};

struct Assignment {
    proto::PeerId parent_key{};
    std::uint64_t parent_conn{0};
    std::uint64_t assigned_at_us{0};
    bool fed{false};
};

struct PairRecord {
    std::optional<std::uint64_t> assigned_at_us;
    std::optional<std::uint64_t> last_change_us;
    std::optional<std::uint64_t> hold_until_us;
    std::array<std::optional<proto::PeerId>, 2> failed_children;
    bool has_parent{false};
    proto::PeerId parent_key{};
    bool retry{false};
    bool parent_ended{false};
    bool left{false};
    bool failed{false};
    std::uint8_t assign_count{0};
};

struct RelayCapacity {
    bool valid{false};
    std::uint64_t capacity{0};
    bool growth_primed{false};
    std::uint64_t growth_since_us{0};
    std::array<std::uint16_t, 3> delays{};
    std::uint8_t delay_count{0};
};

struct ForwardingTree {
    std::optional<std::uint64_t> last_assignment_us;
    std::map<std::uint64_t, RelayOffer> relay_offers;
    std::map<std::uint64_t, Assignment> assignments;  // by child connection
    std::map<proto::PeerId, PairRecord> pairs;
    std::map<std::uint64_t, std::uint64_t> candidates;    // fed directly since
    std::map<std::uint64_t, std::uint64_t> needs_parent;  // deadline
    std::map<std::uint64_t, RelayCapacity> relay_capacity;

    void clear() { *this = ForwardingTree{}; }
    void reset_timers() { last_assignment_us.reset(); }

    const Assignment* assignment_of(std::uint64_t child) const;
    // The first child (in connection order) that `parent` feeds.
    std::optional<std::uint64_t> child_of(std::uint64_t parent) const;
    bool is_child(std::uint64_t conn) const { return assignments.contains(conn); }
    bool is_parent(std::uint64_t conn) const { return child_of(conn).has_value(); }
    // The pair record of `key`, made when there is room; none when `pairs` is full.
    PairRecord* pair_for(const proto::PeerId& key);
    // The lowest valid relay capacity, when any relay has one.
    std::optional<std::uint64_t> lowest_capacity() const;
};

// The tree's kinds of viewer message, as the gate sees them.
enum class TreeMessage : std::uint8_t { ShareStreams = 0, ParentFailed = 1, ChildReport = 2 };

// The steps, in the session's step context.
bool tree_message_gate(streamer::SessionStep& step, std::uint64_t conn, TreeMessage kind);
void detach(streamer::SessionStep& step, std::uint64_t conn, std::uint8_t departure);
void unassign(streamer::SessionStep& step, std::uint64_t child);
void deliver(streamer::SessionStep& step, std::uint64_t conn);
void direct_slot_check(streamer::SessionStep& step, std::uint64_t conn);
void recompute_tree_cap(streamer::SessionStep& step);
void handle_share_streams(streamer::SessionStep& step, const streamer::ShareStreamsReceived& event);
void handle_parent_failed(streamer::SessionStep& step, const streamer::ParentFailedReceived& event);
void handle_child_report(streamer::SessionStep& step, const streamer::ChildReportReceived& event);
void tree_tick(streamer::SessionStep& step);

}  // namespace qm::session
