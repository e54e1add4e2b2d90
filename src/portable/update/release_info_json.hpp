#pragma once
// The JSON forms of the updater's release record and failure reason, shared by the application's command
// replies and its "updateAvailable" and "updateFailed" events.

#include <string_view>

#include "portable/store/json_writer.hpp"
#include "portable/update/update_error.hpp"

namespace qm::portable::update {

// The whole object: "type" with `type_word`, then "version", "published", "notes", "signedBy" ("main" or
// "spare") and "required".
void write_release_info_json(store::JsonWriter& out, std::string_view type_word, const ReleaseInfo& info);
// The entry "reason" with the failure's page word, inside an object the caller opened.
void write_update_failure_reason(store::JsonWriter& out, UpdateFailure failure);

}  // namespace qm::portable::update
