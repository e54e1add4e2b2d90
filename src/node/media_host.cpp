#include "media/error.hpp"
#include "node/media_host.hpp"

#include <algorithm>
#include <limits>

namespace qm::node {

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

std::expected<void, media::MediaError> MediaHost::register_object(MediaObjectKind kind, std::weak_ptr<void> object) {
    std::lock_guard lock(mutex_);
    if (closed_) return std::unexpected(media::MediaError::closed());
    std::erase_if(entries_, [](const Entry& e) { return e.object.expired(); });
    entries_.push_back(Entry{kind, std::move(object)});
    return {};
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
        std::lock_guard lock(host->mutex_);
        if (host->closed_) return std::unexpected(media::MediaError::closed());
        if (host->calls_ != std::numeric_limits<std::uint64_t>::max()) ++host->calls_;
    }
    return MediaCallGuard(std::move(host));
}

void MediaCallGuard::leave() noexcept {
    auto host = std::move(host_);
    if (!host) return;
    std::lock_guard lock(host->mutex_);
    if (host->calls_ > 0) --host->calls_;
}

}  // namespace qm::node
