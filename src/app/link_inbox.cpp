/*
 * Carries links, notices and bring-forward requests from the threads that receive them to the one
 * loop that acts on them. Writers store under the mutex and then bump a wake word; `wait_next`
 * sleeps on that word until the page is ready and an item waits, or until the inbox closes.
 * `link_inbox_loop` then sends the notice, raises the window or passes the link to
 * `dispatch_link`, which parses it, waits for the engine to leave its start and sends the watch
 * command.
 */
#include "app/link_inbox.hpp"

#include <sodium.h>

#include <cstdio>
#include <thread>
#include <utility>

#include "app/bridge/engine_state.hpp"
#include "app/bridge/event_json.hpp"
#include "app/setup.hpp"
#include "node/command.hpp"
#include "proto/invite.hpp"

namespace qm::app {

bool is_queueable_link(std::string_view link) noexcept {
    if (link.empty() || link.size() > kInboxLinkMaxBytes) return false;
    for (unsigned char c : link) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

void wipe_string(std::string& text) noexcept {
    // Clears the capacity rather than the size, since bytes of a longer earlier value may lie past
    // the current end.
    sodium_memzero(text.data(), text.capacity());
    text.clear();
}

bool DeepLinkInbox::push_link(std::string& link) {
    bool queued = false;
    if (is_queueable_link(link)) {
        // Copied into wiping storage before the lock is taken; a link refused below is zeroed when
        // `owned` goes.
        proto::ZeroizingText owned(link);
        std::lock_guard lock(mutex_);
        bool duplicate = false;
        for (const auto& queued_link : links_) duplicate = duplicate || queued_link.view() == owned.view();
        // With 4 links queued a fifth is dropped; it does not push out an older one.
        if (!closed_ && !duplicate && links_.size() < kInboxLinkLimit) {
            links_.push_back(std::move(owned));
            queued = true;
        }
    }
    wipe_string(link);
    wake();
    return queued;
}

bool DeepLinkInbox::request_activate() {
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) activate_ = kept = true;
    }
    wake();
    return kept;
}

bool DeepLinkInbox::push_notice(bridge::AppNotice kind) {
    bool kept = false;
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            notices_.push_back(kind);
            kept = true;
        }
    }
    wake();
    return kept;
}

void DeepLinkInbox::mark_ready() {
    {
        std::lock_guard lock(mutex_);
        ready_ = true;
    }
    wake();
}

void DeepLinkInbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake();
}

bool DeepLinkInbox::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool DeepLinkInbox::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

std::size_t DeepLinkInbox::queued_links() const {
    std::lock_guard lock(mutex_);
    return links_.size();
}

bool DeepLinkInbox::take_activate() {
    std::lock_guard lock(mutex_);
    return std::exchange(activate_, false);
}

std::optional<InboxItem> DeepLinkInbox::wait_next() {
    for (;;) {
        std::uint32_t seen = 0;
        {
            std::lock_guard lock(mutex_);
            // Tested before the queues, so closing wins over items still waiting.
            if (closed_) return std::nullopt;
            if (ready_) {
                if (!notices_.empty()) {
                    const auto kind = notices_.front();
                    notices_.erase(notices_.begin());
                    return kind;
                }
                if (std::exchange(activate_, false)) return InboxActivate{};
                if (!links_.empty()) {
                    proto::ZeroizingText link = std::move(links_.front());
                    links_.pop_front();
                    return link;
                }
            }
            // Read under the mutex: a writer that changes anything after this bumps the word afterwards.
            seen = wake_.load();
        }
        // Returns at once if the word has moved since `seen`, so a change made between the unlock
        // and this line is not missed.
        wake_.wait(seen);
    }
}

void DeepLinkInbox::wake() {
    wake_.fetch_add(1);
    wake_.notify_all();
}

namespace {

void pause(const LinkDispatchTime& time, rt::Duration delay) {
    if (time.sleep) {
        time.sleep(delay);
    } else {
        std::this_thread::sleep_for(delay);
    }
}

// A payload that can't be built and one that can't be sent end in the same line on standard error;
// neither is tried again.
void report_error(bridge::AppHandle& app, node::NodeErrorKind kind) {
    const node::NodeEvent event{node::ErrorEvent{kind}};
    auto payload = bridge::node_event_to_json("node-event", event);
    std::expected<void, std::string> sent =
        payload ? app.emit_to(bridge::main_window_label(), payload->event, std::move(payload->json))
                : std::unexpected(payload.error());
    if (!sent) {
        std::fprintf(stderr, "Quillmere: error %.*s not delivered: %s\n",
                     static_cast<int>(node::node_error_kind_log_name(kind).size()),
                     node::node_error_kind_log_name(kind).data(), sent.error().c_str());
    }
}

// Ends the link's journey: the watch command taken by the engine, an error reported, or nothing when the
// application is exiting.
void dispatch_link(bridge::AppHandle& app, DeepLinkInbox& inbox, bridge::RecentNotices& recent,
                   proto::ZeroizingText link, const LinkDispatchTime& time) {
    // A link that fails to parse ends here as a notice, before the window is raised or the engine
    // waited for.
    if (!proto::parse_invite(link.view(), false, bridge::unix_now_secs(*time.clock))) {
        link.wipe();
        bridge::emit_app_notice(app, recent, bridge::AppNotice::InvalidInviteLink, time.clock->now());
        return;
    }
    bridge::bring_panel_forward(app);
    const rt::Instant deadline = rt::saturating_add(time.clock->now(), time.engine_wait);
    for (;;) {
        auto state = app.app_state();
        // A missing state ends the wait as well as any state but Starting. With the default times
        // this looks about 200 times (10 s / 50 ms); after the deadline the link is still sent,
        // and a refusal is reported.
        if (!state || current_engine_state(state->engine) != EngineState::Starting) break;
        if (time.clock->now() >= deadline || inbox.closed()) break;
        pause(time, time.poll);
    }
    // The wait also ends when the inbox closes; without this test such a link would go on to the
    // engine.
    if (inbox.closed()) {
        link.wipe();
        return;
    }
    auto state = app.app_state();
    if (!state) {
        link.wipe();
        report_error(app, node::NodeErrorKind::Internal);
        return;
    }
    auto sent = send_node_command(state->engine, node::NodeCommand{node::cmd::AddWatch{std::move(link)}});
    if (!sent) report_error(app, sent.error());
}

}  // namespace

void link_inbox_loop(bridge::AppHandle& app, DeepLinkInbox& inbox, const LinkDispatchTime& time) {
    bridge::RecentNotices recent;
    bool first = true;
    while (auto item = inbox.wait_next()) {
        if (std::exchange(first, false)) pause(time, time.first_delay);
        // The inbox may have closed during the first delay or just after the item was taken; the
        // item is then dropped.
        if (inbox.closed()) return;
        if (auto* kind = std::get_if<bridge::AppNotice>(&*item)) {
            bridge::emit_app_notice(app, recent, *kind, time.clock->now());
        } else if (std::holds_alternative<InboxActivate>(*item)) {
            bridge::bring_panel_forward(app);
        } else {
            dispatch_link(app, inbox, recent, std::move(std::get<proto::ZeroizingText>(*item)), time);
        }
    }
}

}  // namespace qm::app
