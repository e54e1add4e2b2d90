/*
 * Builds the engine's start arguments from the loaded stores in steps that setup calls in order.
 * settle_startup_audio comes first, because its answer is the audio mode handed to
 * engine_start_args. add_seen_viewers completes the same arguments later, once the late stores are
 * loaded; until then the forwarding part has no seen or trusted keys from them.
 */
#include "app/engine_start_args.hpp"

#include "portable/jobs.hpp"
#include "proto/text/sanitize.hpp"
#include "transport/endpoint/relay/default_relays.hpp"

namespace qm::app {

portable::settings::AudioMode settle_startup_audio(portable::StoreData& data, bool game_audio_supported) {
    using portable::settings::AudioMode;
    data.game_audio_supported = game_audio_supported;
    if (data.settings_unsaved) {
        data.settings.audio_mode = game_audio_supported ? AudioMode::GameOnly : AudioMode::None;
        // With the mark cleared, a later call leaves the stored mode alone and only works out the
        // start-up mode again.
        data.settings_unsaved = false;
    }
    return portable::engine_audio_mode(data.settings.audio_mode, game_audio_supported);
}

EngineStartArgs engine_start_args(const portable::StoreData& data, const portable::Identity& identity,
                                  portable::settings::AudioMode audio_mode, std::uint32_t build_equiv) {
    EngineStartArgs args;
    const auto& settings = data.settings;
    args.node_config.display_name = proto::text::display_name_or_viewer(settings.name.value_or(""));
    // The stores keep both lists ordered by peer id.
    args.node_config.peer_keys.assign(data.block_list.begin(), data.block_list.end());
    for (const auto& [key, name] : data.known_streamers) {
        args.node_config.known_streamers.push_back(node::KnownStreamer{.key = key, .name = name});
    }
    args.node_config.own_public_key = identity.public_key;
    args.node_config.build_equiv = build_equiv;
    args.relay_urls = settings.relay_urls.empty() ? transport::default_relay_urls() : settings.relay_urls;
    // Copied from the list settled above rather than from the settings, which may be empty when
    // the default relays are in use.
    args.node_config.forwarding.relay_urls = args.relay_urls;
    args.identity_key = identity.seed;
    args.audio_mode = audio_mode;
    args.game_volume = settings.game_volume;
    return args;
}

void add_seen_viewers(EngineStartArgs& args, const portable::StoreData& data) {
    auto& forwarding = args.node_config.forwarding;
    // Emptying both sets before the early return makes a repeated call replace the earlier keys,
    // and leaves none when the setting is off.
    forwarding.seen_keys.clear();
    forwarding.trusted_keys.clear();
    if (!data.late || !data.settings.seen_viewers_enabled) return;
    for (const auto& viewer : data.late->seen_viewers) {
        forwarding.seen_keys.insert(viewer.id);
        if (viewer.share_trusted) forwarding.trusted_keys.insert(viewer.id);
    }
}

}  // namespace qm::app
