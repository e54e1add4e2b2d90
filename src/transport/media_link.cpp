#include "transport/media_link.hpp"

#include <algorithm>

#include "rt/timer.hpp"

namespace qm::transport {
namespace {

rt::WatchSender<bool> make_path_channel(bool relayed) {
    auto [tx, rx] = rt::watch<bool>(relayed);
    return std::move(tx);
}

}  // namespace

MediaLink::MediaLink(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote, bool relayed,
                     std::optional<SlotGuard> guard)
    : connection_(std::move(connection)), remote_(remote), path_(make_path_channel(relayed)), slot_(std::move(guard)) {}

std::optional<std::chrono::nanoseconds> MediaLink::frame_receive_limit() const {
    const auto* limit = frame_receive_limit_.get();
    return limit ? std::optional(*limit) : std::nullopt;
}

std::shared_ptr<MediaLink> MediaLink::self() const {
    const auto* weak = self_.get();
    return weak ? weak->lock() : nullptr;
}

std::optional<SlotGuard> MediaLink::take_slot_guard() {
    std::lock_guard lock(slot_mutex_);
    std::optional<SlotGuard> out = std::move(slot_);
    slot_.reset();
    return out;
}

bool MediaLink::holds_slot_guard() const {
    std::lock_guard lock(slot_mutex_);
    return slot_.has_value();
}

std::shared_ptr<MediaLink> new_media_link(std::shared_ptr<p2p::Connection> connection, const p2p::PeerId& remote,
                                          bool relayed, std::optional<SlotGuard> guard) {
    return std::make_shared<MediaLink>(std::move(connection), remote, relayed, std::move(guard));
}

bool uses_relay_path(const p2p::PathList& list) noexcept {
    if (list.selected) {
        auto it = std::find_if(list.paths.begin(), list.paths.end(),
                               [&](const p2p::PathInfo& p) { return p.id == *list.selected; });
        if (it != list.paths.end()) return it->kind == p2p::PathKind::Relay;
    }
    if (list.paths.empty()) return false;
    return std::all_of(list.paths.begin(), list.paths.end(),
                       [](const p2p::PathInfo& p) { return p.kind == p2p::PathKind::Relay; });
}

p2p::Task<void> datagram_tick_task(std::weak_ptr<MediaLink> link, std::shared_ptr<p2p::Connection> connection) {
    for (;;) {
        {
            auto strong = link.lock();
            if (!strong || strong->authenticated()) co_return;
        }
        if (connection->error()) co_return;
        co_await rt::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace qm::transport
