/*
 * Builds the rows of the viewer list from a session that it only reads. Greeted records are picked
 * out, sorted as pointers, then turned into rows one by one. A row joins the record with what the
 * registry, the invite log, the viewer rates and the forwarding tree hold for the same peer or
 * connection. Where an invite, rate or tree lookup finds nothing, the row keeps its defaults for
 * that part.
 */
#include "session/streamer/report.hpp"

#include <algorithm>

#include "proto/text/spoof.hpp"

namespace qm::session::streamer {

std::vector<ReportRow> session_report(const StreamerSession& session) {
    std::vector<const PeerRecord*> records;
    for (const auto& [conn, rec] : session.peers) {
        // Testing hello here is also what lets the loop below read name and fingerprint through
        // rec->hello without another check.
        if (rec.state != PeerState::Connected && rec.hello) records.push_back(&rec);
    }
    // Rank is compared before time, so a viewer waiting since 50 comes before one watching since
    // 10.
    std::stable_sort(records.begin(), records.end(), [](const PeerRecord* a, const PeerRecord* b) {
        const int rank_a = a->pending() ? 0 : 1;
        const int rank_b = b->pending() ? 0 : 1;
        if (rank_a != rank_b) return rank_a < rank_b;
        return a->state_since_us < b->state_since_us;
    });
    std::vector<ReportRow> rows;
    rows.reserve(records.size());
    for (const PeerRecord* rec : records) {
        ReportRow row;
        const bool watching = rec->admitted();
        row.kind = watching ? RowKind::Watching : RowKind::Waiting;
        row.watching_since_us = rec->state_since_us;
        row.name = rec->hello->name;
        row.peer = rec->peer;
        row.fingerprint = rec->hello->fingerprint;
        row.frames_dropped = rec->frames_dropped;
        row.seen_before = rec->hello->seen_before;
        row.mixed_script_name = proto::text::has_mixed_scripts(rec->hello->name);
        row.known = session.registry.is_known(rec->peer);
        if (watching) {
            row.rtt = rec->rtt_us;
            row.invite_uses = 1;
            row.invite_limit = 0;
            row.counted = 1;
            row.relay_only = rec->relay_only;
            row.quality = quality_class(*rec, session.settings.quality_thresholds);
            row.admission_kind = static_cast<std::uint8_t>(rec->admission_kind);
        } else if (const InviteEntry* invite = session.invites.find_number(rec->pending_invite)) {
            // Stays 0 when the invite is not found, which tells that case apart from an invite
            // with 0 uses.
            row.invite_found = 1;
            row.invite_uses = invite->uses;
            row.invite_limit = invite->max_uses;
        }
        if (auto vr = session.viewer_rates.find(rec->conn_id); vr != session.viewer_rates.end()) {
            row.fec_enabled = vr->second.fec_enabled;
            row.fec_level = vr->second.fec_level;
        }
        if (const Assignment* a = session.tree.assignment_of(rec->conn_id)) {
            row.via_parent = true;
            row.parent = a->parent_key;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace qm::session::streamer
