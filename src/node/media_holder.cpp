#include "node/media_holder.hpp"

namespace qm::node {

MediaHolder::~MediaHolder() {
    // Last reference: nobody else can lock any more, so the slot is ours.
    if (slot_.object && stop_) {
        try {
            (void)stop_(slot_);
        } catch (...) {
            // A stop that throws during the last release has nobody to report to.
        }
    }
    slot_.object.reset();
    slot_.companion.reset();
}

std::expected<void, media::MediaError> MediaHolder::stop() {
    std::lock_guard lock(mutex_);
    return stop_(slot_);
}

bool MediaHolder::poisoned() {
    std::lock_guard lock(mutex_);
    return slot_.poisoned;
}

void MediaHolder::mark_poisoned() {
    std::lock_guard lock(mutex_);
    slot_.poisoned = true;
}

bool MediaHolder::holds_object() {
    std::lock_guard lock(mutex_);
    return slot_.object != nullptr;
}

}  // namespace qm::node
