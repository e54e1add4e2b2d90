#pragma once
// Playback's own thread bodies for the player start, made for one engine's media environment: the stage
// window opens on the environment's X display, the audio thread plays to its sound server.

#include <functional>

#include "node/media_environment.hpp"
#include "node/player.hpp"

namespace qm::node {

// All three: the window and the presenter on the environment's display, the audio on its sound server.
PlayerBodies playback_bodies(const MediaEnvironment& environment);

// The window thread `media-player-win` on the environment's display.
std::function<void(WindowThreadContext)> playback_window(const MediaEnvironment& environment);

// The audio thread `media-audio-out` on the environment's sound server.
std::function<void(AudioOutputContext)> playback_audio_output(const MediaEnvironment& environment);

}  // namespace qm::node
