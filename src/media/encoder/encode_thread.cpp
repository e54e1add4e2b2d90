#include "media/encoder/encode_thread.hpp"

#include <mutex>
#include <utility>

namespace qm::media {

struct EncodeThread::Outcome {
    std::mutex mutex;
    std::expected<void, MediaError> result{std::unexpected(MediaError::thread_panicked(kEncodeThreadName))};
};

EncodeThread::~EncodeThread() {
    // An unjoined thread is left to finish on its own: it holds everything it uses.
    if (thread_.joinable()) thread_.detach();
}

std::expected<EncodeThread, MediaError> EncodeThread::spawn(EncodeThreadArgs args) {
    EncodeThread handle;
    handle.outcome_ = std::make_shared<Outcome>();
    auto done = rt::done_signal();
    handle.done_ = std::make_unique<rt::DoneWaiter>(std::move(done.waiter));
    auto body = [outcome = handle.outcome_, args = std::move(args),
                 notifier = std::move(done.notifier)]() mutable {
        std::expected<void, MediaError> result = std::unexpected(MediaError::thread_panicked(kEncodeThreadName));
        try {
            result = encode_thread_main(std::move(args));
        } catch (...) {
        }
        {
            std::lock_guard lock(outcome->mutex);
            outcome->result = result;
        }
        // The arguments (channels, sink, stats) go before the done signal, which is released last.
        args = EncodeThreadArgs{};
        notifier.signal();
    };
    auto thread = sys::NamedThread::start(kEncodeThreadName, std::move(body));
    if (!thread) return std::unexpected(MediaError::hresult("CreateThread", hresult::kFail));
    handle.thread_ = std::move(*thread);
    return handle;
}

std::expected<void, MediaError> EncodeThread::join_for(rt::Duration limit) {
    if (!thread_.joinable() || !done_) return std::unexpected(MediaError::closed());
    if (!done_->wait_for(limit)) {
        thread_.detach();
        return std::unexpected(MediaError::thread_timeout(kEncodeThreadName));
    }
    if (!thread_.join()) return std::unexpected(MediaError::thread_panicked(kEncodeThreadName));
    std::lock_guard lock(outcome_->mutex);
    return outcome_->result;
}

}  // namespace qm::media
