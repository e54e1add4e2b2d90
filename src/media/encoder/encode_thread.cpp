/*
 * Runs encode_thread_main on its own named thread and lets the owner collect the result within a
 * time limit. The handle and the thread body share an Outcome: the body stores its result there,
 * drops its arguments and signals, while join_for waits for that signal, joins and reads the
 * result. Starting an encoder builds on this: the launch is repacked into thread arguments, the
 * thread is spawned, and its first answer on the ready channel decides between a StartedEncoder
 * and an error. The launcher wraps that start in a callable that owns the frame sender until its
 * first use.
 */
#include "media/encoder/encode_thread.hpp"

#include <chrono>
#include <mutex>
#include <utility>

namespace qm::media {

namespace {
constexpr auto kFailedStartJoinLimit = std::chrono::seconds(5);
}

// Held by reference count from both the handle and the thread body, so a detached thread can still
// store its result after the handle is gone.
struct EncodeThread::Outcome {
    std::mutex mutex;
    // Begins as a panic error, so a result that was never stored reads as a failure and not as
    // success.
    std::expected<void, MediaError> result{std::unexpected(MediaError::thread_panicked(kEncodeThreadName))};
};

EncodeThread::~EncodeThread() {
    // An unjoined thread is left to finish on its own: it holds everything it uses.
    if (thread_.joinable()) thread_.detach();
}

std::expected<std::unique_ptr<EncodeThread>, MediaError> EncodeThread::spawn(EncodeThreadArgs args) {
    std::unique_ptr<EncodeThread> handle(new EncodeThread());
    handle->outcome_ = std::make_shared<Outcome>();
    auto done = rt::done_signal();
    handle->done_ = std::make_unique<rt::DoneWaiter>(std::move(done.waiter));
    auto body = [outcome = handle->outcome_, args = std::move(args),
                 notifier = std::move(done.notifier)]() mutable {
        // Preset to the panic error because the catch below swallows the exception: a throw skips
        // the assignment and this value is what gets stored.
        std::expected<void, MediaError> result = std::unexpected(MediaError::thread_panicked(kEncodeThreadName));
        try {
            result = encode_thread_main(std::move(args));
        } catch (...) {
        }
        {
            // The lock is confined to this block, so it is released before the signal wakes a
            // waiter that takes the same mutex.
            std::lock_guard lock(outcome->mutex);
            outcome->result = result;
        }
        // Whatever the arguments still hold goes before the end signal, which is given last.
        args = EncodeThreadArgs{};
        notifier.signal();
    };
    auto thread = sys::NamedThread::start(kEncodeThreadName, std::move(body));
    // The cause given by the failed start is not passed on; the caller sees the generic failure
    // code.
    if (!thread) return std::unexpected(MediaError::hresult("CreateThread", hresult::kFail));
    handle->thread_ = std::move(*thread);
    return handle;
}

bool EncodeThread::finished() const { return done_ && done_->is_done(); }

std::expected<void, MediaError> EncodeThread::join_for(rt::Duration limit) {
    if (!thread_.joinable() || !done_) return std::unexpected(MediaError::closed());
    // Waiting on the signal is what puts a limit on the join, since joining directly would block
    // for as long as the encoder runs. Past the limit the thread is detached and works on with its
    // own share of the outcome.
    if (!done_->wait_for(limit)) {
        thread_.detach();
        return std::unexpected(MediaError::thread_timeout(kEncodeThreadName));
    }
    // The signal has been given by now, so the join only waits out what the thread does after its
    // last statement.
    if (!thread_.join()) return std::unexpected(MediaError::thread_panicked(kEncodeThreadName));
    std::lock_guard lock(outcome_->mutex);
    return outcome_->result;
}

std::expected<StartedEncoder, MediaError> launch_encode_thread(EncoderLaunch launch,
                                                               rt::ThreadSender<EncodedVideoFrame> frames,
                                                               rt::Duration ready_limit,
                                                               std::shared_ptr<EncoderRegistry> registry,
                                                               std::shared_ptr<rt::Clock> clock) {
    // One slot is enough because the thread answers once.
    auto ready = rt::thread_channel<EncoderReady>(1);
    EncodeThreadArgs args;
    args.frames = std::move(frames);
    args.events = std::move(launch.events);
    args.epoch = launch.epoch;
    args.device = std::move(launch.device);
    args.stats = std::move(launch.stats);
    args.width = launch.width;
    args.height = launch.height;
    args.start_bitrate = launch.start_bitrate;
    args.fps = launch.fps;
    args.codec = launch.codec;
    args.ready = std::move(ready.sender);
    args.requests = std::move(launch.requests);
    args.registry = std::move(registry);
    args.clock = std::move(clock);
    auto thread = EncodeThread::spawn(std::move(args));
    if (!thread) return std::unexpected(thread.error());

    auto answer = ready.receiver.recv_for(ready_limit);
    // Two layers are unwrapped here: the outer one says whether an answer arrived at all, the
    // inner one whether the encoder opened.
    if (answer && answer->has_value()) return StartedEncoder{std::move(**answer), std::move(*thread)};
    if (answer) {
        (void)(*thread)->join_for(kFailedStartJoinLimit);
        // The error from the answer is reported, and the join result is dropped, because the
        // answer names why the start failed.
        return std::unexpected(answer->error());
    }
    if (answer.error() == rt::RtError::Closed) {
        // The thread ended without answering.
        auto result = (*thread)->join_for(kFailedStartJoinLimit);
        // Even a thread that ended without an error counts as a failed start here, since no
        // control block was received to hand out.
        if (!result) return std::unexpected(result.error());
        return std::unexpected(MediaError::thread_panicked(kEncodeThreadName));
    }
    (void)(*thread)->join_for(rt::Duration::zero());  // leaves it detached
    return std::unexpected(MediaError::thread_timeout(kEncodeThreadName));
}

EncoderLauncher encode_thread_launcher(rt::ThreadSender<EncodedVideoFrame> frames,
                                       std::shared_ptr<EncoderRegistry> registry,
                                       std::shared_ptr<rt::Clock> clock) {
    // Copies of the launcher share this one optional, so a launch through one copy uses up the
    // sender for the others too.
    auto held = std::make_shared<std::optional<rt::ThreadSender<EncodedVideoFrame>>>(std::move(frames));
    return [held, registry = std::move(registry), clock = std::move(clock)](
               EncoderLaunch launch, rt::Duration ready_limit) -> std::expected<StartedEncoder, MediaError> {
        if (!*held) return std::unexpected(MediaError::closed());
        auto frames = std::move(**held);
        // Moving the sender out leaves the optional engaged, so it has to be reset for the check
        // above to refuse a second launch. The sender is spent even when the launch below fails.
        held->reset();
        return launch_encode_thread(std::move(launch), std::move(frames), ready_limit, registry, clock);
    };
}

}  // namespace qm::media
