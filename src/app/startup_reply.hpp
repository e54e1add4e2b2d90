#pragma once
// The page's start-up state, the answer of "app_startup": one compact JSON object with the keys "name",
// "gameAudioSupported", "audioMode", "gameVolume", "notices", "engine", in that order.
//
// Guarantees:
// - Neither notice list is emptied by reading it: every call gets the start-up notices and those raised
//   since, in list order, repeats included.
// - Locks are taken one after another, never two at once: the pending notices, the stores, the engine
//   slot; then `mark_page_ready` runs (the deep-link inbox's page-ready flag), when given.
// - "audioMode" is the effective audio mode of the stored mode and the stores' game-audio flag;
//   "gameAudioSupported" is the start-up flag.

#include <functional>
#include <string>

#include "app/setup.hpp"
#include "portable/settings/settings.hpp"

namespace qm::app {

// The audio mode reported to the page and sent to the engine: a stored "gameOnly" without game-audio support
// is "none"; with support, a stored "allPcAudio" is "gameOnly"; "none" stays "none".
portable::settings::AudioMode effective_audio_mode(portable::settings::AudioMode stored,
                                                   bool game_audio_supported) noexcept;

std::string build_startup_reply(AppState& state, const std::function<void()>& mark_page_ready = {});

}  // namespace qm::app
