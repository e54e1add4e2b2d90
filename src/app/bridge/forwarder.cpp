/*
 * Takes engine events one at a time from a broadcast, does the store, clipboard and crash-filter
 * work they call for, and passes the outcome to the page. forward_node_events runs forward_loop as
 * a coroutine on the calling thread; the loop hands each received event to handle_node_event,
 * which calls apply. The answer of apply decides what the page sees: the same event, an error in
 * its place, or nothing. No notice or event is sent while the stores' mutex is held here.
 */
#include "app/bridge/forwarder.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "node/streamer/invite_refresh.hpp"
#include "portable/jobs.hpp"
#include "portable/settings/caches.hpp"
#include "sys/log.hpp"

namespace qm::app::bridge {

namespace {

namespace n = qm::node;

const sys::Log& bridge_log() {
    static const sys::Log log("quillmere_app::bridge");
    return log;
}

// The store's and the page's notice enumerations meet through their words, so renaming a word on
// one side alone would silence that notice: a word without a match raises nothing.
void raise_store_notice(EventForwarder& f, std::optional<portable::StoreNotice> notice) {
    if (!notice) return;
    if (auto kind = app_notice_from_word(portable::store_notice_name(*notice))) f.sink->raise_notice(*kind);
}

void put_crash_filter_back(EventForwarder& f) {
    if (f.reinstall_crash_filter && f.reinstall_crash_filter())
        bridge_log().warn("crash filter had been replaced; reinstalled");
}

// Any value other than Smooth and Max is stored as Sharp, one outside the enumeration included.
portable::settings::QualityPreset stored_preset(n::CapsPreset preset) {
    switch (preset) {
        case n::CapsPreset::Smooth:
            return portable::settings::QualityPreset::Smooth;
        case n::CapsPreset::Max:
            return portable::settings::QualityPreset::Max;
        case n::CapsPreset::Sharp:
        default:
            return portable::settings::QualityPreset::Sharp;
    }
}

// Changes one cache of the settings on a copy, saved before it is installed.
template <class Change>
void save_settings_change(EventForwarder& f, Change change) {
    bool failed = false;
    {
        std::lock_guard lock(f.stores->mutex);
        auto& data = f.stores->data;
        if (!portable::refresh_held_settings(data)) {
            failed = true;
        } else {
            auto copy = data.settings;
            change(copy);
            failed = !portable::save_and_swap_settings(data, std::move(copy)).has_value();
        }
    }
    if (failed) f.sink->raise_notice(AppNotice::SaveFailed);
}

// The copy decision: the event that the page gets in place of inviteReady.
n::NodeEvent decide_copy(EventForwarder& f, const n::InviteReadyEvent& ready) {
    // Read before the stamp is taken, so a request made between the two steps can carry a stamp
    // later than `now`. The comparison below checks the order first: such a stamp counts as fresh
    // and no negative age is computed.
    const rt::Instant now = f.clock->now();
    const auto stamp = f.copy_request->take();
    if (!stamp) return ready;
    // With a stamp at 10.0 s, an invite ready at 12.0 s is copied; at 12.1 s the page gets the
    // plain inviteReady, and the request is used up all the same.
    if (now > *stamp && now - *stamp > kCopyWindow) return ready;
    // This handle keeps the record alive until the clipboard call returns, because the link is
    // passed as a view into the record's own text.
    const n::CurrentInvite invite = f.invite_source ? f.invite_source() : nullptr;
    if (!invite) return n::ErrorEvent{n::NodeErrorKind::NotLive};
    if (invite->link.empty() || !f.copy_to_clipboard) return n::ErrorEvent{n::NodeErrorKind::Internal};
    auto copied = f.copy_to_clipboard(std::string_view(invite->link));
    if (!copied)
        return n::ErrorEvent{copied.error() == ClipboardError::InUse ? n::NodeErrorKind::Busy
                                                                     : n::NodeErrorKind::Internal};
    return ready;
}

// The store work of one event; the event the page gets, or nothing for the storage-only variants.
std::optional<n::NodeEvent> apply(EventForwarder& f, const n::NodeEvent& event) {
    if (const auto* status = std::get_if<n::StreamStatusEvent>(&event)) {
        {
            std::lock_guard lock(f.stores->mutex);
            auto& tally = f.stores->data.stream_tally;
            // Statuses between two offline ones belong to one stream, so an existing tally keeps
            // its counts when the state moves on, for example to Live or Stopping.
            if (status->state == n::StreamState::Offline) {
                tally.reset();
            } else if (!tally) {
                tally.emplace();
            }
        }
        if (status->state == n::StreamState::Offline || status->state == n::StreamState::Stopping)
            f.copy_request->clear();
        if (status->state == n::StreamState::Live) put_crash_filter_back(f);
        return event;
    }
    if (std::holds_alternative<n::WatchStatusEvent>(event)) {
        put_crash_filter_back(f);
        return event;
    }
    if (const auto* ready = std::get_if<n::InviteReadyEvent>(&event)) return decide_copy(f, *ready);
    if (const auto* error = std::get_if<n::ErrorEvent>(&event)) {
        if (error->kind == n::NodeErrorKind::NotLive) f.copy_request->clear();
        return event;
    }
    if (const auto* known = std::get_if<n::PersistKnownStreamerEvent>(&event)) {
        raise_store_notice(f, portable::persist_known_streamer(*f.stores, known->id, known->name));
        return event;
    }
    if (const auto* block = std::get_if<n::PersistBlockEvent>(&event)) {
        raise_store_notice(f, portable::persist_block(*f.stores, block->id));
        return event;
    }
    if (const auto* forget = std::get_if<n::ForgetSeenViewerEvent>(&event)) {
        raise_store_notice(f, portable::forget_seen_viewer(*f.stores, forget->id));
        return std::nullopt;
    }
    if (const auto* seen = std::get_if<n::PersistSeenViewerEvent>(&event)) {
        raise_store_notice(
            f, portable::record_seen_viewer(*f.stores, seen->id, seen->name, unix_days_now(*f.clock)));
        return std::nullopt;
    }
    if (const auto* caps = std::get_if<n::PersistEncoderCapsEvent>(&event)) {
        const auto& c = caps->caps;
        if (c.encode_p95_us <= portable::settings::kMaxEncodeP95Us) {
            const std::uint32_t today = unix_days_now(*f.clock);
            // `c` refers into the event, which is enough because save_settings_change runs the
            // change before it returns and does not keep it.
            save_settings_change(f, [&c, today](portable::settings::Settings& s) {
                s.encoder_caps = portable::settings::EncoderCapsCache{
                    c.vendor_id,     c.device_id, c.driver, stored_preset(c.max_preset.value()),
                    c.encode_p95_us, today};
            });
        }
        return std::nullopt;
    }
    if (const auto* memory = std::get_if<n::PersistLinkMemoryEvent>(&event)) {
        if (memory->bps >= portable::settings::kMinLinkBps &&
            memory->bps <= portable::settings::kMaxLinkBps) {
            const std::uint32_t today = unix_days_now(*f.clock);
            const std::uint32_t bps = memory->bps;
            save_settings_change(f, [bps, today](portable::settings::Settings& s) {
                s.link_memory = portable::settings::LinkMemoryCache{bps, today};
            });
        }
        return std::nullopt;
    }
    return event;  // viewers, sources, watching, tip, layout, viewerActivity, networkHealth
}

asio::awaitable<void> forward_loop(EventForwarder& f) {
    for (;;) {
        auto received = co_await f.events.recv();
        if (!received) {
            if (!received.error().lagged()) co_return;  // closed: every sender is gone
            // The receiver can still be read after a lag, so the loop goes on. The dropped events
            // may have carried store work, hence the notice that something was not saved.
            bridge_log().warn("event forwarder lagged", sys::field("skipped", received.error().missed));
            f.sink->raise_notice(AppNotice::SaveFailed);
            continue;
        }
        handle_node_event(f, *received);
    }
}

}  // namespace

const char* clipboard_error_text(ClipboardError error) noexcept {
    return error == ClipboardError::InUse ? "the clipboard is in use by another program"
                                          : "the clipboard could not be written";
}

// Integer division drops the unfinished day: 86,399 s gives day 0, 86,400 s gives day 1.
std::uint32_t unix_days_now(const rt::Clock& clock) {
    return static_cast<std::uint32_t>(unix_now_secs(clock) / 86400);
}

void handle_node_event(EventForwarder& forwarder, const node::NodeEvent& event) {
    // An exception that reached forward_loop would end the coroutine and with it all forwarding.
    // Store work finished before the throw stays done.
    try {
        if (auto to_page = apply(forwarder, event)) forwarder.sink->emit_node_event(*to_page);
    } catch (...) {
        try {
            forwarder.sink->emit_node_event(n::ErrorEvent{n::NodeErrorKind::Internal});
        } catch (...) {
            // The replacement could not be sent either; the loop goes on.
        }
    }
}

void forward_node_events(EventForwarder forwarder) {
    // The coroutine uses `forwarder` by reference. As a parameter it outlives the local `context`;
    // spawning the loop on a longer-lived context would leave that reference dangling.
    asio::io_context context;
    asio::co_spawn(context, forward_loop(forwarder), asio::detached);
    context.run();
}

}  // namespace qm::app::bridge
