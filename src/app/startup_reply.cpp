/*
 * Builds the page's start-up JSON from a snapshot. Notices, settings and engine state are first
 * copied out of the shared AppState, each list or store under its own mutex, then the page is
 * marked ready, and the writer works from the local copies.
 */
#include "app/startup_reply.hpp"

#include "portable/jobs.hpp"
#include "portable/store/json_writer.hpp"

namespace qm::app {

portable::settings::AudioMode effective_audio_mode(portable::settings::AudioMode stored,
                                                   bool game_audio_supported) noexcept {
    return portable::engine_audio_mode(stored, game_audio_supported);
}

std::string build_startup_reply(AppState& state, const std::function<void()>& mark_page_ready) {
    std::vector<std::string> notices;
    {
        // The copy lets this lock go before the stores' lock is taken.
        std::lock_guard lock(state.pending_notices.mutex);
        notices = state.pending_notices.notices;
    }
    portable::store::JsonWriter out(portable::store::JsonLayout::Compact);
    out.begin_object();
    // These values stand when there are no stores, so the reply keeps all its keys, with a null
    // name and volume 100.
    std::optional<std::string> name;
    auto audio_mode = portable::settings::AudioMode::AllPcAudio;
    std::uint8_t game_volume = 100;
    if (state.stores) {
        std::lock_guard lock(state.stores->mutex);
        const auto& data = state.stores->data;
        name = data.settings.name;
        audio_mode = effective_audio_mode(data.settings.audio_mode, data.game_audio_supported);
        game_volume = data.settings.game_volume;
    }
    const EngineState engine = current_engine_state(state.engine);
    // The notices are already copied here, so one raised from now on is not in this reply.
    if (mark_page_ready) mark_page_ready();

    out.key("name");
    if (name) {
        out.value(*name);
    } else {
        out.null();
    }
    out.field("gameAudioSupported", state.game_audio_supported);
    out.field("audioMode", portable::settings::enum_name(audio_mode));
    out.field("gameVolume", game_volume);
    out.key("notices").begin_array();
    for (const auto& notice : notices) out.value(notice);
    out.end_array();
    out.field("engine", engine_state_name(engine));
    out.end_object();
    return std::move(out).take();
}

}  // namespace qm::app
