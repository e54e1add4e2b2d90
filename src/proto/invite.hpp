#pragma once
// Invite texts: a ticket as URL-safe base64 (the payload), inside an invite link
// "https://<invite host>/j#<payload>" or a deep link "quillmere://join/<payload>". Whatever the user pastes
// (either link or the bare payload) is parsed in paste mode; links handed over by the URL scheme are parsed
// in link mode, which accepts the deep link alone.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "proto/base64url.hpp"
#include "proto/error.hpp"
#include "proto/ticket.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

// Text that is wiped before its memory is released (invite links and payloads are secret-like). Every link
// is longer than the small-string buffer, so its characters always live in wiped heap memory.
using ZeroizingString = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

// The host of the invite web page. It must stay short: see the check below.
inline constexpr std::string_view kInviteWebHost = "join.quillmere.app";

inline constexpr std::string_view kDeepLinkPrefix = "quillmere://join/";
inline constexpr std::string_view kInviteLinkScheme = "https://";
inline constexpr std::string_view kInviteLinkPath = "/j#";

inline constexpr std::size_t kMaxPayloadChars = base64url_encoded_length(kMaxTicketBytes);  // 492
inline constexpr std::size_t kMaxLinkModeBytes = 512;
inline constexpr std::size_t kMaxDeepLinkBytes = 512;
inline constexpr std::size_t kMaxInviteLinkBytes = 522;
inline constexpr std::size_t kMaxEncodedInviteBytes = 640;

inline constexpr std::size_t kInviteLinkPrefixBytes =
    kInviteLinkScheme.size() + kInviteWebHost.size() + kInviteLinkPath.size();

// Every link encode_invite writes must be one that parse_invite accepts: the longest payload behind the
// prefix has to fit the parser's invite-link limit.
static_assert(kMaxPayloadChars == 492);
static_assert(kInviteLinkPrefixBytes + kMaxPayloadChars <= kMaxInviteLinkBytes,
              "the invite web host is too long for the largest ticket's link to parse");

// `paste_mode` true for what a user pasted, false for a link handed over by the URL scheme; `now` in seconds
// since 1970-01-01 UTC.
ProtoResult<Ticket> parse_invite(std::string_view text, bool paste_mode, std::uint64_t now);

// The invite link of `ticket`.
ProtoResult<ZeroizingString> encode_invite(const Ticket& ticket);

// The rest of `text` after each prefix in turn, compared with A-Z folded to a-z; nothing on any mismatch.
std::optional<std::string_view> strip_prefix_ignoring_ascii_case(
    std::string_view text, std::initializer_list<std::string_view> prefixes);

}  // namespace qm::proto
