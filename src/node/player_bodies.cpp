/*
 * Binds one engine's X display and sound server into the thread bodies that the player start runs.
 * The lambdas hold their own copy of the setting they need, not a reference to the environment, so
 * they can run after the caller's environment object is gone.
 */
#include "node/player_bodies.hpp"

#include "media/linux/pulse_output.hpp"
#include "media/linux/stage_presenter.hpp"
#include "media/linux/xcb_stage_window.hpp"
#include "media/playback/audio_out.hpp"

namespace qm::node {

PlayerBodies playback_bodies(const MediaEnvironment& environment) {
    return PlayerBodies{playback_window(environment),
                        [display = environment.x_display](PresenterContext context) {
                            media::stage_presenter_main(std::move(context), display);
                        },
                        playback_audio_output(environment)};
}

std::function<void(WindowThreadContext)> playback_window(const MediaEnvironment& environment) {
    return [display = environment.x_display](WindowThreadContext context) {
        media::stage_window_main(std::move(context), display);
    };
}

std::function<void(AudioOutputContext)> playback_audio_output(const MediaEnvironment& environment) {
    return [server = environment.sound_server](AudioOutputContext context) {
        // Reads both events from the context, so it must come before the next statement moves the
        // context away.
        auto backend = media::make_pulse_output(server, context.stop, context.device_changed);
        media::audio_output_main(std::move(context), std::move(backend));
    };
}

}  // namespace qm::node
