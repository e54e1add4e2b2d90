#pragma once
// Where an engine's media lives: the X display it captures and lists windows on, and the sound server it
// captures from and plays to. Two engines in one process (tests) each name their own, so neither captures
// the other's window nor hears the other's sound.
//
// Guarantees:
// - An empty name means the process default: $DISPLAY for the display, the user's default server (as the
//   PulseAudio client library finds it) for sound.
// - The helpers below only bind the names into the media environments; they open nothing themselves.

#include <string>

#include "media/audio/audio_capture.hpp"
#include "media/linux/pulse_connection.hpp"
#include "media/pipeline/video_pipeline.hpp"
#include "node/media_calls.hpp"

namespace qm::node {

struct MediaEnvironment {
    std::string x_display;     // e.g. ":7"; empty: $DISPLAY
    std::string sound_server;  // e.g. "unix:/run/.../native"; empty: the user's default server
};

// The sound server's client options (the capture and the playback connect with these).
media::PulseOptions pulse_options(const MediaEnvironment& environment);

// The pipeline environment whose capture road opens on the environment's display (every other part the
// default one).
media::VideoPipelineEnvironment video_pipeline_environment(const MediaEnvironment& environment);

// The audio capture start's production environment on the environment's sound server.
media::AudioCaptureEnvironment audio_capture_environment(const MediaEnvironment& environment);

// The source listing of the environment's display.
SourceLister source_lister(const MediaEnvironment& environment);

}  // namespace qm::node
