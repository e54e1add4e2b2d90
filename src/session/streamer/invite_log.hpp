#pragma once
// The invites issued for the current stream: at most 64, oldest first. Entries dropped from the front raise
// `base`, so the invite number (base + position) that a waiting viewer holds keeps naming its entry.
//
// Guarantees: codes are compared with every entry in constant time (no early exit), and every code is
// overwritten with zeros before its memory is released or reused.

#include <cstdint>
#include <deque>

#include "proto/zeroizing.hpp"

namespace qm::session::streamer {

using InviteCode = proto::ZeroizingArray<16>;

inline constexpr std::size_t kMaxInvites = 64;

struct InviteEntry {
    InviteCode code;
    std::uint64_t expires_us{0};
    std::uint16_t max_uses{0};  // 0 allows 65,535 uses
    std::uint16_t uses{0};
    bool revoked{false};
};

struct InviteCheck {
    bool accepted{false};
    bool used_up{false};   // this use consumed the last one
    std::uint32_t number{0};
};

struct InviteCheckOptions {
    bool approved{false};       // the key was approved earlier: an unusable invite still passes, unconsumed
    bool consume{false};
    bool allow_revoked{false};  // the user approved this waiting viewer: a rotation does not undo the click
};

class InviteLog {
public:
    std::uint32_t base() const noexcept { return base_; }
    const std::deque<InviteEntry>& entries() const noexcept { return entries_; }

    // Empties the log and sets base to 0.
    void reset() noexcept;

    // Drops the oldest entry when 64 are held (base + 1, saturating), revokes every remaining entry and
    // appends the new one.
    void issue(const InviteCode& code, std::uint64_t expires_us, std::uint16_t max_uses);

    InviteCheck check(std::uint64_t now_us, const InviteCode& code, InviteCheckOptions options) noexcept;

    // The entry of invite number `number`, when it is still in the log.
    const InviteEntry* find_number(std::uint32_t number) const noexcept;

private:
    std::deque<InviteEntry> entries_;
    std::uint32_t base_{0};
};

}  // namespace qm::session::streamer
