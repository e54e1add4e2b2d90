#include "app/shell/invite_clipboard.hpp"

#include <gdk/gdkx.h>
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

// The four targets a copy offers (GTK adds TARGETS, TIMESTAMP, MULTIPLE and SAVE_TARGETS itself).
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

struct GtkInviteClipboard::Owned {
    std::string link;
    std::uint32_t generation{0};
    guint32 claimed_at{0};  // the X server time of the claim, which the removal is stamped with

    ~Owned() { sodium_memzero(link.data(), link.capacity()); }
};

namespace {

// What the loop knows of the clipboard: the invisible window of ours that claims it for our copies, and the
// copy it serves while it owns it (none when another program, or another part of this one, took it). Read
// and written on the GTK loop only.
//
// The claim and the removal go through GTK's selection calls with explicit times rather than GtkClipboard,
// whose clear is stamped with the X server's current time: a clear that ran after another program's claim
// had reached the server, but before the loop had read that it lost the clipboard, took the other program's
// copy away. Stamped with our claim's time, the server ignores such a clear.
struct LoopSelection {
    GtkWidget* window{nullptr};
    GtkInviteClipboard::Owned* current{nullptr};

    void drop_current() {
        delete current;  // wiped
        current = nullptr;
    }
};

LoopSelection& loop_selection() {
    static LoopSelection selection;
    return selection;
}

void serve(GtkWidget*, GtkSelectionData* data, guint info, guint, gpointer) {
    const auto* owned = loop_selection().current;
    if (owned == nullptr) return;  // nothing offered: the requester is refused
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

// The clipboard went to another owner, or our removal took effect: the copy is wiped and freed. GTK's own
// handler then forgets the ownership.
gboolean lost(GtkWidget*, GdkEventSelection* event, gpointer) {
    if (event->selection == GDK_SELECTION_CLIPBOARD) loop_selection().drop_current();
    return FALSE;
}

GtkWidget* claiming_window() {
    auto& selection = loop_selection();
    if (selection.window == nullptr) {
        selection.window = gtk_invisible_new();  // realized at once; kept for the process's life
        gtk_widget_add_events(selection.window, GDK_PROPERTY_CHANGE_MASK);  // for the server's time
        g_signal_connect(selection.window, "selection-get", G_CALLBACK(serve), nullptr);
        g_signal_connect(selection.window, "selection-clear-event", G_CALLBACK(lost), nullptr);
    }
    return selection.window;
}

// Claims the clipboard for `owned`, stamped with the X server's current time (or the test's stamp); false
// when it could not. The server refuses a claim only when another program's later claim holds the
// clipboard (one that reached it between our reading the time and our claim): the clipboard is then not
// ours, and the earlier copy is over as well. While our window owns it, GDK counts the claim as taken.
bool claim(std::unique_ptr<GtkInviteClipboard::Owned>& owned,
           const std::function<std::uint32_t(std::uint32_t)>& stamp) {
    GtkWidget* window = claiming_window();
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return false;
    const guint32 now = gdk_x11_get_server_time(gdk_window);
    owned->claimed_at = stamp ? stamp(now) : now;
    gtk_selection_clear_targets(window, GDK_SELECTION_CLIPBOARD);
    gtk_selection_add_targets(window, GDK_SELECTION_CLIPBOARD, kTargets, G_N_ELEMENTS(kTargets));
    auto& selection = loop_selection();
    const bool claimed = gtk_selection_owner_set_for_display(gtk_widget_get_display(window), window,
                                                             GDK_SELECTION_CLIPBOARD, owned->claimed_at);
    // The earlier copy is over either way: replaced by this one, or no longer ours.
    selection.drop_current();
    if (claimed) selection.current = owned.release();
    return claimed;
}

// Gives the clipboard up if copy `generation` is still what it holds. Stamped with the claim's time, the
// release is ignored by the X server when another program claimed the clipboard since, even if the loop has
// not read that yet; the copy is then over for us as well.
void release(std::uint32_t generation) {
    auto& selection = loop_selection();
    if (selection.current == nullptr || selection.current->generation != generation) return;
    (void)gtk_selection_owner_set_for_display(gtk_widget_get_display(selection.window), nullptr,
                                              GDK_SELECTION_CLIPBOARD, selection.current->claimed_at);
    selection.drop_current();  // done already by `lost` when the release took effect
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
    auto placed = std::make_shared<bool>(false);
    const bool ran = run_on_loop([owned = std::move(owned), placed, stamp = timings_.claim_stamp]() mutable {
        *placed = claim(owned, stamp);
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
        // Only while this copy is still the clipboard's content: another program's, or a later copy of ours,
        // is left alone.
        const bool ran = run_on_loop([seq] { release(seq); });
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
