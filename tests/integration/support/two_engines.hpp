#pragma once
// The two-engine fixture: A on an X server and a PulseAudio server of its own goes live on an animated
// window with the whole sound of its server (a 1 kHz sine); B, on its own X server and sound server (so that
// B's sound never reaches A's capture), adds an invite, confirms it and watches. What B shows and plays is
// read back with Debian's tools: xwd and ffmpeg compare B's stage window with A's window, the counter the
// animation draws is grabbed from B's window, parec and sox measure B's sink against A's.
//
// Guarantees: the suite's process is in its network namespace (11.0.0.1-4 on its loopback) before the first
// engine starts; every server, tool and engine started is stopped when the test ends, B before A; a failed
// test prints the watch states B went through and keeps its folder of recordings and shots.

#include <gmock/gmock.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "integration/support/engine.hpp"
#include "integration/support/stage_grabber.hpp"
#include "media/audio/support/pulse_server.hpp"
#include "media/audio/support/tools.hpp"
#include "media/capture_support/animation.hpp"
#include "media/support/x_server.hpp"

namespace qm::integration {

inline constexpr std::uint16_t kWidth = 1280, kHeight = 720;  // A's window, and B's stage window

class TwoEnginesTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // A goes live on the window with the whole PC's sound; its invite link (empty, with a failure, when A
    // never went live).
    std::string go_live();
    // B adds and confirms the invite and waits until it watches and its stage has had `units` frames.
    void watch(const std::string& link, std::size_t units = 60);
    // B's stage window.
    std::optional<xcb_window_t> stage_window();

    std::string path(const std::string& name) const { return (folder_ / name).string(); }

    // parec of a server's null sink monitor into `file`, running until stopped.
    static media::testing::ChildProcess record_monitor(const media::testing::PulseServer& server,
                                                       const std::string& file);
    // The first channel of `file` from 1 s on for 6 s: the frequency of its spectrum's peak (sox's DFT,
    // bins of 11.7 Hz), and the RMS of its loudest 50 ms (a loaded machine leaves a sink gaps now and then,
    // and B's playout conceals them, softer: a longer recording holds a whole stretch more surely).
    struct Measured {
        double frequency{-1};
        std::optional<double> level;           // the median of the sounding 50 ms windows, dBFS
        std::optional<double> loudest_window;  // sox's loudest 50 ms, dBFS
    };
    static Measured measure(const std::string& file);

    // Grabs `count` numbers from B's stage window: each one A drew, in the order A drew them, and shown after
    // A drew it.
    void expect_counters_rise(xcb_window_t stage, std::size_t count);
    // Halts the animation on a frame, waits until B's window shows it, and compares B's window with A's
    // (ffmpeg: ssim >= 0.95, psnr >= 32 dB below the caption); the animation goes on afterwards.
    void expect_halted_frame_matches(xcb_window_t stage);
    // What B's stage was given, from its first unit to its first gap, decodes without a word from ffmpeg.
    void expect_units_decode();

    // ffmpeg's figure for B's shot against A's (its window's corner of the screen scaled to the stage), both
    // cropped below the caption's rows; -1 when ffmpeg did not give it.
    double compare(const std::string& filter, const std::string& label);

    std::filesystem::path folder_;
    std::unique_ptr<media::testing::XServer> x_a_, x_b_;
    std::unique_ptr<media::testing::PulseServer> sound_a_, sound_b_;
    std::optional<media::testing::ChildProcess> tone_;
    std::optional<media::testing::Animation> animation_;
    std::unique_ptr<Engine> a_, b_;
};

}  // namespace qm::integration
