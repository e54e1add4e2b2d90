#include "transport/datagrams/tick_task.hpp"

#include <asio/this_coro.hpp>

#include "rt/select.hpp"
#include "rt/timer.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

inline constexpr std::chrono::milliseconds kTickPeriod{10};

p2p::Task<void> datagram_tick_task(std::weak_ptr<MediaLink> link, std::shared_ptr<p2p::Connection> connection) {
    auto executor = co_await asio::this_coro::executor;
    auto owner = connection->waits_owner();
    auto datagrams = connection->datagrams();
    rt::Timer tick(executor);
    for (;;) {
        tick.arm_after(kTickPeriod);
        // The datagram wait is looked at first, so a datagram that is there is never left for the next pass.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(datagrams), rt::branch(tick));
        auto strong = link.lock();
        if (!strong) co_return;
        if (picked.index() == 0) {
            auto& received = std::get<0>(picked);
            if (!received) co_return;
            strong->event_counts().add(LinkEvent::dropped_before_auth);
        }
        if (strong->authenticated()) co_return;
    }
}

}  // namespace qm::transport
