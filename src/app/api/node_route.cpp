/*
 * Carries one page command to the engine, then brings the local records into line with it. The
 * command is moved into the send, so what is needed afterwards is worked out beforehand: the error
 * code for an unreadable value, and a StoreStep holding copies of the fields the stores need. That
 * step runs only after an accepted send, and its result decides about the notice, not the answer.
 */
#include "app/api/node_route.hpp"

#include <algorithm>
#include <mutex>

#include "app/api/entry.hpp"
#include "app/api/node_command.hpp"
#include "app/bridge/engine_state.hpp"
#include "portable/app_stores.hpp"
#include "portable/names.hpp"
#include "proto/text/sanitize.hpp"

namespace qm::app::api {
namespace {

using portable::settings::AudioMode;

// The reader lets 0 to 255 through. Only the stored percent is capped: for 130 the command sent
// still holds 130 and the settings keep 100.
constexpr std::uint8_t kMaxGameVolume = 100;

// What an accepted command still has to do to the local records.
struct StoreStep {
    // Tells which one of the fields below counts; the others stay at their defaults.
    enum class Kind : std::uint8_t { None, SetName, SetAudioMode, SetGameVolume, Unblock } kind{Kind::None};
    std::string name;
    AudioMode mode{AudioMode::None};
    std::uint8_t percent{0};
    proto::PeerId viewer{};
};

// Only the object form is looked at, so the array form ["addWatch"] gives Internal. The string
// test must precede get_ref, which throws on another type.
node::NodeErrorKind unreadable_code(const Json& raw) {
    if (raw.is_object()) {
        const auto type = raw.find("type");
        if (type != raw.end() && type->is_string() && type->get_ref<const std::string&>() == "addWatch")
            return node::NodeErrorKind::InvalidInvite;
    }
    return node::NodeErrorKind::Internal;
}

StoreStep store_step_of(const node::NodeCommand& command) {
    StoreStep step;
    if (const auto* set_name = command.get<node::cmd::SetName>()) {
        step.kind = StoreStep::Kind::SetName;
        step.name = set_name->name;
    } else if (const auto* set_mode = command.get<node::cmd::SetAudioMode>()) {
        step.kind = StoreStep::Kind::SetAudioMode;
        // A cast by number: both enums must give a mode the same value, or the wrong mode is
        // stored without an error.
        step.mode = static_cast<AudioMode>(set_mode->mode);
    } else if (const auto* set_volume = command.get<node::cmd::SetGameVolume>()) {
        step.kind = StoreStep::Kind::SetGameVolume;
        step.percent = std::min(set_volume->percent, kMaxGameVolume);
    } else if (const auto* unblock = command.get<node::cmd::Unblock>()) {
        step.kind = StoreStep::Kind::Unblock;
        step.viewer = unblock->viewer_id;
    }
    return step;
}

// True when a write was attempted and failed.
bool run_store_step(const StoreStep& step, portable::AppStores& stores) {
    using Kind = StoreStep::Kind;
    // A value here means the write failed. This returns before the lock below, because unblock is
    // handed the whole stores.
    if (step.kind == Kind::Unblock) return portable::unblock(stores, step.viewer).has_value();
    std::optional<std::string> cleaned;
    if (step.kind == Kind::SetName) {
        cleaned = proto::text::sanitize_display_text(step.name, proto::text::NameLimit::Bytes64);
        // False means that no write was tried, so a refused name brings no notice.
        if (!cleaned || !portable::check_display_name(*cleaned)) return false;
    }
    std::lock_guard lock(stores.mutex);
    auto& data = stores.data;
    switch (step.kind) {
        case Kind::SetName:
            data.settings.name = std::move(cleaned);
            break;
        case Kind::SetAudioMode:
            if (step.mode == AudioMode::GameOnly && !data.game_audio_supported) return false;
            data.settings.audio_mode = step.mode;
            break;
        case Kind::SetGameVolume:
            // The percent was capped earlier, so 130 counts as equal to a stored 100.
            if (step.percent == data.settings.game_volume) return false;
            data.settings.game_volume = step.percent;
            break;
        default:
            return false;
    }
    return !portable::save_settings_in_place(data);
}

}  // namespace

std::expected<void, node::NodeErrorKind> forward_node_command(AppState& state, node::NodeCommand command,
                                                              rt::Instant now) {
    const bool copy = command.kind() == node::NodeCommandKind::CopyInvite;
    // Stamped first, because the engine may take up the command as soon as it is queued.
    if (copy) state.copy_request->stamp(now);
    auto sent = send_node_command(state.engine, std::move(command));
    if (copy && !sent) state.copy_request->clear();
    return sent;
}

std::expected<void, node::NodeErrorKind> node_command_route(std::string_view label,
                                                            const std::optional<std::string>& url,
                                                            AppState& state, Json cmd,
                                                            const NodeRouteServices& services) {
    if (auto caller = check_caller(label, url); !caller) return caller;
    const node::NodeErrorKind unreadable = unreadable_code(cmd);
    auto command = read_node_command(cmd);
    if (!command) return std::unexpected(unreadable);
    if (command->kind() == node::NodeCommandKind::ForgetSeenViewers)
        return std::unexpected(node::NodeErrorKind::Internal);
    const StoreStep step = store_step_of(*command);
    const rt::Instant now = services.clock ? services.clock->now() : rt::real_clock()->now();
    if (auto sent = forward_node_command(state, std::move(*command), now); !sent) return sent;
    // The notice function is tested last, so the store step runs even when there is none.
    if (step.kind != StoreStep::Kind::None && state.stores && run_store_step(step, *state.stores) &&
        services.notice_now) {
        services.notice_now(bridge::AppNotice::SaveFailed);
    }
    return {};
}

}  // namespace qm::app::api
