#pragma once
// An animated window for the pipeline tests, drawn at about 60 frames a second on a thread of its own until
// stopped: a moving bar over a changing background, or (Noise) fresh random pixels each frame, which no
// encoder can predict, so that the size of every encoded frame follows the bitrate it is given.
//
// Counted: the bar, with the frame's number drawn over it as 16 large blocks in a grey strip along the
// bottom (its Gray code, the highest bit first, white for 1, black for 0; `counter_block` gives their
// places), and each
// number logged with the instant it was drawn (after the server had it). `hold` freezes the picture on its
// current frame, which is drawn again and again (damage keeps coming, so captures keep taking it) without
// being logged again.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/capture_support/painter.hpp"

namespace qm::media::testing {

struct CounterBlock {
    std::int16_t x, y;
    std::uint16_t side;
};
inline constexpr int kCounterBits = 16;
// Block `bit` (0 the highest) of a counted window `width` x `height` (at least 1280 x 240).
inline CounterBlock counter_block(int bit, int width, int height) {
    const int pitch = width / (kCounterBits + 2), side = pitch * 3 / 4;
    return {static_cast<std::int16_t>(pitch + bit * pitch), static_cast<std::int16_t>(height - side - pitch / 2),
            static_cast<std::uint16_t>(side)};
}

// The blocks show the number's Gray code: consecutive numbers differ in one block, so a picture that has only
// half caught up with the next number still reads as one of the two.
inline std::uint32_t counter_code(std::uint32_t number) { return (number ^ (number >> 1)) & 0xFFFF; }
inline std::uint32_t counter_number(std::uint32_t code) {
    for (std::uint32_t shift = code >> 1; shift != 0; shift >>= 1) code ^= shift;
    return code;
}

// A frame number a counted window showed, and when it was drawn.
struct DrawnFrame {
    std::uint32_t number;
    std::chrono::steady_clock::time_point at;
};

class Animation {
  public:
    enum class Picture : std::uint8_t { Bar, Noise, Counted };

    Animation(const std::string& display, std::uint16_t width, std::uint16_t height, Picture picture = Picture::Bar)
        : painter_(display), window_(painter_.window(width, height)), width_(width), height_(height), picture_(picture) {}
    ~Animation() {
        stop();
        if (back_ != 0) {
            xcb_free_pixmap(painter_.connection(), back_);
            xcb_free_gc(painter_.connection(), copy_gc_);
        }
    }
    bool ok() const { return painter_.ok(); }
    std::uint32_t window() const { return window_; }
    void start() {
        thread_ = std::jthread([this](std::stop_token stop) {
            auto next = std::chrono::steady_clock::now();
            std::vector<std::uint32_t> pixels;
            std::uint64_t state = 0x9E3779B97F4A7C15u;
            for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
                if (picture_ == Picture::Noise) {
                    pixels.resize(std::size_t{width_} * height_);
                    for (auto& p : pixels) {  // xorshift64
                        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                        p = static_cast<std::uint32_t>(state) & 0xFFFFFF;
                    }
                    painter_.put_pixels(window_, width_, height_, pixels.data());
                } else {
                    const bool counted = picture_ == Picture::Counted;
                    if (counted && held_.load() && i > 0) --i;  // the same frame again
                    // A counted window's strip is drawn by the counter alone: a capture that grabs between
                    // two fills finds a grey block there, never a mix of two numbers.
                    const auto above = counted ? counter_strip_top() : height_;
                    const xcb_drawable_t target = counted ? back_buffer() : window_;
                    painter_.fill(target, 0x102030 + (i % 64) * 0x030201, 0, 0, width_, above);
                    painter_.fill(target, 0xFFFFFF, static_cast<std::int16_t>((i * 7) % width_), 0, 24, above);
                    if (counted) draw_counter(i);
                }
                next += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(next);
            }
        });
    }
    // Counted: whether the picture stays on its current frame.
    void hold(bool held) { held_.store(held); }
    // Counted: every number drawn so far, in order, each with the instant it was first drawn.
    std::vector<DrawnFrame> drawn() const {
        std::lock_guard lock(drawn_mutex_);
        return drawn_;
    }
    void stop() {
        if (thread_.joinable()) {
            thread_.request_stop();
            thread_.join();
        }
    }
    void destroy() {
        stop();
        painter_.destroy(window_);
    }
    void resize(std::uint16_t width, std::uint16_t height) {
        stop();
        if (back_ != 0) {  // a counted window's pixmap is made again at the new size
            xcb_free_pixmap(painter_.connection(), back_);
            xcb_free_gc(painter_.connection(), copy_gc_);
            back_ = 0;
        }
        width_ = width, height_ = height;
        painter_.resize(window_, width, height);
        start();
    }

  private:
    std::uint16_t counter_strip_top() const {
        const CounterBlock first = counter_block(0, width_, height_);
        return static_cast<std::uint16_t>(first.y - first.side / 3);
    }
    // A counted frame is drawn into a pixmap and copied into the window in one request, so that no
    // capture finds half of it.
    xcb_drawable_t back_buffer() {
        xcb_connection_t* c = painter_.connection();
        if (back_ == 0) {
            auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window_), nullptr);
            const std::uint8_t depth = geometry ? geometry->depth : 24;
            std::free(geometry);
            back_ = xcb_generate_id(c);
            xcb_create_pixmap(c, depth, back_, window_, width_, height_);
            copy_gc_ = xcb_generate_id(c);
            const std::uint32_t no_exposures = 0;
            xcb_create_gc(c, copy_gc_, window_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
        }
        return back_;
    }
    void draw_counter(std::uint32_t number) {
        const std::uint16_t top = counter_strip_top();
        const xcb_drawable_t target = back_buffer();
        painter_.fill(target, 0x808080, 0, static_cast<std::int16_t>(top), width_,
                      static_cast<std::uint16_t>(height_ - top));
        for (int bit = 0; bit < kCounterBits; ++bit) {
            const CounterBlock block = counter_block(bit, width_, height_);
            const bool one = (counter_code(number) >> (kCounterBits - 1 - bit)) & 1;
            painter_.fill(target, one ? 0xFFFFFF : 0x000000, block.x, block.y, block.side, block.side);
        }
        xcb_copy_area(painter_.connection(), back_, window_, copy_gc_, 0, 0, 0, 0, width_, height_);
        painter_.sync();
        std::lock_guard lock(drawn_mutex_);
        if (drawn_.empty() || drawn_.back().number != number)
            drawn_.push_back({number, std::chrono::steady_clock::now()});
    }

    Painter painter_;
    std::uint32_t window_;
    std::uint16_t width_, height_;
    Picture picture_;
    std::atomic<bool> held_{false};
    xcb_pixmap_t back_{0};
    xcb_gcontext_t copy_gc_{0};
    mutable std::mutex drawn_mutex_;
    std::vector<DrawnFrame> drawn_;
    std::jthread thread_;
};

}  // namespace qm::media::testing
