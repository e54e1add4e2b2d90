#pragma once
// Playback's own thread bodies for the player start, made for one engine's media environment: the audio
// thread plays to the environment's sound server.

#include <functional>

#include "node/media_environment.hpp"
#include "node/player.hpp"

namespace qm::node {

// The audio thread `media-audio-out` on the environment's sound server.
std::function<void(AudioOutputContext)> playback_audio_output(const MediaEnvironment& environment);

}  // namespace qm::node
