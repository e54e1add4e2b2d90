/*
 * Shows BGRA frames in an X window through one shared-memory segment split into two equal halves,
 * so one can be drawn while the server still reads the other. A caller draws into back_buffer,
 * calls present, then waits for can_present to turn true before presenting again; present leaves
 * that wait to its caller. Both open and resize build the segment in make_buffers, and a nonzero
 * segment id is what marks a target as usable.
 */
#include "media/linux/shm_present.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "media/playback/present_geometry.hpp"

namespace qm::media {

struct ShmPresenter::Impl {
    xcb_connection_t* c{nullptr};
    xcb_window_t window{0};
    xcb_gcontext_t gc{0};
    std::uint8_t depth{24};
    std::uint8_t completion_event{0};
    // Holds an id only between shmget and the removal mark in make_buffers; -1 means there is
    // nothing left to remove.
    int shm_id{-1};
    std::uint8_t* memory{nullptr};
    xcb_shm_seg_t segment{0};
    std::uint32_t width{1}, height{1};
    int back{0};
    bool in_flight{false};
    std::uint32_t put_sequence{0};  // the in-flight put's request number
};

std::expected<std::unique_ptr<ShmPresenter>, MediaError> ShmPresenter::open(const std::string& display,
                                                                            std::uint32_t window,
                                                                            std::uint32_t width,
                                                                            std::uint32_t height) {
    std::unique_ptr<ShmPresenter> presenter(new ShmPresenter());
    presenter->impl_ = std::make_unique<Impl>();
    Impl& p = *presenter->impl_;
    p.c = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
    // xcb_connect returns an object even on failure, so the error is asked for separately; the
    // destructor still disconnects that object.
    if (const int error = xcb_connection_has_error(p.c); error != 0) {
        return std::unexpected(MediaError::hresult("xcb_connect", static_cast<std::uint32_t>(error)));
    }
    const xcb_query_extension_reply_t* shm = xcb_get_extension_data(p.c, &xcb_shm_id);
    if (!shm || !shm->present) return std::unexpected(MediaError::hresult("MIT-SHM", 0));
    // The server assigns extension event numbers at run time, so the completion's number is an
    // offset from the base it reports.
    p.completion_event = static_cast<std::uint8_t>(shm->first_event + XCB_SHM_COMPLETION);
    p.window = window;
    // A put must carry the window's own depth, so it is read here. No reply, as for a window that
    // does not exist, ends the open.
    auto* geometry = xcb_get_geometry_reply(p.c, xcb_get_geometry(p.c, window), nullptr);
    if (!geometry) return std::unexpected(MediaError::device_lost());
    p.depth = geometry->depth;
    std::free(geometry);
    p.gc = xcb_generate_id(p.c);
    xcb_create_gc(p.c, p.gc, window, 0, nullptr);
    if (auto made = presenter->make_buffers(width, height); !made) return std::unexpected(made.error());
    return presenter;
}

ShmPresenter::~ShmPresenter() {
    if (!impl_) return;
    // Buffers go first because detaching the segment needs the connection that is closed below.
    release_buffers();
    if (impl_->c) {
        if (impl_->gc) xcb_free_gc(impl_->c, impl_->gc);
        xcb_disconnect(impl_->c);
    }
}

void ShmPresenter::release_buffers() {
    Impl& p = *impl_;
    if (p.segment) {
        xcb_shm_detach(p.c, p.segment);
        xcb_flush(p.c);
        p.segment = 0;
    }
    if (p.memory) shmdt(p.memory);
    p.memory = nullptr;
    // Reached with a valid id only when make_buffers stopped before marking the segment; otherwise
    // the mark is already set.
    if (p.shm_id >= 0) shmctl(p.shm_id, IPC_RMID, nullptr);
    p.shm_id = -1;
    p.in_flight = false;
}

// The size is stored only once the buffers exist: after a failure it stays the one of the buffers that went.
std::expected<void, MediaError> ShmPresenter::make_buffers(std::uint32_t width, std::uint32_t height) {
    Impl& p = *impl_;
    release_buffers();
    const BufferSize size = back_buffer_size(width, height);
    // Four bytes a pixel, two buffers: 1920 × 1080 gives 8294400 bytes each and 16588800 in all.
    // The size_t operand keeps the product out of 32-bit arithmetic.
    const std::size_t bytes = std::size_t{size.width} * size.height * 4 * 2;
    p.shm_id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (p.shm_id < 0) return std::unexpected(MediaError::hresult("shmget", hresult::from_os_error(errno)));
    void* memory = shmat(p.shm_id, nullptr, 0);
    if (memory == reinterpret_cast<void*>(-1)) {
        // Saved first, since shmctl may overwrite errno.
        const int error = errno;
        shmctl(p.shm_id, IPC_RMID, nullptr);
        p.shm_id = -1;
        return std::unexpected(MediaError::hresult("shmat", hresult::from_os_error(error)));
    }
    p.memory = static_cast<std::uint8_t*>(memory);
    p.segment = xcb_generate_id(p.c);
    // The checked form waits for the server's verdict, so a refused attach is known before
    // anything is drawn or the segment is marked.
    if (auto* error = xcb_request_check(
            p.c, xcb_shm_attach_checked(p.c, p.segment, static_cast<std::uint32_t>(p.shm_id), 0))) {
        const std::uint32_t code = error->error_code;
        std::free(error);
        // The server never attached this id, so it is cleared to keep release_buffers from sending
        // a detach for it.
        p.segment = 0;
        release_buffers();
        return std::unexpected(MediaError::hresult("xcb_shm_attach", code));
    }
    // The server holds it now: removal waits for the last detach.
    shmctl(p.shm_id, IPC_RMID, nullptr);
    p.shm_id = -1;
    p.width = size.width;
    p.height = size.height;
    p.back = 0;
    return {};
}

std::expected<void, MediaError> ShmPresenter::resize(std::uint32_t width, std::uint32_t height) {
    if (width == 0 || height == 0 || width > kMaxStageDimension || height > kMaxStageDimension) return {};
    // The size alone is not enough: after a failed remake it still names the old buffers, and
    // has_target lets the same size be tried again.
    if (has_target() && width == impl_->width && height == impl_->height) return {};
    return make_buffers(width, height);
}

bool ShmPresenter::has_target() const noexcept {
    return impl_->segment != 0;
}
std::uint32_t ShmPresenter::width() const noexcept {
    return impl_->width;
}
std::uint32_t ShmPresenter::height() const noexcept {
    return impl_->height;
}

std::optional<BgraTarget> ShmPresenter::back_buffer() {
    Impl& p = *impl_;
    if (!has_target()) return std::nullopt;
    const std::size_t one = std::size_t{p.width} * p.height * 4;
    // Rows are packed at width × 4 bytes; back, 0 or 1, picks the half, so the second buffer
    // starts right after the first.
    return BgraTarget{p.memory + one * static_cast<std::size_t>(p.back), p.width * 4, p.width, p.height};
}

std::expected<void, MediaError> ShmPresenter::present() {
    Impl& p = *impl_;
    if (xcb_connection_has_error(p.c) != 0) return std::unexpected(MediaError::device_lost());
    if (!has_target()) return std::unexpected(MediaError::hresult("xcb_shm_put_image", hresult::kPointer));
    // Must match the address back_buffer computes. At 16384 × 16384 one buffer is 2^30 bytes, so
    // the offset fits in 32 bits.
    const std::uint32_t offset = p.width * p.height * 4 * static_cast<std::uint32_t>(p.back);
    const xcb_void_cookie_t put = xcb_shm_put_image(p.c, p.window, p.gc, static_cast<std::uint16_t>(p.width),
                      static_cast<std::uint16_t>(p.height), 0, 0, static_cast<std::uint16_t>(p.width),
                      static_cast<std::uint16_t>(p.height), 0, 0, p.depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 1,
                      p.segment, offset);
    if (xcb_flush(p.c) <= 0) return std::unexpected(MediaError::device_lost());
    // State changes only after a successful flush, so a failed one leaves the same back buffer
    // current and no completion awaited.
    p.in_flight = true;
    p.put_sequence = put.sequence;
    p.back ^= 1;
    return {};
}

std::expected<bool, MediaError> ShmPresenter::can_present() {
    Impl& p = *impl_;
    // Drains everything queued without blocking; events of other kinds are freed and dropped.
    while (xcb_generic_event_t* event = xcb_poll_for_event(p.c)) {
        // The mask strips the top bit, which X sets on events sent by another client.
        if ((event->response_type & 0x7F) == p.completion_event) p.in_flight = false;
        // A put the server refused (the window gone, say) gets an error and never a completion.
        if (event->response_type == 0 && event->full_sequence == p.put_sequence) p.in_flight = false;
        std::free(event);
    }
    if (xcb_connection_has_error(p.c) != 0) return std::unexpected(MediaError::device_lost());
    return !p.in_flight;
}

std::optional<double> ShmPresenter::refresh_hz() {
    Impl& p = *impl_;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(p.c)).data;
    if (!screen) return std::nullopt;
    auto* resources = xcb_randr_get_screen_resources_current_reply(
        p.c, xcb_randr_get_screen_resources_current(p.c, screen->root), nullptr);
    if (!resources) return std::nullopt;
    std::optional<double> hertz;
    const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
    const int crtc_count = xcb_randr_get_screen_resources_current_crtcs_length(resources);
    const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(resources);
    const int mode_count = xcb_randr_get_screen_resources_current_modes_length(resources);
    // Stops at the first controller that yields a rate; those without a mode or without a usable
    // clock are passed over.
    for (int i = 0; i < crtc_count && !hertz; ++i) {
        auto* crtc = xcb_randr_get_crtc_info_reply(
            p.c, xcb_randr_get_crtc_info(p.c, crtcs[i], resources->config_timestamp), nullptr);
        if (!crtc) continue;
        for (int m = 0; m < mode_count && crtc->mode != XCB_NONE; ++m) {
            if (modes[m].id != crtc->mode) continue;
            // Pixel clock over total pixels, blanking included: 148500000 / (2200 × 1125) is 60
            // Hz.
            const double dots = double(modes[m].htotal) * double(modes[m].vtotal);
            if (modes[m].dot_clock != 0 && dots > 0) hertz = double(modes[m].dot_clock) / dots;
        }
        std::free(crtc);
    }
    std::free(resources);
    return hertz;
}

// Waiting for a reply, as refresh_hz does, can move events into xcb's own queue, so call
// can_present before sleeping on this descriptor.
int ShmPresenter::fd() const {
    return xcb_get_file_descriptor(impl_->c);
}

}  // namespace qm::media
