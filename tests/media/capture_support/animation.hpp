#pragma once
// An animated window for the pipeline tests, drawn at about 60 frames a second on a thread of its own until
// stopped: a moving bar over a changing background, or (Noise) fresh random pixels each frame, which no
// encoder can predict, so that the size of every encoded frame follows the bitrate it is given.

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "media/capture_support/painter.hpp"

namespace qm::media::testing {

class Animation {
  public:
    enum class Picture : std::uint8_t { Bar, Noise };

    Animation(const std::string& display, std::uint16_t width, std::uint16_t height, Picture picture = Picture::Bar)
        : painter_(display), window_(painter_.window(width, height)), width_(width), height_(height), picture_(picture) {}
    ~Animation() { stop(); }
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
                    painter_.fill(window_, 0x102030 + (i % 64) * 0x030201, 0, 0, width_, height_);
                    painter_.fill(window_, 0xFFFFFF, static_cast<std::int16_t>((i * 7) % width_), 0, 24, height_);
                }
                next += std::chrono::microseconds(16'667);
                std::this_thread::sleep_until(next);
            }
        });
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
        width_ = width, height_ = height;
        painter_.resize(window_, width, height);
        start();
    }

  private:
    Painter painter_;
    std::uint32_t window_;
    std::uint16_t width_, height_;
    Picture picture_;
    std::jthread thread_;
};

}  // namespace qm::media::testing
