/*
 * Connects a PulseAudio context on a loop thread of its own and lets other threads wait for what
 * that thread does. The state callback turns context changes into two atomic flags and a failure
 * call; wait_until polls such conditions, and wait_operation builds on it for single requests.
 * Both expect the caller to hold the lock, which they give up while sleeping so that callbacks can
 * run.
 */
#include "media/linux/pulse_connection.hpp"

#include <thread>

namespace qm::media {

namespace {
constexpr auto kPollStep = std::chrono::milliseconds(2);
}

void PulseConnection::context_state(pa_context* context, void* raw) {
    auto* self = static_cast<PulseConnection*>(raw);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            self->ready_.store(true, std::memory_order_release);
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            // The flag is set before the call, so the callback and any waiter already see failed()
            // as true.
            self->failed_.store(true, std::memory_order_release);
            if (self->on_failure_) self->on_failure_();
            break;
        default:
            break;
    }
}

std::expected<std::unique_ptr<PulseConnection>, MediaError> PulseConnection::connect(const PulseOptions& options,
                                                                                    const WaitableEvent& stop,
                                                                                    Deadline deadline) {
    std::unique_ptr<PulseConnection> c(new PulseConnection());
    c->loop_ = pa_threaded_mainloop_new();
    if (c->loop_ == nullptr) return std::unexpected(MediaError::audio_device_unavailable());
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), options.client_name.c_str());
    if (c->context_ == nullptr) return std::unexpected(MediaError::audio_device_unavailable());
    // Registered before connecting so that no state change is missed. The loop's thread has not
    // started yet, so no lock is needed up to that point.
    pa_context_set_state_callback(c->context_, &PulseConnection::context_state, c.get());
    // No autospawn: a capture never starts a sound server of its own.
    if (pa_context_connect(c->context_, options.server.empty() ? nullptr : options.server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                           nullptr) < 0) {
        return std::unexpected(MediaError::audio_device_unavailable());
    }
    if (pa_threaded_mainloop_start(c->loop_) < 0) return std::unexpected(MediaError::audio_device_unavailable());
    c->loop_running_ = true;
    Lock lock(*c);
    if (!c->wait_until(lock, [&] { return c->ready_.load(std::memory_order_acquire); }, stop, deadline)) {
        return std::unexpected(MediaError::audio_device_unavailable());
    }
    return c;
}

PulseConnection::~PulseConnection() {
    stop_loop();
    if (context_ != nullptr) {
        // Disconnecting moves the context to TERMINATED, which would otherwise be reported as a
        // failure to an owner already being destroyed.
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

void PulseConnection::stop_loop() noexcept {
    if (!loop_running_) return;
    // Cleared first, so that the destructor's own call does nothing after an owner has stopped the
    // loop. A loop that never started is skipped as well.
    loop_running_ = false;
    pa_threaded_mainloop_stop(loop_);
}

bool PulseConnection::wait_until(Lock& lock, const std::function<bool()>& done, const WaitableEvent& stop,
                                 Deadline deadline) {
    (void)lock;
    for (;;) {
        // Checked before the limits, so a condition that is already met counts even past the
        // deadline. The lock is held again on both ways out.
        if (done()) return true;
        if (failed() || stop.is_set() || std::chrono::steady_clock::now() >= deadline) return false;
        pa_threaded_mainloop_unlock(loop_);
        std::this_thread::sleep_for(kPollStep);
        pa_threaded_mainloop_lock(loop_);
    }
}

bool PulseConnection::wait_operation(Lock& lock, pa_operation* operation, const WaitableEvent& stop,
                                     Deadline deadline) {
    // Lets callers pass on a request's result unchecked.
    if (operation == nullptr) return false;
    const bool finished =
        wait_until(lock, [&] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, stop, deadline);
    // Cancelling keeps the callback from writing later into data on the caller's stack. An
    // operation can also end as cancelled, so finished alone does not mean done.
    if (!finished) pa_operation_cancel(operation);
    const bool done = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    return done;
}

}  // namespace qm::media
