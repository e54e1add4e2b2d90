#pragma once
// The presenter's way onto the stage window: two BGRA back buffers in one shared-memory segment that the X
// server reads (MIT-SHM), put into the window by `xcb_shm_put_image` with a completion event. The completion
// is the latency signal: at most one present is in flight, and `can_present` turns true again when the server
// says it has read the buffer.
//
// Guarantees:
// - Buffers are max(w, 1) × max(h, 1); `resize` remakes them only for a size within 1 to 16384 a side that
//   differs from theirs, or for any such size while there are none.
// - A resize releases the buffers first. When the new ones cannot be made there is no target (`back_buffer`
//   gives none and `present` puts nothing) and the size stays the one of the buffers that went, until a
//   later resize succeeds; a resize to the failed size is tried again.
// - The connection is the presenter's own; its descriptor (`fd`) becomes readable when a completion arrives.
// - The segment is marked for removal as soon as the server has attached it, so nothing outlives the process.
//
// Errors (`MediaError`): Hresult "xcb_connect" (the connection's error code), "MIT-SHM" (the extension is
// missing), "shmget"/"shmat" (their errno as a status code), "xcb_shm_attach" (the X error code);
// DeviceLost when the connection broke (the server went away).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "media/error.hpp"
#include "media/playback/compositor.hpp"

namespace qm::media {

class ShmPresenter {
  public:
    static std::expected<std::unique_ptr<ShmPresenter>, MediaError> open(const std::string& display,
                                                                         std::uint32_t window,
                                                                         std::uint32_t width,
                                                                         std::uint32_t height);
    ~ShmPresenter();
    ShmPresenter(const ShmPresenter&) = delete;
    ShmPresenter& operator=(const ShmPresenter&) = delete;

    std::expected<void, MediaError> resize(std::uint32_t width, std::uint32_t height);
    // Releases the buffers (the first step of a resize, for a caller whose own step can fail after it).
    void release_buffers();
    bool has_target() const noexcept;
    // The size of the buffers, or of the last buffers while there are none.
    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;
    // The back buffer to draw into next; none while there is no target.
    std::optional<BgraTarget> back_buffer();
    // Puts the back buffer into the window and flips to the other one. Errors: DeviceLost; Hresult
    // "xcb_shm_put_image" (E_POINTER) when there is no target.
    std::expected<void, MediaError> present();
    // Reads what the server sent: true when the last present's completion came (or none is in flight). A
    // put the server answered with an error (a window destroyed under it) is over too: no completion comes.
    std::expected<bool, MediaError> can_present();
    int fd() const;
    // The refresh rate of the first active RandR output in hertz, or none when the server reports none
    // (Xvfb's modes carry no dot clock).
    std::optional<double> refresh_hz();

  private:
    ShmPresenter() = default;
    std::expected<void, MediaError> make_buffers(std::uint32_t width, std::uint32_t height);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::media
