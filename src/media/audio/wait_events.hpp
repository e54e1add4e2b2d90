#pragma once
// Event objects for the audio capture thread, over eventfd, and a wait on several of them.
//
// ManualResetEvent: once set it stays set for every later wait (the stop event). AutoResetEvent: a wait that
// returns it consumes it (the stream's "data ready" event, set from the sound server's thread). Both may be
// set from any thread; `set` never fails once the event exists.
//
// wait_any(events, limit) returns the lowest index among the events that are set, Timeout when none is set
// within `limit`, or Failed (with errno) when the wait itself fails.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>

namespace qm::media {

class WaitableEvent {
  public:
    WaitableEvent(const WaitableEvent&) = delete;
    WaitableEvent& operator=(const WaitableEvent&) = delete;
    virtual ~WaitableEvent();

    void set() noexcept;
    int fd() const noexcept { return fd_; }
    // Whether the event is set, without waiting (and without consuming an auto-reset event).
    bool is_set() const noexcept;

  protected:
    // Errors: the errno of eventfd.
    explicit WaitableEvent(bool manual_reset);
    friend struct WaitAccess;
    int fd_{-1};
    bool manual_reset_;
};

class ManualResetEvent final : public WaitableEvent {
  public:
    // Errors: errno of eventfd (fd() is then -1).
    static std::expected<std::unique_ptr<ManualResetEvent>, int> create();

  private:
    ManualResetEvent() : WaitableEvent(true) {}
};

class AutoResetEvent final : public WaitableEvent {
  public:
    static std::expected<std::unique_ptr<AutoResetEvent>, int> create();

  private:
    AutoResetEvent() : WaitableEvent(false) {}
};

enum class WaitOutcome { Signalled, Timeout, Failed };

struct WaitResult {
    WaitOutcome outcome;
    std::size_t index{0};  // Signalled: the lowest index set
    int error{0};          // Failed: errno
};

WaitResult wait_any(std::span<WaitableEvent* const> events, std::chrono::nanoseconds limit);

}  // namespace qm::media
