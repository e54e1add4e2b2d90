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
#include "portable/update/update_error.hpp"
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

// The update check's answer is the updater's own record (up to date, a release, or the failure's reason).
using portable::update::UpdateStatus;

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

// The 22 user-facing settings in their order.
void write_settings_object(portable::store::JsonWriter& out, const portable::settings::Settings& settings);

}  // namespace qm::app::api
