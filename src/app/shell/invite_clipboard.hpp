#pragma once
// The invite clipboard on GTK: a copied invite link as plain text (UTF8_STRING and
// text/plain;charset=utf-8, without a NUL), marked as this application's ("Quillmere.Invite", one byte 1)
// and as a secret for clipboard managers ("x-kde-passwordManagerHint" = "secret"), removed again after
// 120 s if it is still there.
//
// Guarantees:
// - Every clipboard call runs on the GTK loop (posted there); the calling thread waits for it at most 10
//   times 10 ms, and a post that has not run by then is InUse (it does nothing when it runs later).
// - The text is served only while this process owns the clipboard; the store is never asked to keep it
//   after the process ends. The link's copy is wiped when ownership ends.
// - A claim the X server refuses (another program's later claim holds the clipboard) is WriteFailed and
//   leaves that program's copy; this process then neither owns the clipboard nor keeps an earlier copy.
// - Each copy gets a generation number; the removal clears the clipboard only while that copy is still
//   the owner (another program's copy, or a later copy of ours, is left alone). Without ownership the
//   removal does nothing. The removal is stamped with the X server time of the copy's claim, so the server
//   ignores it once another program has claimed the clipboard, even when this process has not yet read
//   that it lost it.
// - `clipboard-clear` (one thread a copy, not joined) waits 120 s on the given clock, then removes its copy
//   with 5 attempts 1 s apart. The stop removes a pending copy at once with 1 attempt.
// - Failure lines: WARN "clipboard clear timer failed to start" {error}; standard error "Quillmere: the
//   copied invite could not be cleared from the clipboard: <error>".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "app/bridge/invite_clipboard.hpp"
#include "rt/clock.hpp"

namespace qm::app::shell {

struct ClipboardTimings {
    std::chrono::milliseconds post_wait{10};
    std::uint32_t post_attempts{10};
    std::chrono::seconds clear_delay{120};
    std::chrono::seconds attempt_gap{1};
    // Tests only, none when shipped: the X server time a claim is stamped with, from the server's current
    // one. An earlier stamp than another program's claim stands for that claim reaching the server between
    // our reading the time and our own claim, which the server then refuses.
    std::function<std::uint32_t(std::uint32_t server_time)> claim_stamp;
};

class GtkInviteClipboard final : public bridge::InviteClipboard,
                                 public std::enable_shared_from_this<GtkInviteClipboard> {
  public:
    using Post = std::function<bool(std::move_only_function<void()>)>;
    // `post` queues work on the GTK loop (false when the loop takes no more work).
    static std::shared_ptr<GtkInviteClipboard> create(Post post,
                                                      std::shared_ptr<rt::Clock> clock = rt::real_clock(),
                                                      ClipboardTimings timings = {});

    std::expected<void, bridge::ClipboardError> copy_invite(std::string_view link) override;
    void clear_copied_invite(bool only_if_current, std::uint32_t expected_generation,
                             std::uint32_t attempts) override;

    // The generation of the last copy still pending, 0 when none (tests).
    std::uint32_t pending_generation();

    struct Owned;  // the copy the clipboard serves; defined in invite_clipboard.cpp

  private:
    GtkInviteClipboard(Post post, std::shared_ptr<rt::Clock> clock, ClipboardTimings timings);
    // Runs `work` on the GTK loop and waits for it within the post limit; false when it did not run in time.
    bool run_on_loop(std::move_only_function<void()> work);

    Post post_;
    std::shared_ptr<rt::Clock> clock_;
    ClipboardTimings timings_;
    std::mutex mutex_;  // the pending copy's record
    bool pending_{false};
    std::uint32_t seq_{0};
    std::uint32_t next_generation_{1};
};

}  // namespace qm::app::shell
