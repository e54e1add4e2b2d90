/*
 * Runs callbacks at chosen instants, either through asio timers or from a time value that moves
 * only when it is advanced. An alarm's handle and whatever triggers it share one state, and taking
 * the callback out of that state under its mutex decides whether firing or cancelling wins.
 * Re-armable alarms keep one timer on the real clock and by default replace a scheduled alarm.
 * Each execution context carries its own choice of clock, with the real one as fallback.
 */
#include "rt/clock.hpp"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <limits>
#include <map>
#include <mutex>
#include <type_traits>

namespace qm::rt {

namespace detail {

// What every alarm shares: the callback, taken by whoever fires or cancels first.
struct AlarmState {
    virtual ~AlarmState() = default;
    virtual void stop() noexcept = 0;

    // Runs the callback at most once: a second call, or one after drop_callback, finds `pending`
    // empty.
    void fire() {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            callback = std::move(pending);
            pending = nullptr;
        }
        // Called with the mutex released, so the callback may cancel its own alarm, which locks
        // the same mutex, without deadlocking.
        if (callback) callback();
    }
    void drop_callback() noexcept {
        std::lock_guard lock(mutex);
        pending = nullptr;
    }

    std::mutex mutex;
    std::function<void()> pending;
};

}  // namespace detail

Alarm& Alarm::operator=(Alarm&& other) noexcept {
    if (this != &other) {
        // Releasing the pointer alone would not stop the old alarm: a real timer's wait handler
        // holds its own reference to the state and would still fire.
        cancel();
        state_ = std::move(other.state_);
    }
    return *this;
}

// Does nothing on an empty or already cancelled alarm. Firing does not clear state_, so
// scheduled() stays true until a cancel or a move.
void Alarm::cancel() noexcept {
    if (!state_) return;
    // The callback goes first: if the timer's handler is already queued, stop() comes too late,
    // but fire() then finds nothing to run.
    state_->drop_callback();
    state_->stop();
    state_.reset();
}

namespace {

struct RealAlarm final : detail::AlarmState {
    explicit RealAlarm(const asio::any_io_executor& executor) : timer(executor) {}
    void stop() noexcept override {
        try {
            timer.cancel();
        } catch (...) {
            // A timer that cannot be cancelled still finds its callback gone when it fires.
        }
    }
    asio::steady_timer timer;
};

}  // namespace

Alarm RealClock::schedule(const asio::any_io_executor& executor, Instant at, std::function<void()> fire) {
    auto state = std::make_shared<RealAlarm>(executor);
    state->pending = std::move(fire);
    state->timer.expires_at(at);
    // The captured state keeps the timer alive while the wait is outstanding. Cancelling completes
    // the wait with an error, which skips fire() and releases that reference.
    state->timer.async_wait([state](const std::error_code& error) {
        if (!error) state->fire();
    });
    return Alarm(state);
}

namespace {

// One steady_timer, re-armed in place. Its wait handler holds the state weakly: a handler that runs after
// the alarm is gone (its wait was aborted) finds nothing.
class RealRearmable final : public RearmableAlarm {
  public:
    RealRearmable(const asio::any_io_executor& executor, std::function<void()> fire)
        : state_(std::make_shared<State>(executor, std::move(fire))) {}
    ~RealRearmable() override { cancel(); }
    void arm_at(Instant at) override {
        // Setting a new expiry cancels a wait still outstanding on this timer; its handler then
        // receives an error and skips the callback.
        state_->timer.expires_at(at);
        state_->timer.async_wait([weak = std::weak_ptr<State>(state_)](const std::error_code& error) {
            // The locked pointer keeps the function alive through the call even if the callback
            // destroys this alarm.
            auto state = weak.lock();
            if (!error && state) state->fire();
        });
    }
    void cancel() noexcept override {
        try {
            state_->timer.cancel();
        } catch (...) {
            // A timer that cannot be cancelled fires into a handler that is told it was aborted or finds
            // the state gone.
        }
    }

  private:
    struct State {
        State(const asio::any_io_executor& executor, std::function<void()> f) : timer(executor), fire(std::move(f)) {}
        asio::steady_timer timer;
        std::function<void()> fire;
    };
    std::shared_ptr<State> state_;
};

// A fresh alarm per arming; `fire` is posted to the executor, since a virtual clock fires alarms on the
// thread that advances it.
class ScheduledRearmable final : public RearmableAlarm {
  public:
    ScheduledRearmable(Clock& clock, const asio::any_io_executor& executor, std::function<void()> fire)
        : clock_(clock), executor_(executor), fire_(std::make_shared<std::function<void()>>(std::move(fire))) {}
    void arm_at(Instant at) override {
        // Assigning to alarm_ cancels the previous alarm. The lambdas capture an executor copy and
        // a weak pointer instead of `this`, because the posted call may run after this object is
        // destroyed.
        alarm_ = clock_.schedule(executor_, at, [executor = executor_, weak = std::weak_ptr(fire_)] {
            asio::post(executor, [weak] {
                if (auto fire = weak.lock()) (*fire)();
            });
        });
    }
    void cancel() noexcept override { alarm_.cancel(); }

  private:
    // Held by reference, so the clock must outlive every arm_at call.
    Clock& clock_;
    asio::any_io_executor executor_;
    std::shared_ptr<std::function<void()>> fire_;  // dropped with this object: a posted call then does nothing
    Alarm alarm_;
};

}  // namespace

std::unique_ptr<RearmableAlarm> Clock::rearmable(const asio::any_io_executor& executor, std::function<void()> fire) {
    return std::make_unique<ScheduledRearmable>(*this, executor, std::move(fire));
}

std::unique_ptr<RearmableAlarm> RealClock::rearmable(const asio::any_io_executor& executor,
                                                     std::function<void()> fire) {
    return std::make_unique<RealRearmable>(executor, std::move(fire));
}

std::shared_ptr<Clock> real_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
    return clock;
}

// ---- virtual clock

struct VirtualClock::Impl {
    // Sorts by deadline, then by scheduling order: (5, 2) comes before (5, 3), and both before (7,
    // 1). The counter also keeps keys unique, so alarms with equal deadlines can share the map.
    struct Key {
        Instant at;
        std::uint64_t order;
        bool operator<(const Key& other) const {
            return at != other.at ? at < other.at : order < other.order;
        }
    };
    struct VirtualAlarm;

    mutable std::mutex mutex;
    Instant now;
    SystemTime system_start;
    Instant start;
    std::uint64_t next_order{0};
    // Entries are weak, and each alarm refers back to the clock weakly, so neither keeps the other
    // alive.
    std::map<Key, std::weak_ptr<detail::AlarmState>> alarms;
};

struct VirtualClock::Impl::VirtualAlarm final : detail::AlarmState {
    void stop() noexcept override {
        auto owner = clock.lock();
        // An alarm may outlive its clock; there is then no map left to remove it from.
        if (!owner) return;
        std::lock_guard lock(owner->mutex);
        owner->alarms.erase(key);
    }
    std::weak_ptr<Impl> clock;
    Key key{};
};

VirtualClock::VirtualClock()
    : VirtualClock(Instant{} + std::chrono::hours(1), SystemTime{} + std::chrono::seconds(1767225600)) {}

VirtualClock::VirtualClock(Instant start, SystemTime system_start) : impl_(std::make_shared<Impl>()) {
    impl_->now = start;
    impl_->start = start;
    impl_->system_start = system_start;
}

VirtualClock::~VirtualClock() = default;

Instant VirtualClock::now() const noexcept {
    std::lock_guard lock(impl_->mutex);
    return impl_->now;
}

SystemTime VirtualClock::system_now() const noexcept {
    std::lock_guard lock(impl_->mutex);
    // Wall time follows the monotonic offset, so both move together: 90 s after `start` this gives
    // system_start plus 90 s.
    return impl_->system_start + std::chrono::duration_cast<SystemTime::duration>(impl_->now - impl_->start);
}

Alarm VirtualClock::schedule(const asio::any_io_executor& executor, Instant at, std::function<void()> fire) {
    auto state = std::make_shared<Impl::VirtualAlarm>();
    state->pending = std::move(fire);
    state->clock = impl_;
    bool due = false;
    {
        std::lock_guard lock(impl_->mutex);
        // The comparison and the insertion share one lock; otherwise time could pass the deadline
        // in between and leave an overdue entry in the map.
        due = at <= impl_->now;
        if (!due) {
            state->key = Impl::Key{at, impl_->next_order++};
            impl_->alarms.emplace(state->key, state);
        }
    }
    if (due) asio::post(executor, [state] { state->fire(); });
    return Alarm(state);
}

void VirtualClock::advance(Duration step) {
    advance_to(now() + step);
}

// Takes one alarm per round. From 10 to 14 with alarms at 12 and 15, it sets now to 12, fires the
// first, then finds 15 beyond the target, sets now to 14 and returns.
void VirtualClock::advance_to(Instant target) {
    for (;;) {
        std::shared_ptr<detail::AlarmState> due;
        {
            std::lock_guard lock(impl_->mutex);
            auto first = impl_->alarms.begin();
            if (first == impl_->alarms.end() || first->first.at > target) {
                if (target > impl_->now) impl_->now = target;
                return;
            }
            if (first->first.at > impl_->now) impl_->now = first->first.at;
            due = first->second.lock();
            impl_->alarms.erase(first);
        }
        // Fired without the clock's mutex, so the callback may read now(), schedule or cancel. The
        // next round looks up the first entry afresh and so sees such changes.
        if (due) due->fire();
    }
}

std::optional<Instant> VirtualClock::next_alarm() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->alarms.empty()) return std::nullopt;
    return impl_->alarms.begin()->first.at;
}

std::size_t VirtualClock::pending_alarms() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->alarms.size();
}

// ---- the clock of an io_context

namespace {

class ClockService final : public asio::execution_context::service {
  public:
    using key_type = ClockService;
    // asio looks a service up by this id and creates one instance per context on first use.
    static asio::execution_context::id id;

    explicit ClockService(asio::execution_context& context) : service(context) {}

    std::shared_ptr<Clock> get() {
        std::lock_guard lock(mutex_);
        // Nothing installed, or a null clock installed, means the real clock.
        return clock_ ? clock_ : real_clock();
    }
    void set(std::shared_ptr<Clock> clock) {
        std::lock_guard lock(mutex_);
        clock_ = std::move(clock);
    }

  private:
    void shutdown() override {}

    std::mutex mutex_;
    std::shared_ptr<Clock> clock_;
};

asio::execution_context::id ClockService::id;

}  // namespace

std::shared_ptr<Clock> clock_for(const asio::any_io_executor& executor) {
    auto& context = asio::query(executor, asio::execution::context);
    return asio::use_service<ClockService>(context).get();
}

void install_clock(asio::execution_context& context, std::shared_ptr<Clock> clock) {
    asio::use_service<ClockService>(context).set(std::move(clock));
}

Instant saturating_add(Instant at, Duration delay) noexcept {
    static_assert(std::is_same_v<Duration, Instant::duration>);
    Instant::rep sum = 0;
    // A sum can only overflow in the direction of the delay's sign, so the sign picks the end: 10
    // ns plus Duration::max() gives Instant::max().
    if (__builtin_add_overflow(at.time_since_epoch().count(), delay.count(), &sum)) {
        return delay > Duration::zero() ? Instant::max() : Instant::min();
    }
    return Instant(Duration(sum));
}

std::uint64_t micros_since(Instant origin, Instant now) noexcept {
    // Leaves only spans above zero for the unsigned conversion below, which drops fractions: 2999
    // ns counts as 2.
    if (now <= origin) return 0;
    auto span = now - origin;
    using Micros = std::chrono::duration<std::uint64_t, std::micro>;
    // Instants are 64-bit nanosecond counts, so any difference fits once expressed in microseconds.
    return std::chrono::duration_cast<Micros>(
               std::chrono::duration<std::uint64_t, std::nano>(static_cast<std::uint64_t>(span.count())))
        .count();
}

std::uint64_t unix_seconds(SystemTime time) noexcept {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // Without this check a time before 1970 would wrap to a huge unsigned value.
    if (time.time_since_epoch().count() < 0) return 0;
    return static_cast<std::uint64_t>(seconds);
}

std::uint32_t unix_days(SystemTime time) noexcept {
    // Whole days only: 1767225600 s gives 20454, and one second less gives 20453. Results too
    // large for 32 bits are held at the maximum.
    auto days = unix_seconds(time) / 86400;
    return days > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(days);
}

}  // namespace qm::rt
