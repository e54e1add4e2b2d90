/*
 * Counts the media calls in progress and lists the objects that may have to be stopped, with one
 * mutex over the count, the list and the closed flag. A call enters through enter_media_host and
 * is counted until its guard goes. close_and_take hands the list out, so its entries can be
 * stopped without the lock.
 */
#include "node/media_host.hpp"
#include "media/error.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace qm::node {

// Leaves the entries in place, so a later close_and_take still hands them out.
void MediaHost::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

bool MediaHost::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

std::uint64_t MediaHost::calls_in_progress() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::expected<void, media::MediaError> MediaHost::register_object(
    MediaObjectKind kind, std::weak_ptr<void> object, std::function<bool(std::shared_ptr<void>)> stop) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(media::MediaError::closed());
    std::erase_if(entries_, [](const Entry& e) { return e.object.expired(); });
    entries_.push_back(Entry{kind, std::move(object), std::move(stop)});
    return {};
}

namespace {

// Any answer but ThreadTimeout counts as stopped (NotRunning for an empty slot included), and so does a stop
// that threw.
bool stop_holder_object(std::shared_ptr<void> object) {
    // The cast is right only for a MediaHolder, so this function may be paired only with entries
    // made from one.
    auto holder = std::static_pointer_cast<MediaHolder>(std::move(object));
    try {
        auto stopped = holder->stop();
        return stopped || stopped.error().kind != media::MediaErrorKind::ThreadTimeout;
    } catch (...) {
        return true;
    }
}

}  // namespace

std::shared_ptr<MediaHolder> MediaHost::add_media_holder(std::shared_ptr<MediaHolder> holder) {
    std::lock_guard lock(mutex_);
    if (closed_) return holder;
    std::erase_if(entries_, [](const Entry& e) { return e.object.expired(); });
    entries_.push_back(Entry{MediaObjectKind::Holder, std::weak_ptr<void>(holder), &stop_holder_object});
    return nullptr;
}

std::expected<void, media::MediaError> MediaHost::register_media_holder(std::shared_ptr<MediaHolder> holder) {
    // handed_back keeps the refused holder alive: the entry below refers to it weakly, and without
    // this reference the stop could find it gone.
    auto handed_back = add_media_holder(std::move(holder));
    if (!handed_back) return {};
    (void)stop_media_holder_entry(
        Entry{MediaObjectKind::Holder, std::weak_ptr<void>(handed_back), &stop_holder_object});
    return std::unexpected(media::MediaError::closed());
}

std::vector<MediaHost::Entry> MediaHost::close_and_take() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // The list is left empty, so a second call returns nothing and no entry is handed out twice.
    auto taken = std::exchange(entries_, {});
    std::erase_if(taken, [](const Entry& e) { return e.object.expired(); });
    return taken;
}

bool stop_media_holder_entry(const MediaHost::Entry& entry) {
    auto object = entry.object.lock();
    if (!object || !entry.stop) return true;
    try {
        return entry.stop(std::move(object));
    } catch (...) {
        return false;  // a stage's or mixer's stop that threw (a holder's stop catches its own)
    }
}

std::vector<std::shared_ptr<void>> MediaHost::live_objects(MediaObjectKind kind) const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<void>> out;
    for (const auto& e : entries_) {
        if (e.kind != kind) continue;
        if (auto object = e.object.lock()) out.push_back(std::move(object));
    }
    return out;
}

std::size_t MediaHost::entry_count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::expected<MediaCallGuard, media::MediaError> enter_media_host(MediaHostHandle host) {
    if (std::this_thread::get_id() == host->ui_thread_) {
        return std::unexpected(media::MediaError::not_supported("media objects on the UI thread"));
    }
    {
        // Flag and count are handled under one lock, so no call can enter after close has
        // returned.
        std::lock_guard lock(host->mutex_);
        if (host->closed_) return std::unexpected(media::MediaError::closed());
        if (host->calls_ != std::numeric_limits<std::uint64_t>::max()) ++host->calls_;
    }
    return MediaCallGuard(std::move(host));
}

void MediaCallGuard::leave() noexcept {
    // Emptying host_ makes a second leave, or the end of a moved-from guard, do nothing. The local
    // handle is declared before the lock, so the mutex is released before the host can go with its
    // last reference.
    auto host = std::move(host_);
    if (!host) return;
    std::lock_guard lock(host->mutex_);
    if (host->calls_ > 0) --host->calls_;
}

}  // namespace qm::node
