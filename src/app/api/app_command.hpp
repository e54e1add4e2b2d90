#pragma once
// The page's application commands and their strict readers: the "cmd" argument of "app_command" becomes an
// AppCommand, and the "patch" of updateSettings a SettingsPatch, or one refusal (answered "invalidInput";
// the message never reaches the page or the log).
//
// Guarantees:
// - Object form {"type": tag, fields...} or positional form [tag, fields in order]; the tag is one of the
//   17 exactly. A command without fields ignores the object's other members, but its positional form holds
//   the tag alone; a command with fields takes exactly its fields, all required.
// - What is read is already valid: a saved layout's name is in display-name form, its tiles lie inside the
//   stage and its slots are a permutation of 0..size (tested in that order, after the whole layout was
//   read; a 17th tile is refused while reading); a layout name to delete passes the same name rule; the
//   removal token is 32 lowercase hexadecimal digits; "confirm" is true.
// - The patch takes only its 20 keys: booleans, enumerations (a value name or a one-member object), a
//   display name or default layout in display-name form (null clears either, and the shortcut), a game
//   volume of 0 to 100 (read as an integer up to 255 first), at most 4 valid relay URLs without repeats, a
//   pause shortcut text. Its positional form is an array of at most 20 values in key order.

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "app/api/json_forms.hpp"
#include "portable/jobs.hpp"
#include "portable/layouts.hpp"

namespace qm::app::api {

enum class AppCommandKind : std::uint8_t {
    GetSettings,
    UpdateSettings,
    ResetRelays,
    ListLayouts,
    SaveLayout,
    DeleteLayout,
    ForgetSeenViewers,
    OwnIdentity,
    ListBlocked,
    ExportDiagnostics,
    RunNetworkCheck,
    CheckForUpdate,
    InstallUpdate,
    CancelUpdate,
    OpenReleasePage,
    PrepareRemoval,
    RemoveFromPc,
};
inline constexpr std::size_t kAppCommandKinds = 17;

// "getSettings" ... "removeFromPc".
std::string_view app_command_tag(AppCommandKind kind) noexcept;

namespace app_cmd {
struct UpdateSettings {
    portable::SettingsPatch patch;
};
struct SaveLayout {
    portable::NamedLayout layout;
    bool replace{false};
};
struct DeleteLayout {
    std::string name;
};
struct RemoveFromPc {
    std::array<std::uint8_t, 16> token{};
    bool firewall_continue{false};
};
// Every other command carries nothing.
struct NoFields {};
}  // namespace app_cmd

struct AppCommand {
    AppCommandKind kind{AppCommandKind::GetSettings};
    std::variant<app_cmd::NoFields, app_cmd::UpdateSettings, app_cmd::SaveLayout, app_cmd::DeleteLayout,
                 app_cmd::RemoveFromPc>
        fields;
};

Read<AppCommand> read_app_command(Json& cmd);
Read<portable::SettingsPatch> read_settings_patch(Json& patch);

}  // namespace qm::app::api
