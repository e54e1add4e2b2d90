/*
 * Creates the stop event first, so a failure returns its errno and no StopSignal is made.
 */
#include "media/pipeline/records.hpp"

namespace qm::media {

std::expected<std::shared_ptr<StopSignal>, int> StopSignal::create() {
    auto event = ManualResetEvent::create();
    if (!event) return std::unexpected(event.error());
    return std::make_shared<StopSignal>(std::move(*event));
}

}  // namespace qm::media
