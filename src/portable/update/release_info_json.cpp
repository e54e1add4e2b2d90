/*
 * Turns the updater's release record and failure reason into JSON through a writer the caller
 * supplies, so both end up inside the document that caller is building.
 */
#include "portable/update/release_info_json.hpp"

namespace qm::portable::update {

void write_release_info_json(store::JsonWriter& out, std::string_view type_word, const ReleaseInfo& info) {
    out.begin_object()
        .field("type", type_word)
        .field("version", info.version)
        .field("published", info.published)
        .field("notes", info.notes)
        .field("signedBy", release_key_name(info.signed_by))
        .field("required", info.required)
        .end_object();
}

// Writes one field only, so an object must already be open.
void write_update_failure_reason(store::JsonWriter& out, UpdateFailure failure) {
    out.field("reason", update_failure_name(failure));
}

}  // namespace qm::portable::update
