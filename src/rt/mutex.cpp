/*
 * Grants an asynchronous lock in arrival order through a linked list of nodes that live in the
 * waiting coroutines' frames. Unlocking passes ownership to the first node without clearing the
 * locked flag, and a waiter that ends early either unlinks itself or passes that ownership on.
 */
#include "rt/mutex.hpp"

#include "rt/select.hpp"

namespace qm::rt {

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    if (auto guard = try_lock()) co_return std::move(*guard);
    Node node;
    {
        std::lock_guard lock(mutex_);
        // Checked again because the holder may have unlocked since try_lock failed; queuing then
        // would leave nobody to wake this waiter.
        if (!locked_ && !head_) {
            locked_ = true;
            co_return Guard(this);
        }
        node.prev = tail_;
        if (tail_) {
            tail_->next = &node;
        } else {
            head_ = &node;
        }
        tail_ = &node;
    }
    QueueEntry entry{this, &node};
    co_await node.waiter.wait();
    // Aborted after the hand-over was queued: the entry passes the mutex on as it unwinds.
    detail::stop_if_aborted(co_await asio::this_coro::cancellation_state);
    // From here the returned Guard is responsible for unlocking, so the entry's destructor must do
    // nothing.
    entry.kept = true;
    co_return Guard(this);
}

AsyncMutex::QueueEntry::~QueueEntry() {
    if (kept) return;
    bool pass_on = false;
    {
        std::lock_guard lock(owner->mutex_);
        if (node->granted) {
            pass_on = true;
        } else {
            owner->unlink(node);
        }
    }
    // Called after the block because unlock() takes the same non-recursive mutex_.
    if (pass_on) owner->unlock();
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(mutex_);
    if (locked_ || head_) return std::nullopt;
    locked_ = true;
    return Guard(this);
}

void AsyncMutex::unlink(Node* node) noexcept {
    if (node->prev) {
        node->prev->next = node->next;
    } else {
        head_ = node->next;
    }
    if (node->next) {
        node->next->prev = node->prev;
    } else {
        tail_ = node->prev;
    }
    node->next = node->prev = nullptr;
}

void AsyncMutex::unlock() noexcept {
    std::lock_guard lock(mutex_);
    Node* next = head_;
    if (!next) {
        locked_ = false;
        return;
    }
    unlink(next);
    next->granted = true;  // ownership passes directly; locked_ stays true
    next->waiter.wake();
}

}  // namespace qm::rt
