#include "app/startup_reply.hpp"

#include <nlohmann/json.hpp>

#include "portable/jobs.hpp"

namespace qm::app {

std::string build_startup_reply(AppState& state) {
    std::vector<std::string> notices;
    {
        std::lock_guard lock(state.pending_notices.mutex);
        notices = state.pending_notices.notices;
    }
    nlohmann::ordered_json reply;
    reply["name"] = nullptr;
    reply["gameAudioSupported"] = state.game_audio_supported;
    reply["audioMode"] = "allPcAudio";
    reply["gameVolume"] = 100;
    if (state.stores) {
        std::lock_guard lock(state.stores->mutex);
        const auto& settings = state.stores->data.settings;
        if (settings.name) reply["name"] = *settings.name;
        reply["audioMode"] = std::string(portable::settings::enum_name(
            portable::engine_audio_mode(settings.audio_mode, state.game_audio_supported)));
        reply["gameVolume"] = settings.game_volume;
    }
    reply["notices"] = notices;
    {
        std::lock_guard lock(state.engine.mutex);
        reply["engine"] = engine_state_name(state.engine.state);
    }
    return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qm::app
