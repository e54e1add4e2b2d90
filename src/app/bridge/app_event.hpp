#pragma once
// The application events the back end sends the page on its own ("app-event"): an update on offer, an
// update's progress and failure, a removal preview and the pause shortcut's state.
//
// Guarantees:
// - One compact JSON object, "type" first, every key in its fixed order and none left out (empty lists are
//   [], counts 0); enumerations as their camelCase words; a removal action is an object tagged by "type";
//   "offer" sits inside "firewall".
// - The removal token is 32 lowercase hexadecimal digits, two for each of its 16 bytes, first byte first.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/bridge/app_handle.hpp"
#include "portable/update/update_error.hpp"

namespace qm::app::bridge {

struct UpdateProgress {
    portable::update::UpdatePhase phase{portable::update::UpdatePhase::Downloading};
    std::uint32_t received_bytes{0};
    std::uint32_t total_bytes{0};
};

enum class RegistryTarget : std::uint8_t { LinkRegistration, StartupEntry };
namespace removal {
struct Delete {};
struct DeleteStale {
    std::string path;
    bool drive_not_connected{false};
};
struct KeepOtherCopy {
    std::string path;
};
struct KeepForeign {};
}  // namespace removal
using RegistryAction =
    std::variant<removal::Delete, removal::DeleteStale, removal::KeepOtherCopy, removal::KeepForeign>;

struct RegistryItem {
    RegistryTarget target{RegistryTarget::LinkRegistration};
    RegistryAction action;
};
struct DataFolderItem {
    std::string path;
    bool primary{false};
    std::uint32_t delete_count{0};
    std::vector<std::string> foreign;
    std::uint32_t foreign_more{0};
    bool in_use{false};
};
enum class ElevationOffer : std::uint8_t { Elevate, ElevateAfterWarning, Manual };
struct FirewallPreview {
    std::uint32_t own_rules{0};
    std::vector<std::string> stale_paths;
    std::uint32_t stale_more{0};
    ElevationOffer offer{ElevationOffer::Manual};
};
struct RemovalPreview {
    std::vector<RegistryItem> registry;
    std::vector<std::string> exe_leftovers;
    std::vector<DataFolderItem> data_folders;
    FirewallPreview firewall;
};

namespace app_event {
struct UpdateAvailable {
    portable::update::ReleaseInfo release;
};
struct UpdateProgressed {
    UpdateProgress progress;
};
struct UpdateFailed {
    portable::update::UpdateFailure reason{portable::update::UpdateFailure::Unreachable};
};
struct RemovalReady {
    RemovalPreview preview;
    std::array<std::uint8_t, 16> token{};
};
struct HotkeyPause {
    bool paused{false};
};
}  // namespace app_event

using AppEvent = std::variant<app_event::UpdateAvailable, app_event::UpdateProgressed,
                              app_event::UpdateFailed, app_event::RemovalReady, app_event::HotkeyPause>;

// The event's JSON text.
std::string app_event_json(const AppEvent& event);
// The writer of "app-event": the event name copied beside the event's text. Errors: the JSON writer's text.
std::expected<std::pair<std::string, std::string>, std::string> write_app_event(std::string_view event_name,
                                                                                const AppEvent& event);

// Sends "app-event" with the event's text to the main window; a failure is one WARN "app event not
// delivered" {error} under the target "quillmere_app::app_api::glue"; nothing is retried.
void emit_app_event(AppHandle& app, const AppEvent& event);

}  // namespace qm::app::bridge
