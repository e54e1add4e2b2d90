#pragma once
// What setup gives the engine start, built from the loaded stores: the engine's configuration (this peer's
// display name, the blocked peers and the known streamers in ascending id order, its own public key; every
// other field at its default), the relay list, the identity key, the start-up audio mode and the game volume.
//
// - The display name is the stored name cleaned in its 126-byte form, or "Viewer" when there is none or the
//   cleaning leaves nothing; the stores keep the stored text.
// - The relay list is the settings' list unchanged when it is not empty, else the built-in relays that pass
//   the relay URL rules, in their order.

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

EngineStartArgs engine_start_args(const portable::StoreData& data, const portable::Identity& identity,
                                  portable::settings::AudioMode audio_mode);

}  // namespace qm::app
