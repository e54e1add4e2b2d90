// B's sound server killed while B watches A: B's output gives up on the device and B tells the page the
// sound device is gone, once; the picture goes on, in the order A drew it, and the watch does not end.
#include <algorithm>
#include <thread>

#include "integration/support/two_engines.hpp"

namespace qm::integration {
namespace {

using namespace std::chrono_literals;

using SoundLoss = TwoEnginesTest;

bool is_audio_device_error(const node::NodeEvent& event) {
    const auto* error = std::get_if<node::ErrorEvent>(&event);
    return error && error->kind == node::NodeErrorKind::AudioDevice;
}

TEST_F(SoundLoss, BKeepsThePictureAndReportsTheSoundDeviceWhenItsSoundServerIsKilled) {
    const std::string link = go_live();
    ASSERT_FALSE(link.empty());
    ASSERT_NO_FATAL_FAILURE(watch(link, 30));
    const auto stage = stage_window();
    ASSERT_TRUE(stage.has_value()) << "no stage window on B's display";
    std::this_thread::sleep_for(1s);  // the tile's sound has started
    ASSERT_FALSE(std::any_of(b_->events().begin(), b_->events().end(), is_audio_device_error));

    const std::size_t events_before = b_->events().size();
    sound_b_->kill();
    // The output tries the device again a few times, half a second apart, before it gives up.
    ASSERT_TRUE(b_->wait_event(is_audio_device_error, 60s)) << "B never reported its sound device";

    const std::size_t units_then = b_->submitted_count();
    ASSERT_NO_FATAL_FAILURE(expect_counters_rise(*stage, 60));
    EXPECT_GT(b_->submitted_count(), units_then) << "B's stage got no frames after the sound went";

    (void)b_->wait_event([](const node::NodeEvent&) { return false; }, 500ms);
    const auto& events = b_->events();
    EXPECT_EQ(std::count_if(events.begin() + static_cast<std::ptrdiff_t>(events_before), events.end(),
                            is_audio_device_error),
              1);
    for (auto e = events.begin() + static_cast<std::ptrdiff_t>(events_before); e != events.end(); ++e) {
        if (const auto* status = std::get_if<node::WatchStatusEvent>(&*e)) {
            EXPECT_NE(status->state.value(), node::WatchState::Ended)
                << (status->message ? status->message->word() : std::string_view("no message"));
        }
    }
}

}  // namespace
}  // namespace qm::integration
