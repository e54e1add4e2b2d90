#pragma once
// The pacer's channel of frames to the encode thread: capacity 1, never waited on by the pacer.
//
// The pacer must know before it converts a frame whether the encode thread could take it (a busy encoder
// costs no conversion), so beside the ordinary sender it keeps a view of the queue that answers `full`.

#include <memory>
#include <mutex>

#include "media/pipeline/records.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

class RequestSender {
  public:
    RequestSender(rt::ThreadSender<EncodeRequest> sender, std::shared_ptr<rt::detail::ThreadChannelCore<EncodeRequest>> core)
        : sender_(std::move(sender)), core_(std::move(core)) {}

    // Errors: Full (the request, with its texture, comes back to be released), Closed (the encode thread is
    // gone).
    std::expected<void, rt::Rejected<EncodeRequest>> try_send(EncodeRequest request) {
        return sender_.try_send(std::move(request));
    }
    bool full() const {
        std::lock_guard lock(core_->mutex);
        return core_->receiver_alive && core_->queue.size() >= core_->capacity;
    }

  private:
    rt::ThreadSender<EncodeRequest> sender_;
    std::shared_ptr<rt::detail::ThreadChannelCore<EncodeRequest>> core_;
};

struct RequestChannel {
    RequestSender sender;
    rt::ThreadReceiver<EncodeRequest> receiver;
};

inline RequestChannel make_request_channel() {
    auto core = std::make_shared<rt::detail::ThreadChannelCore<EncodeRequest>>(1);
    return RequestChannel{RequestSender(rt::ThreadSender<EncodeRequest>(core), core),
                          rt::ThreadReceiver<EncodeRequest>(core)};
}

}  // namespace qm::media
