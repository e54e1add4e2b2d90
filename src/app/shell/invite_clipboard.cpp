#include "app/shell/invite_clipboard.hpp"

#include <gtk/gtk.h>
#include <sodium.h>

#include <condition_variable>
#include <cstdio>
#include <string>
#include <thread>

#include "sys/log.hpp"
#include "sys/thread.hpp"

namespace qm::app::shell {

namespace {

const sys::Log& bridge_log() {
    static const sys::Log log("quillmere_app::bridge");
    return log;
}

enum TargetInfo : guint { kText = 1, kMarker = 2, kHint = 3 };

// The four targets a copy offers (GTK adds TARGETS and TIMESTAMP itself).
GtkTargetEntry kTargets[] = {
    {const_cast<gchar*>("UTF8_STRING"), 0, kText},
    {const_cast<gchar*>("text/plain;charset=utf-8"), 0, kText},
    {const_cast<gchar*>("Quillmere.Invite"), 0, kMarker},
    {const_cast<gchar*>("x-kde-passwordManagerHint"), 0, kHint},
};

// Waits until `clock` reaches `deadline`, looking at it at least every 50 ms (a virtual clock moves in
// steps).
void sleep_until(const rt::Clock& clock, rt::Instant deadline) {
    for (rt::Instant now = clock.now(); now < deadline; now = clock.now()) {
        std::this_thread::sleep_for(std::min<rt::Duration>(deadline - now, std::chrono::milliseconds(50)));
    }
}

}  // namespace

// What the loop knows of the clipboard: the generation of the copy it currently owns (0: none). Read and
// written on the GTK loop only.
struct LoopOwner {
    std::uint32_t generation{0};
};

struct GtkInviteClipboard::Owned {
    std::string link;
    std::uint32_t generation{0};
    std::shared_ptr<LoopOwner> owner;

    ~Owned() { sodium_memzero(link.data(), link.capacity()); }

    static void get(GtkClipboard*, GtkSelectionData* data, guint info, gpointer self) {
        const auto* owned = static_cast<const Owned*>(self);
        const GdkAtom target = gtk_selection_data_get_target(data);
        switch (info) {
            case kText:
                gtk_selection_data_set(data, target, 8, reinterpret_cast<const guchar*>(owned->link.data()),
                                       static_cast<gint>(owned->link.size()));
                break;
            case kMarker: {
                const guchar one = 1;
                gtk_selection_data_set(data, target, 8, &one, 1);
                break;
            }
            case kHint:
                gtk_selection_data_set(data, target, 8, reinterpret_cast<const guchar*>("secret"), 6);
                break;
            default:
                break;
        }
    }
    // The clipboard let go of this copy (another owner, a later copy or our clear): it is wiped and freed.
    static void clear(GtkClipboard*, gpointer self) {
        auto* owned = static_cast<Owned*>(self);
        if (owned->owner->generation == owned->generation) owned->owner->generation = 0;
        delete owned;
    }
};

namespace {
std::shared_ptr<LoopOwner> loop_owner() {
    static const auto owner = std::make_shared<LoopOwner>();
    return owner;
}
}  // namespace

std::shared_ptr<GtkInviteClipboard> GtkInviteClipboard::create(Post post, std::shared_ptr<rt::Clock> clock,
                                                               ClipboardTimings timings) {
    return std::shared_ptr<GtkInviteClipboard>(
        new GtkInviteClipboard(std::move(post), std::move(clock), timings));
}

GtkInviteClipboard::GtkInviteClipboard(Post post, std::shared_ptr<rt::Clock> clock, ClipboardTimings timings)
    : post_(std::move(post)), clock_(clock ? std::move(clock) : rt::real_clock()), timings_(timings) {}

bool GtkInviteClipboard::run_on_loop(std::move_only_function<void()> work) {
    struct Hand {
        std::mutex mutex;
        std::condition_variable changed;
        bool started{false};
        bool done{false};
        bool abandoned{false};
    };
    auto hand = std::make_shared<Hand>();
    const bool posted = post_([hand, work = std::move(work)]() mutable {
        {
            std::lock_guard lock(hand->mutex);
            if (hand->abandoned) return;
            hand->started = true;
        }
        work();
        {
            std::lock_guard lock(hand->mutex);
            hand->done = true;
        }
        hand->changed.notify_all();
    });
    if (!posted) return false;
    std::unique_lock lock(hand->mutex);
    for (std::uint32_t attempt = 0; attempt < timings_.post_attempts && !hand->started; ++attempt) {
        hand->changed.wait_for(lock, timings_.post_wait, [&] { return hand->started; });
    }
    if (!hand->started) {
        hand->abandoned = true;  // it does nothing when the loop gets to it
        return false;
    }
    hand->changed.wait(lock, [&] { return hand->done; });  // the clipboard calls themselves do not wait
    return true;
}

std::expected<void, bridge::ClipboardError> GtkInviteClipboard::copy_invite(std::string_view link) {
    std::uint32_t generation = 0;
    {
        std::lock_guard lock(mutex_);
        generation = next_generation_++;
        if (next_generation_ == 0) next_generation_ = 1;
    }
    auto owned = std::make_unique<Owned>();
    owned->link.assign(link);
    owned->generation = generation;
    owned->owner = loop_owner();
    auto placed = std::make_shared<bool>(false);
    const bool ran = run_on_loop([owned = std::move(owned), placed]() mutable {
        GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        Owned* raw = owned.get();
        if (gtk_clipboard_set_with_data(clipboard, kTargets, G_N_ELEMENTS(kTargets), &Owned::get,
                                        &Owned::clear, raw)) {
            raw->owner->generation = raw->generation;
            (void)owned.release();  // the clipboard's now, freed by Owned::clear
            *placed = true;
        }
    });
    if (!ran) return std::unexpected(bridge::ClipboardError::InUse);
    if (!*placed) return std::unexpected(bridge::ClipboardError::WriteFailed);
    {
        std::lock_guard lock(mutex_);
        pending_ = true;
        seq_ = generation;
    }
    std::weak_ptr<GtkInviteClipboard> self = weak_from_this();
    const auto deadline = rt::saturating_add(clock_->now(), timings_.clear_delay);
    auto thread = sys::NamedThread::start("clipboard-clear", [self, clock = clock_, deadline, generation] {
        sleep_until(*clock, deadline);
        if (auto alive = self.lock()) alive->clear_copied_invite(true, generation, 5);
    });
    if (thread) {
        thread->detach();
    } else {
        bridge_log().warn("clipboard clear timer failed to start",
                          sys::field("error", std::string(sys::error_text(thread.error()))));
    }
    return {};
}

void GtkInviteClipboard::clear_copied_invite(bool only_if_current, std::uint32_t expected_generation,
                                             std::uint32_t attempts) {
    std::uint32_t seq = 0;
    {
        std::lock_guard lock(mutex_);
        if (only_if_current && pending_ && seq_ != expected_generation) return;  // a later copy owns it
        if (!pending_) return;
        pending_ = false;
        seq = seq_;
    }
    if (seq == 0) return;
    for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
        const bool ran = run_on_loop([seq] {
            // Only while this copy is still the clipboard's content: another program's, or a later copy of
            // ours, is left alone.
            if (loop_owner()->generation == seq)
                gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
        });
        if (ran) return;
        if (attempt < attempts) sleep_until(*clock_, rt::saturating_add(clock_->now(), timings_.attempt_gap));
    }
    std::fprintf(stderr, "Quillmere: the copied invite could not be cleared from the clipboard: %s\n",
                 bridge::clipboard_error_text(bridge::ClipboardError::InUse));
}

std::uint32_t GtkInviteClipboard::pending_generation() {
    std::lock_guard lock(mutex_);
    return pending_ ? seq_ : 0;
}

}  // namespace qm::app::shell
