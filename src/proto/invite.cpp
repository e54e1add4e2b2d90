/*
 * Converts invites between text and tickets. parse_invite works out which form the text has,
 * strips it down to the base64url payload, decodes that into a wiped buffer and hands the bytes to
 * decode_ticket together with the current time. Paste mode accepts a deep link, a web link or a
 * bare payload, while link mode accepts deep links only. encode_invite goes the other way and
 * always produces the web link form.
 */
#include "proto/invite.hpp"

#include <algorithm>

#include "proto/relay_url.hpp"

namespace qm::proto {

namespace {

bool is_paste_white_space(char c) noexcept {
    // Vertical tab is deliberately not among them.
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

std::string_view trim_paste(std::string_view text) noexcept {
    while (!text.empty() && is_paste_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_paste_white_space(text.back())) text.remove_suffix(1);
    return text;
}

// Removes one slash at most; with two, the one left over stays in the payload and fails the
// character check.
std::string_view without_trailing_slash(std::string_view text) noexcept {
    if (text.ends_with('/')) text.remove_suffix(1);
    return text;
}

char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::optional<std::string_view> strip_prefix_ignoring_ascii_case(
    std::string_view text, std::initializer_list<std::string_view> prefixes) {
    // The prefixes are matched one after another, not as alternatives: each must follow directly
    // on the one before, and a single mismatch rejects the whole text.
    for (std::string_view prefix : prefixes) {
        if (text.size() < prefix.size()) return std::nullopt;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (ascii_lower(text[i]) != ascii_lower(prefix[i])) return std::nullopt;
        }
        text.remove_prefix(prefix.size());
    }
    return text;
}

ProtoResult<Ticket> parse_invite(std::string_view text, bool paste_mode, std::uint64_t now) {
    if (paste_mode) {
        // Only pasted text is trimmed. In link mode a leading space makes the prefix match fail,
        // and the size limit is applied before any matching.
        text = trim_paste(text);
    } else if (text.size() > kMaxLinkModeBytes) {
        return std::unexpected(ProtoError::length_out_of_range(text.size(), "deep link"));
    }

    std::string_view payload;
    if (auto rest = strip_prefix_ignoring_ascii_case(text, {kDeepLinkPrefix})) {
        payload = without_trailing_slash(*rest);
        // The limit covers the whole link, prefix included, but not an optional trailing slash.
        const std::size_t length = without_trailing_slash(text).size();
        if (length > kMaxDeepLinkBytes)
            return std::unexpected(ProtoError::length_out_of_range(length, "invite link"));
    } else if (auto web = strip_prefix_ignoring_ascii_case(
                   text, {kInviteLinkScheme, kInviteWebHost, kInviteLinkPath})) {
        if (!paste_mode) return std::unexpected(ProtoError::invalid_invite_text());
        payload = without_trailing_slash(*web);
        const std::size_t length = without_trailing_slash(text).size();
        if (length > kMaxInviteLinkBytes) {
            return std::unexpected(ProtoError::length_out_of_range(length, "invite link"));
        }
    } else {
        if (!paste_mode) return std::unexpected(ProtoError::invalid_invite_text());
        // A bare payload is taken as it stands, without the trailing-slash allowance that links
        // get.
        payload = text;
    }

    // Length and alphabet are checked before decoding, so an empty, oversized or oddly spelled
    // payload gets the same InvalidInviteText error.
    if (payload.empty() || payload.size() > kMaxPayloadChars ||
        !std::ranges::all_of(payload, is_base64url_char)) {
        return std::unexpected(ProtoError::invalid_invite_text());
    }
    ZeroizingArray<kMaxTicketBytes> bytes;  // wiped when it goes, whatever the outcome
    auto length = base64url_decode(payload, bytes.span());
    if (!length) return std::unexpected(length.error());
    return decode_ticket(std::span<const std::uint8_t>(bytes.data(), *length), now);
}

ProtoResult<ZeroizingString> encode_invite(const Ticket& ticket) {
    auto bytes = encode_ticket(ticket);
    if (!bytes) return std::unexpected(bytes.error());
    const std::size_t payload_chars = base64url_encoded_length(bytes->size());
    if (payload_chars > kMaxPayloadChars) {
        // This error carries the ticket's size in bytes, whereas the two below carry text lengths.
        return std::unexpected(ProtoError::length_out_of_range(bytes->size(), "ticket"));
    }
    if (payload_chars > kMaxEncodedInviteBytes) {
        return std::unexpected(ProtoError::length_out_of_range(payload_chars, "invite text"));
    }
    // The prefix constant must equal the combined length of the three pieces appended below,
    // because it is also the offset at which the payload is written.
    const std::size_t link_bytes = kInviteLinkPrefixBytes + payload_chars;
    if (link_bytes > kMaxEncodedInviteBytes) {
        return std::unexpected(ProtoError::length_out_of_range(link_bytes, "invite text"));
    }
    ZeroizingString link;
    link.reserve(link_bytes);
    link.append(kInviteLinkScheme).append(kInviteWebHost).append(kInviteLinkPath);
    // Growing the string to its final size lets the payload be encoded straight into it, so no
    // separate string holding the secret text is needed.
    link.resize(link_bytes);
    base64url_encode(*bytes, std::span<char>(link.data() + kInviteLinkPrefixBytes, payload_chars));
    return link;
}

}  // namespace qm::proto
