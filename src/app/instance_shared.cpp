/*
 * Changes and reads the inbox's fields under its mutex, and wakes a waiting thread once the mutex
 * is free again. After `close`, links, notices and bring-forward requests are refused with false,
 * while what was stored before can still be taken.
 */
#include "app/instance_shared.hpp"

#include <utility>

namespace qm::app {

bool DeepLinkInbox::queue_link(std::string link) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        links_.push_back(std::move(link));
    }
    wake();
    return true;
}

bool DeepLinkInbox::push_notice(std::string notice) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        notices_.push_back(std::move(notice));
    }
    wake();
    return true;
}

bool DeepLinkInbox::request_activate() {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        activate_ = true;
    }
    wake();
    return true;
}

bool DeepLinkInbox::take_activate() {
    std::lock_guard lock(mutex_);
    // Read and cleared in one hold of the mutex, so one request is handed out once.
    return std::exchange(activate_, false);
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

std::vector<std::string> DeepLinkInbox::take_notices() {
    std::lock_guard lock(mutex_);
    return std::exchange(notices_, {});
}

void DeepLinkInbox::wake() {
    // The count changes before the notify; a waiter that still saw the old value would go back to
    // sleep.
    wake_.fetch_add(1);
    wake_.notify_all();
}

}  // namespace qm::app
