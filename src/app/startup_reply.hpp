#pragma once
// The page's start-up state, the answer of "app_startup": one compact JSON object with the keys "name",
// "gameAudioSupported", "audioMode", "gameVolume", "notices", "engine", in that order. Neither notice list is
// emptied by reading it.

#include <string>

#include "app/setup.hpp"

namespace qm::app {

std::string build_startup_reply(AppState& state);

}  // namespace qm::app
