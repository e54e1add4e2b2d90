/*
 * Passes frames between the two threads by swapping buffer indices in one atomic byte, so no
 * FrameSlot is ever copied.
 */
#include "media/handoff.hpp"

#include "media/fence.hpp"

namespace qm::media {

void drop_slot_contents(FrameSlot& slot) noexcept {
    if (slot.kind != SlotKind::Empty) {
        close_frame(slot.frame);
        slot.texture.reset();
    }
    slot.frame.reset();
    slot.kind = SlotKind::Empty;
}

std::pair<HandoffWriter, HandoffReader> create_frame_handoff() {
    auto shared = std::make_shared<detail::HandoffShared>();
    return {HandoffWriter(shared), HandoffReader(shared)};
}

void HandoffWriter::publish(FrameEvent* event) noexcept {
    // On the first publish this stores 0 | 4 = 4 and gets back 1, so buffer 1 is filled next.
    const std::uint8_t old = shared_->back.exchange(static_cast<std::uint8_t>(index_ | detail::kFresh));
    index_ = old & 3;
    // Set after the exchange, so a pacer woken by it finds the fresh bit.
    if (event) event->set();
    auto& received = shared_->buffers[index_];
    if (received.kind != SlotKind::Empty && received.frame) drop_slot_contents(received);
}

const FrameSlot& HandoffReader::take_latest(GpuFence& fence, std::uint64_t now_us) noexcept {
    if ((shared_->back.load() & detail::kFresh) == 0) return current();
    auto& mine = shared_->buffers[index_];
    // Taken out before the exchange, because the writer may drop or refill this buffer as soon as
    // it owns it.
    FramePtr done = mine.kind != SlotKind::Empty ? std::move(mine.frame) : nullptr;
    fence.track(std::move(done), now_us);
    if ((shared_->back.load() & detail::kFresh) != 0) index_ = shared_->back.exchange(index_) & 3;
    return current();
}

}  // namespace qm::media
