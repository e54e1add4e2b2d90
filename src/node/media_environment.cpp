/*
 * Binds an engine's display and sound server names into the options, environments and callbacks
 * that media code is started with.
 */
#include "node/media_environment.hpp"

#include "media/linux/pulse_capture.hpp"
#include "media/linux/x11_sources.hpp"
#include "media/pipeline/pacer_thread.hpp"

namespace qm::node {

media::PulseOptions pulse_options(const MediaEnvironment& environment) {
    media::PulseOptions options;
    options.server = environment.sound_server;
    return options;
}

media::VideoPipelineEnvironment video_pipeline_environment(const MediaEnvironment& environment) {
    media::VideoPipelineEnvironment out;
    if (environment.x_display.empty()) return out;  // the default pacer environment opens $DISPLAY
    // A copy is changed, so that replacing the opener leaves the default environment as it was.
    auto pacer = std::make_shared<media::PacerEnvironment>(*media::default_pacer_environment());
    // The display name is captured by value, so the callback stays usable after the environment it
    // came from is gone.
    pacer->open_capture_road = [display = environment.x_display](media::CaptureTarget target) {
        return media::open_x11_capture_road(target, display);
    };
    out.pacer = std::move(pacer);
    return out;
}

media::AudioCaptureEnvironment audio_capture_environment(const MediaEnvironment& environment) {
    return media::make_pulse_audio_environment(pulse_options(environment));
}

SourceLister source_lister(const MediaEnvironment& environment) {
    return
        [display = environment.x_display] { return media::linux_backend::list_x11_capture_sources(display); };
}

}  // namespace qm::node
