#pragma once
// The live stream's invite: the record the current-invite channel carries, the page's masked preview, and
// the parts of a ticket that come from the endpoint and the user's display name.
//
// Guarantees:
// - The link lives only in wiped memory (`ZeroizingString`); the preview never holds more of the payload than
//   its first four URL-safe characters.
// - `masked_preview` counts characters, not bytes: "quillmere://join/" + four characters + eight bullets is
//   29 characters.
// - `invite_ticket_parts` keeps at most 6 of the endpoint's globally routable addresses, in its order, and
//   never a LAN address (an invite link travels beyond the LAN); a name above 64 bytes (or an empty one) is
//   left out.

#include <string>
#include <string_view>

#include "proto/invite.hpp"
#include "proto/ticket.hpp"
#include "session/streamer/session_types.hpp"
#include "transport/endpoint/ticket/endpoint_ticket.hpp"

namespace qm::node {

// The current invite: the whole ticket, its link and the page's preview. A ticket that could not be encoded
// has an empty link and preview; it is still the stream's invite. The ticket's stream token is wiped when
// the record goes.
struct InviteRecord {
    proto::Ticket ticket;
    proto::ZeroizingString link;
    std::string masked_preview;

    InviteRecord() = default;
    InviteRecord(const InviteRecord&) = delete;
    InviteRecord& operator=(const InviteRecord&) = delete;
    ~InviteRecord();
};

}  // namespace qm::node

namespace qm::node::streamer {

inline constexpr std::string_view kPreviewMask = "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
inline constexpr std::size_t kPreviewPayloadChars = 4;

// The link's prefix (deep link or web link), then at most four payload characters of A-Z a-z 0-9 _ -, then
// the mask; white space around the link is not part of it.
std::string masked_preview(std::string_view link);

// The number of characters (code points) of UTF-8 text.
std::size_t character_count(std::string_view text) noexcept;

// The invite's addresses (the public ones only), relay and name as the endpoint's ticket and the display name
// give them.
session::streamer::EndpointAddress invite_ticket_parts(const transport::EndpointTicket& ticket,
                                                       std::string_view display_name);

// The ticket of the live stream's current invite, for this peer's key.
proto::Ticket invite_ticket(const session::streamer::LiveStream& live, const proto::PeerId& own_key);

// Whether an invite may be made from the endpoint's ticket yet: it carries a relay, or (for an endpoint
// without relay servers) a relay or a direct address.
bool ticket_reachable(const transport::EndpointTicket& ticket, bool relays_configured) noexcept;

}  // namespace qm::node::streamer
