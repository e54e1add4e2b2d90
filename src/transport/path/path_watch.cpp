/*
 * Publishes on a timer whether a connection's traffic goes through a relay, until that connection
 * closes.
 */
#include "transport/path/path_watch.hpp"

#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/admission/admission.hpp"
#include "transport/media_link.hpp"

namespace qm::transport {

p2p::Task<void> path_watch_task(std::shared_ptr<MediaLink> link) {
    auto executor = co_await asio::this_coro::executor;
    rt::AbortOnDrop<p2p::ConnectionError> closed(rt::spawn(executor, wait_for_close(link->connection()->close_watch())));
    rt::Interval ticks(executor, kPathWatchPeriod, rt::MissedTicks::Delay);
    for (;;) {
        // The close comes first in the fixed order, so when a tick is ready at the same moment the
        // loop ends without publishing again.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(closed), rt::branch(ticks));
        if (picked.index() == 0) break;
        link->publish_relayed(uses_relay_path(*link->connection()));
    }
    link.reset();
}

void spawn_path_watch(const asio::any_io_executor& executor, std::shared_ptr<MediaLink> link) {
    // The task owns its share of the link, so the caller may drop its own.
    rt::spawn_detached(executor, path_watch_task(std::move(link)));
}

}  // namespace qm::transport
