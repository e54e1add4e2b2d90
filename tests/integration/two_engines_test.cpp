// Two whole engines in one process: A on an X server and a PulseAudio server of its own goes live on an
// animated window with the whole sound of its server (a 1 kHz sine); B, on its own X server and sound
// server (so that B's sound never reaches A's capture), adds A's invite from A's current-invite channel,
// confirms it and watches. What B shows and plays is read back with Debian's tools: xwd and ffmpeg compare
// B's stage window with A's window, the counter the animation draws is grabbed from B's window, parec and
// sox measure B's sink against A's.
#include <iostream>
#include <thread>

#include "integration/support/two_engines.hpp"

namespace qm::integration {
namespace {

using namespace std::chrono_literals;

using TwoEngines = TwoEnginesTest;

TEST_F(TwoEngines, BsStageShowsAsWindowFrameByFrameInTheOrderADrewThem) {
    const std::string link = go_live();
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link));
    const auto stage = stage_window();
    ASSERT_TRUE(stage.has_value()) << "no stage window on B's display";

    // The counters B's window shows, grabbed as fast as the server gives them, rise as A drew them.
    ASSERT_NO_FATAL_FAILURE(expect_counters_rise(*stage, 150));

    // Halted on one frame, B's window against A's, below the caption.
    ASSERT_NO_FATAL_FAILURE(expect_halted_frame_matches(*stage));

    ASSERT_NO_FATAL_FAILURE(expect_units_decode());
}

TEST_F(TwoEngines, BsSinkPlaysTheSineOfAsSoundServer) {
    const std::string link = go_live();
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link, 30));
    std::this_thread::sleep_for(1s);  // the tile's sound has started
    {
        auto at_a = record_monitor(*sound_a_, path("a.wav"));
        auto at_b = record_monitor(*sound_b_, path("b.wav"));
        std::this_thread::sleep_for(8s);
        at_a.stop();
        at_b.stop();
    }
    const Measured a = measure(path("a.wav")), b = measure(path("b.wav"));
    std::cerr << "the sine at A's sink: " << a.frequency << " Hz, " << a.level.value_or(0) << " dBFS (loudest 50 ms "
              << a.loudest_window.value_or(0) << "); at B's: " << b.frequency << " Hz, " << b.level.value_or(0)
              << " dBFS (loudest 50 ms " << b.loudest_window.value_or(0) << ")\n";
    EXPECT_NEAR(a.frequency, 1000.0, 12.0) << "A's own sink";
    // B's playout steers its delay by resampling within 4 % of 1, and on a loaded machine it does so for
    // much of the time: the viewer moves the tile's minimum delay with the picture's every 250 ms, and the
    // packets come in bursts after stalls (the node README's known limits). The sine comes out between
    // 961 and 1043 Hz.
    EXPECT_NEAR(b.frequency, 1000.0, 50.0) << "B's sink";
    ASSERT_TRUE(a.level && b.level);
    EXPECT_NEAR(*b.level, *a.level, 1.0) << "B's sink against A's";
}

}  // namespace
}  // namespace qm::integration
