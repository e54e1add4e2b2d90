/*
 * Runs the port mapping as one background task that follows a RenewalSchedule and sends each
 * router call to a one-thread pool, so a slow router blocks no runtime thread. The task and the
 * PortMapper share Core, which holds the router, the pool and the senders of the two watches.
 * Closing sets `closing`, aborts the task, queues the removal behind the jobs already on the pool,
 * and publishes Closed last. close() awaits that removal, while the destructor blocks on it if
 * close() was never called.
 */
#include "p2p/portmap/port_mapper.hpp"

#include <atomic>
#include <future>
#include <mutex>

#include "rt/blocking_pool.hpp"
#include "rt/timer.hpp"

namespace qm::p2p::portmap {

const char* state_name(PortmapState state) noexcept {
    switch (state) {
        case PortmapState::Searching: return "searching";
        case PortmapState::Mapped: return "mapped";
        case PortmapState::Unavailable: return "unavailable";
        case PortmapState::Closed: return "closed";
    }
    return "unknown";
}

namespace {

// Whatever protocol answered, only a unicast IPv4 address with a port can be handed to peers.
bool usable(const Lease& lease) {
    const auto address = lease.external.address();
    if (!address.is_v4() || lease.external.port() == 0) return false;
    const auto v4 = address.to_v4();
    return !v4.is_unspecified() && !v4.is_multicast() && !v4.is_loopback() &&
           v4 != asio::ip::address_v4::broadcast();
}

}  // namespace

struct PortMapper::Core {
    Core(PortMapperOptions options_in, std::unique_ptr<Router> router_in)
        : options(options_in), router(std::move(router_in)) {
        auto [address_sender, address_receiver] = rt::watch<std::optional<SocketAddr>>(std::nullopt);
        auto [status_sender, status_receiver] = rt::watch<PortmapStatus>(PortmapStatus{});
        address_tx.emplace(std::move(address_sender));
        status_tx.emplace(std::move(status_sender));
        address_rx = std::move(address_receiver);
        status_rx = std::move(status_receiver);
    }

    // On the mapper's thread. A request after closing began is not sent: the removal queued behind it
    // must find nothing new to remove.
    PortmapResult<Lease> request() {
        if (closing.load()) return std::unexpected(PortmapError::Closed);
        auto lease = router->map(options.local_port, options.lease);
        // An unusable address counts as a failed request, retried as the schedule allows;
        // RouterChain still remembers the router that granted it, so the removal at close reaches
        // it.
        if (lease && !usable(*lease)) return std::unexpected(PortmapError::BadAnswer);
        return lease;
    }

    // From the task; nothing once closing began, so the destructor's last word stays the last.
    void publish(const PortmapStatus& status) {
        std::lock_guard lock(publish_mutex);
        if (closing.load() || !status_tx) return;
        // The address goes first, so whoever reads Mapped finds the address already there.
        address_tx->replace_if_changed(status.external);
        status_tx->replace_if_changed(status);
    }

    void publish_closed() {
        std::lock_guard lock(publish_mutex);
        // The senders are gone after the first call, so the destructor may call this again after
        // close().
        if (!status_tx) return;
        address_tx->replace_if_changed(std::nullopt);
        status_tx->send(PortmapStatus{.state = PortmapState::Closed});
        address_tx.reset();
        status_tx.reset();
    }

    const PortMapperOptions options;
    const std::unique_ptr<Router> router;
    // Never goes back to false; read on the pool thread and in the task.
    std::atomic<bool> closing{false};
    std::mutex publish_mutex;
    std::optional<rt::WatchSender<std::optional<SocketAddr>>> address_tx;
    std::optional<rt::WatchSender<PortmapStatus>> status_tx;
    // Kept to hand out copies; they do not keep the channels open.
    rt::WatchReceiver<std::optional<SocketAddr>> address_rx;
    rt::WatchReceiver<PortmapStatus> status_rx;
    // Last, so that it is destroyed first: no job outlives the router it calls.
    rt::BlockingPool pool{"portmap", 1};
};

namespace {

asio::awaitable<void> run_mapper(std::shared_ptr<PortMapper::Core> core) {
    rt::Timer timer(co_await asio::this_coro::executor);
    const auto clock = timer.clock();
    RenewalSchedule schedule(core->options.retry, core->options.lease);
    PortmapStatus status;
    schedule.start(clock->now());
    while (auto wakeup = schedule.next_wakeup()) {
        timer.arm_at(*wakeup);
        co_await timer.wait();
        // Expiry comes before any request, so a lost address is withdrawn before a call that may
        // take seconds.
        if (schedule.expire(clock->now())) {
            status.state = PortmapState::Searching;
            status.protocol = Protocol::None;
            status.external.reset();
            status.lease_end.reset();
            core->publish(status);
        }
        const auto due = schedule.next_request();
        if (!due || *due > clock->now()) continue;

        // A raw pointer keeps the job from owning Core: if it held the last reference, the pool
        // would be destroyed from its own thread.
        auto job = core->pool.spawn_blocking([raw = core.get()] { return raw->request(); });
        auto outcome = co_await job.result();
        const PortmapResult<Lease> lease =
            outcome ? *outcome : PortmapResult<Lease>(std::unexpected(PortmapError::Closed));
        if (!lease && lease.error() == PortmapError::Closed) co_return;
        const auto now = clock->now();
        if (lease) {
            schedule.mapped(now, lease->lifetime);
            status = PortmapStatus{.state = PortmapState::Mapped,
                                   .protocol = lease->protocol,
                                   .external = lease->external,
                                   .lease_end = schedule.lease_end()};
        } else {
            // A failed renewal leaves state and address alone until the lease expires or the
            // schedule gives up: with a lease of 3600 s, a failure at 1800 s still reads Mapped,
            // now with last_failure set.
            schedule.failed(now);
            status.last_failure = lease.error();
            if (schedule.gave_up()) {
                status.state = PortmapState::Unavailable;
                status.protocol = Protocol::None;
                status.external.reset();
                status.lease_end.reset();
            }
        }
        core->publish(status);
    }
}

}  // namespace

PortmapResult<std::unique_ptr<PortMapper>> PortMapper::start(rt::RuntimeHandle runtime, PortMapperOptions options,
                                                               std::unique_ptr<Router> router) {
    if (options.local_port == 0) return std::unexpected(PortmapError::InvalidPort);
    // Checked before Core exists, so a refused start leaves no pool and no task behind.
    if (!runtime || !runtime.accepts_work() || !router) return std::unexpected(PortmapError::Closed);
    auto core = std::make_shared<Core>(options, std::move(router));
    auto task = runtime.spawn<void>(run_mapper(core));
    return std::unique_ptr<PortMapper>(new PortMapper(std::move(core), std::move(task)));
}

PortMapper::PortMapper(std::shared_ptr<Core> core, rt::JoinHandle<void> task)
    : core_(std::move(core)), task_(std::move(task)) {}

namespace {

// The one mapper thread takes jobs in order: the removal runs after any request in flight, and a request
// queued after it sees `closing` and sends nothing.
auto removal_of(PortMapper::Core* core) {
    return [core] {
        try {
            (void)core->router->unmap();
        } catch (...) {
            // Nothing more can be done for the router; the mapper must still finish closing.
        }
    };
}

}  // namespace

asio::awaitable<void> PortMapper::close() {
    // Set before the removal is queued, so a request that runs after the removal is bound to see
    // it.
    if (core_->closing.exchange(true)) co_return;
    // A request already on the pool thread is not stopped by this; the removal waits behind it.
    task_.abort();
    auto removal = core_->pool.spawn_blocking(removal_of(core_.get()));
    (void)co_await removal.result();
    // If the awaiting task is aborted before this line, the destructor publishes Closed instead.
    core_->publish_closed();
}

PortMapper::~PortMapper() {
    if (!core_->closing.exchange(true)) {
        task_.abort();
        // A destructor cannot co_await, so a promise reports the end of the removal.
        auto removed = std::make_shared<std::promise<void>>();
        auto done = removed->get_future();
        (void)core_->pool.spawn_blocking([remove = removal_of(core_.get()), removed] {
            // An exception escaping here would skip set_value, and as `removed` also keeps the
            // promise alive in this scope, the wait below would not end; hence the catch in
            // removal_of.
            remove();
            removed->set_value();
        });
        done.wait();
    }
    core_->publish_closed();
}

rt::WatchReceiver<std::optional<SocketAddr>> PortMapper::address() const { return core_->address_rx; }

rt::WatchReceiver<PortmapStatus> PortMapper::status() const { return core_->status_rx; }

}  // namespace qm::p2p::portmap
