#pragma once
// The readiness core that every waiting operation of the kit is built on.
//
// A source (a channel end, a timer, a join handle, ...) keeps its state under its own mutex together with a
// WaitList. A waiting coroutine owns a Waiter, subscribes it to each source it waits on, checks the sources
// (`try_take`-style polls that remove an item only when the caller will use it), and suspends only when none
// is ready. Any change that may make a source ready calls `wake_all` under the source's mutex. Because the
// check happens after subscribing, no wake-up is lost; because items leave a source only inside a poll, an
// abandoned wait loses nothing.
//
// A Waiter resumes its coroutine by posting to the coroutine's own executor, never inline, so a sender is
// never re-entered and a waiter on another io_context or thread is resumed on its own thread.
// Hand-over (`Waiter::hand_over`, `WaitList::hand_over_all`): a wake-up given by a task that a Waiter
// resumed, to a waiter of the same executor, is not posted but runs on that thread as soon as the giving
// task suspends (or ends), before work queued in the meantime, in the order given. The giver is still
// never re-entered, and the woken task hands nothing further over in that turn: what it wakes is posted,
// so a chain of hand-overs cannot keep queued work from running. Any other hand-over is an ordinary wake.
// Cancellation (task abort) resumes the wait with asio::error::operation_aborted, which unwinds the task.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qm::rt {

namespace detail {

// Counts wake-ups handed to an executor. A runtime thread that is looking for work between polls watches
// it, so that it picks up a wake-up from another thread at once instead of after its pause.
inline std::atomic<std::uint64_t> wake_epoch{0};

struct PendingWake {
    virtual ~PendingWake() = default;
    // Posts the stored completion handler with `error` and destroys this object.
    virtual void complete(std::error_code error) noexcept = 0;
    // Runs the stored completion handler here (without an error) and destroys this object.
    virtual void resume_here() = 0;
    // Whether the stored handler runs on `executor`.
    virtual bool runs_on(const asio::any_io_executor& executor) const noexcept = 0;
};

// A Waiter's place among the wake-ups handed over in one turn.
struct HandedWake {
    PendingWake* wake{nullptr};
    HandedWake* next{nullptr};
};

// The wake-ups handed over while one resumed task runs, kept until it suspends. One per resumption, on the
// stack of the posted function that resumes a waiter; `current` is the innermost on this thread.
class HandOverTurn {
  public:
    explicit HandOverTurn(const asio::any_io_executor& executor) noexcept
        : executor_(executor), outer_(current) {
        current = this;
    }
    HandOverTurn(const HandOverTurn&) = delete;
    HandOverTurn& operator=(const HandOverTurn&) = delete;
    // Posts what was not run: a resumption that threw must not strand the others.
    ~HandOverTurn() {
        if (current == this) current = outer_;
        while (auto* wake = pop()) wake->complete(std::error_code());
    }

    // Keeps `wake` (in `place`) for this thread's current turn when its handler runs on the turn's executor.
    static bool take(PendingWake* wake, HandedWake& place) noexcept {
        auto* turn = current;
        if (!turn || !wake->runs_on(turn->executor_)) return false;
        place = HandedWake{wake, nullptr};
        *turn->tail_ = &place;
        turn->tail_ = &place.next;
        return true;
    }

    // Runs what was handed over, in order, once the task that gave it has suspended. What those tasks
    // hand over is posted: the turn is closed first.
    void run() {
        current = outer_;
        while (auto* wake = pop()) wake->resume_here();
    }

  private:
    // The place belongs to a suspended waiter; it is read before that waiter's task can run again.
    PendingWake* pop() noexcept {
        auto* place = head_;
        if (!place) return nullptr;
        head_ = place->next;
        if (!head_) tail_ = &head_;
        return place->wake;
    }

    static inline thread_local HandOverTurn* current = nullptr;
    const asio::any_io_executor& executor_;
    HandOverTurn* outer_;
    HandedWake* head_{nullptr};
    HandedWake** tail_{&head_};
};

// Room inside every Waiter for the stored handler, so that a wait allocates nothing; a larger handler
// (none of asio's coroutine handlers is) goes to the heap.
inline constexpr std::size_t kInlineWakeSize = 64;

template <class Handler>
struct PendingWakeOf final : PendingWake {
    PendingWakeOf(Handler&& h, bool on_heap) : handler(std::move(h)), heap(on_heap) {}
    void complete(std::error_code error) noexcept override {
        auto executor = asio::get_associated_executor(handler);
        Handler owned = std::move(handler);
        destroy();
        asio::post(executor, [h = std::move(owned), error]() mutable {
            // Wake-ups that the resumed task hands over run here once it has suspended.
            const asio::any_io_executor on(asio::get_associated_executor(h));
            HandOverTurn turn(on);
            std::move(h)(error);
            turn.run();
        });
        wake_epoch.fetch_add(1, std::memory_order_release);
    }
    void resume_here() override {
        Handler owned = std::move(handler);
        destroy();
        std::move(owned)(std::error_code());
    }
    bool runs_on(const asio::any_io_executor& executor) const noexcept override {
        const auto own = asio::get_associated_executor(handler);
        if constexpr (std::is_same_v<std::decay_t<decltype(own)>, asio::any_io_executor>) {
            return own == executor;
        } else {
            return false;
        }
    }
    void destroy() noexcept {
        if (heap) {
            delete this;
        } else {
            this->~PendingWakeOf();
        }
    }
    Handler handler;
    bool heap;
};

}  // namespace detail

// One suspended wait. Not copyable or movable: sources hold its address while subscribed.
class Waiter {
  public:
    Waiter() = default;
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;
    ~Waiter();

    // Marks the waiter woken and resumes its coroutine if it is suspended. Any thread; idempotent until
    // `rearm`.
    void wake() noexcept { finish(std::error_code(), false); }
    // The same, handing the resumption over (see above) when the caller is a task resumed by a Waiter on
    // the waiter's executor.
    void hand_over() noexcept { finish(std::error_code(), true); }

    // Suspends until `wake` (returns at once when woken since the last `rearm`). Throws
    // asio::system_error(operation_aborted) when the task is cancelled. One wait at a time.
    asio::awaitable<void> wait() {
        return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
            [this](auto handler) { arm(std::move(handler)); }, asio::use_awaitable);
    }

    // Forgets a past wake-up before the next round of checks.
    void rearm() noexcept { state_.store(kIdle, std::memory_order_release); }

  private:
    static constexpr std::uint8_t kIdle = 0;
    static constexpr std::uint8_t kArmed = 1;
    static constexpr std::uint8_t kFired = 2;

    template <class Handler>
    void arm(Handler handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        using Pending = detail::PendingWakeOf<Handler>;
        if constexpr (sizeof(Pending) <= detail::kInlineWakeSize &&
                      alignof(Pending) <= alignof(std::max_align_t)) {
            pending_ = ::new (static_cast<void*>(inline_)) Pending(std::move(handler), false);
        } else {
            pending_ = new Pending(std::move(handler), true);
        }
        if (slot.is_connected()) {
            slot.assign([this](asio::cancellation_type) { finish(asio::error::operation_aborted, false); });
        }
        std::uint8_t expected = kIdle;
        if (!state_.compare_exchange_strong(expected, kArmed, std::memory_order_acq_rel)) {
            // Woken between the last check and this suspension.
            std::exchange(pending_, nullptr)->complete(std::error_code());
        }
    }

    void finish(std::error_code error, bool hand_over) noexcept {
        std::uint8_t expected = kIdle;
        if (state_.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) return;
        if (expected != kArmed) return;
        if (state_.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) {
            auto* pending = std::exchange(pending_, nullptr);
            if (!hand_over || !detail::HandOverTurn::take(pending, handed_)) pending->complete(error);
        }
    }

    std::atomic<std::uint8_t> state_{kIdle};
    detail::PendingWake* pending_{nullptr};
    detail::HandedWake handed_;
    alignas(std::max_align_t) unsigned char inline_[detail::kInlineWakeSize];
};

class Subscription;

// The waiters subscribed to one source. Every member is called with the source's mutex held.
class WaitList {
  public:
    WaitList() = default;
    WaitList(const WaitList&) = delete;
    WaitList& operator=(const WaitList&) = delete;

    void wake_all() noexcept;
    // Wakes every waiter, handing the resumptions over where Waiter::hand_over can.
    void hand_over_all() noexcept;
    bool empty() const noexcept { return head_ == nullptr; }

  private:
    friend class Subscription;
    Subscription* head_{nullptr};
};

// Where a waiter subscribes to a source: the source's mutex and its list.
struct WatchPoint {
    std::mutex* mutex;
    WaitList* list;
};

// A waiter's place in one source's list; leaves the list when destroyed.
class Subscription {
  public:
    Subscription() = default;
    Subscription(WatchPoint point, Waiter& waiter) { attach(point, waiter); }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { detach(); }

    void attach(WatchPoint point, Waiter& waiter);
    void detach() noexcept;

  private:
    friend class WaitList;
    WatchPoint point_{nullptr, nullptr};
    Waiter* waiter_{nullptr};
    Subscription* prev_{nullptr};
    Subscription* next_{nullptr};
};

inline void WaitList::wake_all() noexcept {
    for (Subscription* node = head_; node; node = node->next_) node->waiter_->wake();
}

inline void WaitList::hand_over_all() noexcept {
    for (Subscription* node = head_; node; node = node->next_) node->waiter_->hand_over();
}

inline void Subscription::attach(WatchPoint point, Waiter& waiter) {
    detach();
    point_ = point;
    waiter_ = &waiter;
    std::lock_guard lock(*point.mutex);
    next_ = point.list->head_;
    if (next_) next_->prev_ = this;
    point.list->head_ = this;
}

inline void Subscription::detach() noexcept {
    if (!point_.list) return;
    {
        std::lock_guard lock(*point_.mutex);
        if (prev_) {
            prev_->next_ = next_;
        } else {
            point_.list->head_ = next_;
        }
        if (next_) next_->prev_ = prev_;
    }
    point_ = {nullptr, nullptr};
    prev_ = next_ = nullptr;
}

inline Waiter::~Waiter() {
    // A pending handler owns the coroutine frame that holds this waiter, so the frame cannot be destroyed
    // while one is stored: nothing is left to release here.
}

}  // namespace qm::rt
