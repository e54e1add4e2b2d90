#pragma once
// The frame-ready event: an auto-reset event over an eventfd that the capture sets on every published
// frame (and when a held frame falls due), and that the pacer thread waits on beside its timer and stop
// event. A wait that succeeds consumes the signal; sets before a wait are not counted, only remembered.
//
// Thread-safe: any thread may set it; one thread waits.

#include <chrono>
#include <expected>
#include <memory>

#include "media/error.hpp"

namespace qm::media {

class FrameEvent {
  public:
    // Errors: Hresult "CreateEventW" with the system error folded into a 0x8007xxxx code.
    static std::expected<std::shared_ptr<FrameEvent>, MediaError> create();
    ~FrameEvent();
    FrameEvent(const FrameEvent&) = delete;
    FrameEvent& operator=(const FrameEvent&) = delete;

    // Never fails in practice; a failure is ignored.
    void set() noexcept;
    // Consumes the signal if set; does not wait.
    bool try_consume() noexcept;
    // Waits until set (and consumes it) or until `limit` passes.
    bool wait_for(std::chrono::microseconds limit) noexcept;
    // The descriptor to poll for readability beside other waits; read it only through try_consume.
    int fd() const noexcept { return fd_; }

  private:
    explicit FrameEvent(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace qm::media
