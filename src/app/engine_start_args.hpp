#pragma once
// What setup gives the engine start, built from the loaded stores: the engine's configuration (this peer's
// display name, the blocked peers and the known streamers in ascending id order, its own public key, the
// platform's build figure, the relay list and the seen and trusted viewers for the streamer's session;
// every other field at its default, the viewer cap 10 among them), the relay list, the identity key, the
// start-up audio mode and the game volume.
//
// - The display name is the stored name cleaned in its 126-byte form, or "Viewer" when there is none or the
//   cleaning leaves nothing; the stores keep the stored text.
// - The relay list is the settings' list unchanged when it is not empty, else the built-in relays that pass
//   the relay URL rules, in their order. The endpoint and the streamer's session get the same list.
// - The seen viewers live in the late stores, which setup loads after the arguments are made: they are
//   added by `add_seen_viewers` once those are in, before the engine starts.

#include <cstdint>
#include <string>
#include <vector>

#include "node/handle.hpp"
#include "portable/app_stores.hpp"
#include "portable/settings/settings.hpp"

namespace qm::app {

struct EngineStartArgs {
    node::NodeConfig node_config;
    std::vector<std::string> relay_urls;
    portable::IdentityKey identity_key;  // wiped when released
    portable::settings::AudioMode audio_mode{portable::settings::AudioMode::AllPcAudio};
    std::uint8_t game_volume{100};
};

// Writes setup's two facts into the stores' data and answers the start-up audio mode. The loader's
// audio-choice mark (`settings_unsaved`: the settings are not the saved file's, so their audio mode was
// never chosen) makes the settings' audio mode game only when one program's sound can be captured, else
// none, and is cleared; the game-audio flag is stored. The start-up mode then follows the stored mode and
// the flag (`portable::engine_audio_mode`). The caller holds the stores' lock.
portable::settings::AudioMode settle_startup_audio(portable::StoreData& data, bool game_audio_supported);

EngineStartArgs engine_start_args(const portable::StoreData& data, const portable::Identity& identity,
                                  portable::settings::AudioMode audio_mode, std::uint32_t build_equiv);

// The streamer session's seen viewers (every remembered key) and trusted viewers (those marked trusted for
// sharing) from the late stores; none while the late stores are not loaded or the setting that keeps the
// record of seen viewers is off. The caller holds the stores' lock.
void add_seen_viewers(EngineStartArgs& args, const portable::StoreData& data);

}  // namespace qm::app
