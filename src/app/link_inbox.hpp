#pragma once
// The process's one mailbox for deep links, a bring-forward request and notices that must wait for the page,
// and `link-dispatch`, its only reader.
//
// Guarantees:
// - A link is queued only when it holds 1 to 512 bytes, each 0x20 or above and not 0x7F, no queued link is
//   byte for byte the same, and fewer than 4 are queued; every other link is wiped and dropped without a
//   word. Queued links live in wiping storage: every byte is zeroed before the memory goes.
// - Repeated bring-forward requests collapse into one; notices are kept in order without a bound.
// - Nothing is handed out before the page is ready (`mark_ready`, never cleared). Then the reader takes the
//   oldest notice first, else the bring-forward request, else the oldest link.
// - Once closed (the exit request), nothing more is queued and the reader ends at its next look.
// - Writers change the fields under the mutex and wake the reader after releasing it (a 32-bit wake word
//   with notify-all); the reader re-tests `closed` after every wake. No lock is held while a link is parsed,
//   a command or event is sent, or the window is raised.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/bridge/app_handle.hpp"
#include "app/bridge/notices.hpp"
#include "proto/zeroizing.hpp"
#include "rt/clock.hpp"

namespace qm::app {

inline constexpr std::size_t kInboxLinkLimit = 4;
inline constexpr std::size_t kInboxLinkMaxBytes = 512;

// Whether a link may be queued at all: 1 to 512 bytes, no control byte.
bool is_queueable_link(std::string_view link) noexcept;

// Zeroes a string's whole capacity, then empties it.
void wipe_string(std::string& text) noexcept;

struct InboxActivate {
    friend bool operator==(const InboxActivate&, const InboxActivate&) = default;
};
using InboxItem = std::variant<bridge::AppNotice, InboxActivate, proto::ZeroizingText>;

class DeepLinkInbox {
  public:
    // True when the link was queued. The caller's text is wiped in every case.
    bool push_link(std::string& link);
    bool push_link(std::string&& link) { return push_link(link); }
    // False (nothing kept) once closed.
    bool request_activate();
    bool push_notice(bridge::AppNotice kind);
    void mark_ready();
    void close();

    bool closed() const;
    bool ready() const;
    // Test and diagnostics reads.
    std::size_t queued_links() const;
    bool take_activate();

    // The reader: waits until the page is ready and an item waits, or until closed (nothing).
    std::optional<InboxItem> wait_next();

  private:
    void wake();
    mutable std::mutex mutex_;
    std::deque<proto::ZeroizingText> links_;
    std::vector<bridge::AppNotice> notices_;
    bool activate_{false};
    bool ready_{false};
    bool closed_{false};
    std::atomic<std::uint32_t> wake_{0};
};

// The reader's time: `now` and `system_now` from the clock, and how it sleeps (the real thread sleeps; a
// test's sleep moves its virtual clock).
struct LinkDispatchTime {
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    std::function<void(rt::Duration)> sleep;  // none: the thread sleeps for real
    rt::Duration first_delay{std::chrono::milliseconds(300)};
    rt::Duration engine_wait{std::chrono::seconds(10)};
    rt::Duration poll{std::chrono::milliseconds(50)};
};

// The body of `link-dispatch`: until the inbox closes, sends each notice (throttled per kind for 10 s),
// brings the main window forward when asked, and turns each link that parses as a current invite into
// `addWatch`, after bringing the window forward and waiting up to `engine_wait` for the engine to leave its
// start. The first item waits `first_delay`. A refused command is the page's `error` event ("node-event");
// an undeliverable one is "Quillmere: error <Kind> not delivered: <error>" on standard error. A link that
// waits for the engine when the inbox closes is wiped and nothing is sent.
void link_inbox_loop(bridge::AppHandle& app, DeepLinkInbox& inbox, const LinkDispatchTime& time = {});

}  // namespace qm::app
