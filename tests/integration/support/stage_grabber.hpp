#pragma once
// Reading what a viewer's stage window shows: the window found on its X display, and a grabber that reads
// the frame counter a counted animation draws (media/capture_support/animation.hpp) from the window as fast
// as the X server hands out its pixels, each reading with the instant the shot was taken.
//
// Guarantees: a shot whose blocks are not all clearly white or black (a picture caught mid-draw, a caption,
// a blank tile) gives no number; the grabber keeps a number only when it differs from the one before, with
// the instant of the first shot that showed it; it stops and joins its thread when it goes.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media/capture_support/animation.hpp"

namespace qm::integration {

// The viewable top-level window of `display` of `width` x `height`, once there is one (at most `limit`).
std::optional<xcb_window_t> wait_for_window(const std::string& display, std::uint16_t width, std::uint16_t height,
                                            std::chrono::milliseconds limit);

// The counter of a BGRA picture of a counted window's size whose rows `first_row`... are given (`rows` of
// `width` pixels each); nothing when a block is not wholly white or wholly black or the grey between them
// is missing.
std::optional<std::uint32_t> read_counter(std::span<const std::uint8_t> bgra, int width, int height, int first_row,
                                          int rows);

class CounterGrabber {
  public:
    // Starts grabbing `window` (`width` x `height`) on `display`.
    CounterGrabber(std::string display, xcb_window_t window, int width, int height);
    ~CounterGrabber();
    CounterGrabber(const CounterGrabber&) = delete;
    CounterGrabber& operator=(const CounterGrabber&) = delete;

    std::vector<media::testing::DrawnFrame> seen() const;
    std::uint64_t shots() const { return shots_.load(); }

  private:
    void run(std::stop_token stop);

    std::string display_;
    xcb_window_t window_;
    int width_, height_;
    std::atomic<std::uint64_t> shots_{0};
    mutable std::mutex mutex_;
    std::vector<media::testing::DrawnFrame> seen_;
    std::jthread thread_;
};

}  // namespace qm::integration
