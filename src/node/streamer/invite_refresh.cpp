/*
 * Makes the live stream's invite and hands it out. rotate_invite draws a new code and gives it to
 * the session as an event, together with the endpoint's current address. build_invite_links reads
 * the session's live stream, makes the ticket and its link from it, and publishes them as one
 * shared record, while the page's event gets just the masked preview. It needs a live stream and
 * an identity, and without either it sends nothing.
 */
#include "node/streamer/invite_refresh.hpp"

#include <algorithm>
#include <cctype>

#include <sodium.h>

#include "node/streamer/mod.hpp"

namespace qm::node {

// sodium_memzero is used because a plain memset on memory about to be freed may be optimised away.
// The link is not handled here, as its own type wipes it.
InviteRecord::~InviteRecord() {
    sodium_memzero(ticket.stream_token.bytes.data(), ticket.stream_token.bytes.size());
}

}  // namespace qm::node

namespace qm::node::streamer {

namespace {

// Plain ASCII ranges, so no byte of a multi-byte UTF-8 character passes and a preview cannot end
// in half a character.
bool url_safe(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

std::string_view trimmed(std::string_view text) noexcept {
    const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

proto::SocketAddr to_ticket_address(const p2p::SocketAddr& address) {
    proto::SocketAddr out;
    out.port = address.port();
    const auto ip = address.address();
    if (ip.is_v4()) {
        const auto bytes = ip.to_v4().to_bytes();
        out.ip = proto::IpAddress::v4(std::span<const std::uint8_t, 4>(bytes));
    } else {
        const auto v6 = ip.to_v6();
        const auto bytes = v6.to_bytes();
        out.ip = proto::IpAddress::v6(std::span<const std::uint8_t, 16>(bytes));
        out.scope_id = v6.scope_id();
    }
    return out;
}

}  // namespace

std::size_t character_count(std::string_view text) noexcept {
    // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). A bullet is E2 80 A2, of
    // which only E2 counts, so the mask's 24 bytes make 8 characters.
    return static_cast<std::size_t>(std::count_if(
        text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string masked_preview(std::string_view link) {
    const std::string_view text = trimmed(link);
    std::string web_prefix;
    web_prefix.append(proto::kInviteLinkScheme).append(proto::kInviteWebHost).append(proto::kInviteLinkPath);
    std::string_view prefix;
    if (text.starts_with(proto::kDeepLinkPrefix)) {
        prefix = text.substr(0, proto::kDeepLinkPrefix.size());
    } else if (text.starts_with(web_prefix)) {
        prefix = text.substr(0, web_prefix.size());
    }
    // With neither prefix the whole text is payload. The count stops at the first character
    // outside the set: a payload of ab+cd shows ab before the mask, and an empty one shows the
    // mask alone.
    const std::string_view payload = text.substr(prefix.size());
    std::size_t shown = 0;
    while (shown < payload.size() && shown < kPreviewPayloadChars && url_safe(payload[shown])) ++shown;
    std::string out(prefix);
    out.append(payload.substr(0, shown)).append(kPreviewMask);
    return out;
}

session::streamer::EndpointAddress invite_ticket_parts(const transport::EndpointTicket& ticket,
                                                       std::string_view display_name) {
    session::streamer::EndpointAddress parts;
    for (const auto& address : ticket.public_addrs) {
        if (parts.direct.size() >= proto::kMaxTicketAddrs) break;
        parts.direct.push_back(to_ticket_address(address));
    }
    parts.relay_url = ticket.relay_url;
    // The limit is in bytes. A longer name is dropped whole, since cutting it could split a UTF-8
    // character.
    if (!display_name.empty() && display_name.size() <= proto::kMaxTicketNameBytes)
        parts.name = std::string(display_name);
    return parts;
}

proto::Ticket invite_ticket(const session::streamer::LiveStream& live, const proto::PeerId& own_key) {
    proto::Ticket ticket;
    ticket.peer_id = own_key;
    std::copy(live.invite_code.span().begin(), live.invite_code.span().end(),
              ticket.stream_token.bytes.begin());
    ticket.expires_at = live.invite_expires_unix_s;
    ticket.use_limit = live.invite_max_uses;
    ticket.relay_url = live.address.relay_url;
    ticket.name = live.address.name;
    ticket.addrs = live.address.direct;
    return ticket;
}

bool ticket_reachable(const transport::EndpointTicket& ticket, bool relays_configured) noexcept {
    if (ticket.relay_url) return true;
    // With relays configured, direct addresses alone do not count, so the wait in go_live goes on
    // until the ticket carries a relay or the time is up.
    return !relays_configured && (!ticket.public_addrs.empty() || !ticket.lan_addrs.empty());
}

void Streamer::build_invite_links() {
    if (!session_->live || !identity_) return;
    auto record = std::make_shared<InviteRecord>();
    record->ticket = invite_ticket(*session_->live, identity_->public_key());
    auto link = proto::encode_invite(record->ticket);
    if (!link) {
        // The new invite is still the stream's: the channel carries it, only the page hears nothing.
        if (current_invite_) current_invite_->send(CurrentInvite(std::move(record)));
        return;
    }
    record->masked_preview = masked_preview(*link);
    record->link = std::move(*link);  // the link is wiped when the last reader lets go of the record
    InviteReadyEvent ready;
    // Copied, and before the send below, because that send moves the record pointer away and
    // leaves it null.
    ready.masked_preview = record->masked_preview;
    if (current_invite_) current_invite_->send(CurrentInvite(std::move(record)));
    events_.send(std::move(ready));
}

void Streamer::rotate_invite() {
    session::streamer::InviteIssued issued;
    // After a failed draw no event is applied, so the invite in force is not replaced.
    if (!draw_random(issued.code.span())) {
        emit_error(NodeErrorKind::Internal);
        return;
    }
    issued.issued_unix_s = unix_seconds();
    // Takes the ticket as it stands, without the wait that go_live makes; with no shared endpoint
    // the address parts stay empty.
    if (endpoint_ && endpoint_->shared) {
        issued.address = invite_ticket_parts(endpoint_->shared->ticket.subscribe().borrow(), display_name());
    }
    apply_session_event(std::move(issued));
}

}  // namespace qm::node::streamer
