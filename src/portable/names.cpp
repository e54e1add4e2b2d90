/*
 * Decides whether a text can stand as a stored name, and reads peer ids and names from JSON nodes.
 * The readers turn a failed check into a fault on the node's token, so callers only pass it on.
 */
#include "portable/names.hpp"

#include "proto/text/sanitize.hpp"

namespace qm::portable {

const char* display_name_error_text(DisplayNameError error) noexcept {
    switch (error) {
        case DisplayNameError::Empty: return "empty";
        case DisplayNameError::TooLong: return "too long";
        case DisplayNameError::NotInDisplayNameForm: return "not in display-name form";
    }
    // Reached only by a value outside the enumerators; the function must still return a text.
    return "not in display-name form";
}

std::expected<std::string, DisplayNameError> check_display_name(std::string_view text) {
    if (text.empty()) return std::unexpected(DisplayNameError::Empty);
    if (text.size() > kMaxDisplayNameBytes) return std::unexpected(DisplayNameError::TooLong);
    const auto cleaned = proto::text::sanitize_display_text(text, proto::text::NameLimit::Bytes64);
    // The cleaning serves only as a test: a name it would alter is refused, not silently replaced
    // by the cleaned form.
    if (!cleaned || *cleaned != text) return std::unexpected(DisplayNameError::NotInDisplayNameForm);
    return std::string(text);
}

store::Read<proto::PeerId> read_json_peer_id(const store::JsonNode& node) {
    QM_READ_TRY(text, store::read_string(node));
    auto id = proto::parse_peer_id_hex(text);
    if (!id) return std::unexpected(store::Fault{"invalid peer id", node.token});
    return *id;
}

store::Read<std::string> read_json_display_name(const store::JsonNode& node) {
    QM_READ_TRY(text, store::read_string(node));
    auto name = check_display_name(text);
    if (!name) return std::unexpected(store::Fault{display_name_error_text(name.error()), node.token});
    return std::move(*name);
}

}  // namespace qm::portable
