#pragma once
// One connection to the sound server: a threaded main loop (its own thread, which runs every callback with
// the loop's lock held) and a context on it.
//
// Other threads call into the library only under `Lock`. Waits for the server (connecting, an operation
// to finish, a stream to be ready) poll with the lock released, so that they can give up at a deadline or
// when the capture's stop event is set, which a plain main-loop wait cannot.
//
// Teardown order matters: the owner calls `stop_loop()` first, so that no callback runs any more, then
// releases its streams; the destructor then disconnects and frees the context and the loop.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "media/audio/wait_events.hpp"
#include "media/error.hpp"

namespace qm::media {

struct PulseOptions {
    std::string server;  // empty: the user's default server
    std::string client_name{"Quillmere"};
    // Take the device's own format path even though the server would convert the float request.
    bool force_mix_format_fallback{false};
    std::chrono::milliseconds open_limit{5'000};
};

class PulseConnection {
  public:
    using Deadline = std::chrono::steady_clock::time_point;

    // Errors: AudioDeviceUnavailable (no server, refused, deadline passed or stop set while connecting).
    static std::expected<std::unique_ptr<PulseConnection>, MediaError> connect(const PulseOptions& options,
                                                                              const WaitableEvent& stop,
                                                                              Deadline deadline);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    class Lock {
      public:
        explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
        ~Lock() { pa_threaded_mainloop_unlock(loop_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* loop_;
    };

    pa_context* context() const noexcept { return context_; }
    // Whether the context failed or was terminated (server gone, connection refused).
    bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
    // Called on the loop's thread when the context fails. Set before anything can fail.
    void on_failure(std::function<void()> callback) { on_failure_ = std::move(callback); }

    // Waits, lock held by the caller as `lock`, until `done()` is true; false at the deadline, when stop is
    // set, or when the context failed. `done` is read under the lock.
    bool wait_until(Lock& lock, const std::function<bool()>& done, const WaitableEvent& stop, Deadline deadline);
    // Waits for an operation (which it releases); false as above (the operation is cancelled then).
    bool wait_operation(Lock& lock, pa_operation* operation, const WaitableEvent& stop, Deadline deadline);

    // Stops the loop's thread; no callback runs after it returns. Idempotent; never call it under Lock.
    void stop_loop() noexcept;

  private:
    PulseConnection() = default;
    static void context_state(pa_context* context, void* self);

    pa_threaded_mainloop* loop_{nullptr};
    pa_context* context_{nullptr};
    bool loop_running_{false};
    std::atomic<bool> failed_{false};
    std::atomic<bool> ready_{false};
    std::function<void()> on_failure_;
};

}  // namespace qm::media
