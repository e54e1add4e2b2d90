/*
 * Runs the source listing and the output stop as jobs for a blocking worker thread.
 */
#include "node/media_calls.hpp"

namespace qm::node {

SourceListResult list_sources_call(MediaHostHandle host, const SourceLister& lister) {
    return run_media_call(std::move(host), [&]() -> SourceListResult {
        return lister ? lister() : media::list_capture_sources();
    });
}

std::shared_ptr<MediaHolder> stop_media_output_call(ForwarderList forwarders, std::shared_ptr<MediaHolder> holder) {
    holder->with_slot([&](MediaHolder::Slot& slot) {
        // The slot's mutex is already held here, so holder->stop() or mark_poisoned() would lock
        // it a second time; hence the direct call and flag.
        auto stopped = run_catching_panics([&] { return holder->stop_operation()(slot); });
        if (!stopped && stopped.error() == media::MediaError::thread_panicked(kMediaCallThread)) slot.poisoned = true;
    });
    drop_forwarder_list(forwarders);
    return holder;
}

}  // namespace qm::node
