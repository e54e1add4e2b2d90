#include "session/streamer/invite_log.hpp"

#include <limits>

#include "session/rate/saturating.hpp"

namespace qm::session::streamer {

namespace {

// 0xFF when the codes match, 0 otherwise, without branching on the bytes.
std::uint8_t codes_match(const InviteCode& a, const InviteCode& b) noexcept {
    std::uint8_t diff = 0;
    for (std::size_t i = 0; i < InviteCode::size(); ++i) diff |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    // diff - 1 borrows into bit 8 only when diff is 0.
    return static_cast<std::uint8_t>(((static_cast<unsigned>(diff) - 1u) >> 8) & 0xFFu);
}

}  // namespace

void InviteLog::reset() noexcept {
    entries_.clear();  // InviteCode wipes itself
    base_ = 0;
}

void InviteLog::issue(const InviteCode& code, std::uint64_t expires_us, std::uint16_t max_uses) {
    if (entries_.size() >= kMaxInvites) {
        entries_.pop_front();
        base_ = sat_inc(base_);
    }
    for (InviteEntry& entry : entries_) entry.revoked = true;
    entries_.push_back(InviteEntry{code, expires_us, max_uses, 0, false});
}

InviteCheck InviteLog::check(std::uint64_t now_us, const InviteCode& code, InviteCheckOptions options) noexcept {
    // Every entry is compared; the last match wins.
    std::size_t found = entries_.size();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const std::size_t mask = static_cast<std::size_t>(0) - static_cast<std::size_t>(codes_match(entries_[i].code, code) & 1u);
        found = (i & mask) | (found & ~mask);
    }
    InviteCheck out;
    if (found == entries_.size()) return out;
    InviteEntry& entry = entries_[found];
    const std::uint64_t number = std::uint64_t{base_} + found;
    out.number = number > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                     : static_cast<std::uint32_t>(number);
    // max_uses 0 stands for 65,535 uses. The uses counter saturates there, so the limit is compared as a
    // count: a comparison with max_uses - 1 in 16 bits would never use up such an invite.
    const std::uint32_t limit = entry.max_uses == 0 ? 65'535u : entry.max_uses;
    const bool usable = now_us < entry.expires_us && (!entry.revoked || options.allow_revoked) &&
                        entry.uses < limit;
    if (!usable) {
        out.accepted = options.approved;
        return out;
    }
    out.accepted = true;
    if (options.consume) {
        entry.uses = sat_inc(entry.uses);
        out.used_up = entry.uses >= limit;
    }
    return out;
}

const InviteEntry* InviteLog::find_number(std::uint32_t number) const noexcept {
    if (number < base_) return nullptr;
    const std::uint64_t position = std::uint64_t{number} - base_;
    return position < entries_.size() ? &entries_[position] : nullptr;
}

}  // namespace qm::session::streamer
