#pragma once
// A tiny X client for the capture tests: windows of known sizes filled with known colours, drawn through
// its own connection (a different client from the capture, as a game's window would be).

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace qm::media::testing {

class Painter {
  public:
    explicit Painter(const std::string& display) {
        int screen_number = 0;
        c_ = xcb_connect(display.c_str(), &screen_number);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
        screen_ = it.data;
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, screen_->root, 0, nullptr);
    }
    ~Painter() { xcb_disconnect(c_); }
    Painter(const Painter&) = delete;
    Painter& operator=(const Painter&) = delete;

    bool ok() const { return c_ && !xcb_connection_has_error(c_) && screen_; }
    xcb_connection_t* connection() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    // A mapped top-level window at (x, y); `pid` sets _NET_WM_PID.
    xcb_window_t window(std::uint16_t width, std::uint16_t height, std::int16_t x = 0, std::int16_t y = 0,
                        std::optional<std::uint32_t> pid = std::nullopt) {
        const xcb_window_t id = xcb_generate_id(c_);
        const std::uint32_t values[] = {0, 1};  // black background, override-redirect: no manager moves it
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        if (pid) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &*pid);
        }
        xcb_map_window(c_, id);
        sync();
        return id;
    }

    // Fills a rectangle of the window with 0xRRGGBB.
    void fill(xcb_window_t window, std::uint32_t rgb, std::int16_t x, std::int16_t y, std::uint16_t width,
              std::uint16_t height) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t rect{x, y, width, height};
        xcb_poly_fill_rectangle(c_, window, gc_, 1, &rect);
        sync();
    }
    // Draws 32-bit BGRX pixels (`width` x `height`, rows packed) at (0, 0), in strips that stay below the
    // core protocol's request size.
    void put_pixels(xcb_window_t window, std::uint16_t width, std::uint16_t height, const std::uint32_t* pixels) {
        const std::uint16_t rows = static_cast<std::uint16_t>(std::max(1, 32'000 / std::max<int>(1, width)));
        for (std::uint16_t y = 0; y < height; y = static_cast<std::uint16_t>(y + rows)) {
            const auto strip = static_cast<std::uint16_t>(std::min<int>(rows, height - y));
            xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, width, strip, 0, static_cast<std::int16_t>(y), 0,
                          screen_->root_depth, std::uint32_t{width} * strip * 4,
                          reinterpret_cast<const std::uint8_t*>(pixels + std::size_t{y} * width));
        }
        sync();
    }
    void resize(xcb_window_t window, std::uint32_t width, std::uint32_t height) {
        const std::uint32_t values[] = {width, height};
        xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, values);
        sync();
    }
    void destroy(xcb_window_t window) {
        xcb_destroy_window(c_, window);
        sync();
    }
    // Waits until the server has handled everything sent so far.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_atom_t atom(const char* name) {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t out = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return out;
    }

  private:
    xcb_connection_t* c_{nullptr};
    xcb_screen_t* screen_{nullptr};
    xcb_gcontext_t gc_{0};
};

}  // namespace qm::media::testing
