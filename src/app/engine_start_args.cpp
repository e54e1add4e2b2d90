#include "app/engine_start_args.hpp"

#include "proto/text/sanitize.hpp"
#include "transport/endpoint/relay/default_relays.hpp"

namespace qm::app {

EngineStartArgs engine_start_args(const portable::StoreData& data, const portable::Identity& identity,
                                  portable::settings::AudioMode audio_mode) {
    EngineStartArgs args;
    const auto& settings = data.settings;
    args.node_config.display_name = proto::text::display_name_or_viewer(settings.name.value_or(""));
    // The stores keep both lists ordered by peer id.
    args.node_config.peer_keys.assign(data.block_list.begin(), data.block_list.end());
    for (const auto& [key, name] : data.known_streamers) {
        args.node_config.known_streamers.push_back(node::KnownStreamer{.key = key, .name = name});
    }
    args.node_config.own_public_key = identity.public_key;
    args.relay_urls = settings.relay_urls.empty() ? transport::default_relay_urls() : settings.relay_urls;
    args.identity_key = identity.seed;
    args.audio_mode = audio_mode;
    args.game_volume = settings.game_volume;
    return args;
}

}  // namespace qm::app
