#pragma once
// The one test of a stored display name or layout name, and the readers of peer keys and names in store
// files.

#include <expected>
#include <string>
#include <string_view>

#include "portable/store/json_reader.hpp"
#include "proto/ids.hpp"

namespace qm::portable {

inline constexpr std::size_t kMaxDisplayNameBytes = 64;

enum class DisplayNameError : std::uint8_t { Empty, TooLong, NotInDisplayNameForm };
// "empty", "too long", "not in display-name form"
const char* display_name_error_text(DisplayNameError error) noexcept;

// Not empty, at most 64 bytes, and left unchanged by the display-name cleaning (64-byte form); tested in
// this order. An owned copy on success.
std::expected<std::string, DisplayNameError> check_display_name(std::string_view text);

// A JSON string of exactly 64 lowercase hexadecimal digits; "invalid peer id" otherwise.
store::Read<proto::PeerId> read_json_peer_id(const store::JsonNode& node);
// A JSON string that passes check_display_name; the reason's text otherwise.
store::Read<std::string> read_json_display_name(const store::JsonNode& node);

}  // namespace qm::portable
