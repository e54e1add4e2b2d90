#pragma once
// The answers of "app_command": the ten error codes and the JSON form of every reply, written compact with
// every key in its fixed order and none left out (an absent value is null, an empty list []).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "portable/diagnostics/report.hpp"
#include "portable/jobs.hpp"
#include "portable/store/json_writer.hpp"
#include "proto/ids.hpp"

namespace qm::app::api {

enum class AppCommandError : std::uint8_t {
    InvalidInput,
    NotAvailable,
    Busy,
    RefusedWhileLive,
    NameTaken,
    Full,
    NotFound,
    SaveFailed,
    Expired,
    Internal,
};
// "invalidInput", "notAvailable", "busy", "refusedWhileLive", "nameTaken", "full", "notFound", "saveFailed",
// "expired", "internal".
std::string_view app_command_error_code(AppCommandError error) noexcept;
// The store jobs' codes among the ten.
AppCommandError from_store_error(portable::AppCommandError error) noexcept;
// The code as a JSON string: "\"busy\"".
std::string app_command_error_json(AppCommandError error);

struct BlockedEntry {
    proto::PeerId id;
    std::string name;
};

enum class ExportResultKind : std::uint8_t { Saved, Cancelled, RefusedWhileLive };
struct ExportResult {
    ExportResultKind kind{ExportResultKind::Cancelled};
    std::string file_name;  // Saved
};

enum class ReleaseKeyName : std::uint8_t { Main, Spare };
struct ReleaseInfo {
    std::string version;
    std::string published;
    std::string notes;
    ReleaseKeyName signed_by{ReleaseKeyName::Main};
    bool required{false};
};
enum class UpdateFailure : std::uint8_t {
    Unreachable,
    NothingPublished,
    SafetyCheck,
    ExeFolderNotWritable,
    RunningFromTemp,
    RolledBack,
    DiskFull,
    Cancelled,
    Busy,
    RefusedWhileLive,
    NotAvailable,
};
std::string_view update_failure_word(UpdateFailure failure) noexcept;
struct UpToDate {
    std::string version;
};
struct UpdateFailed {
    UpdateFailure reason{UpdateFailure::Unreachable};
};
using UpdateStatus = std::variant<UpToDate, ReleaseInfo, UpdateFailed>;

namespace reply {
struct Done {};
struct Settings {
    portable::settings::Settings settings;
};
struct Layouts {
    portable::LayoutsReply layouts;
};
struct Identity {
    std::string fingerprint;
    std::string app_version;
};
struct Exported {
    ExportResult result;
};
struct NetworkReport {
    portable::diagnostics::NetworkSummary report;
};
struct Update {
    UpdateStatus status;
};
struct Blocked {
    std::vector<BlockedEntry> blocked;
};
}  // namespace reply

using AppReply = std::variant<reply::Done, reply::Settings, reply::Layouts, reply::Identity, reply::Exported,
                              reply::NetworkReport, reply::Update, reply::Blocked>;

std::string write_app_reply(const AppReply& reply);

// The whole object {"type":<word>, the five ReleaseInfo entries}; also the "updateAvailable" event's body.
void write_release_info_json(portable::store::JsonWriter& out, std::string_view type_word,
                             const ReleaseInfo& info);
// The entry "reason" inside an object the caller opened.
void write_update_failure_reason(portable::store::JsonWriter& out, UpdateFailure failure);
// The 22 user-facing settings in their order.
void write_settings_object(portable::store::JsonWriter& out, const portable::settings::Settings& settings);

}  // namespace qm::app::api
