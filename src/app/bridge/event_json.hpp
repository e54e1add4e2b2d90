#pragma once
// The page's JSON text of an engine event: one compact object whose first key is "type" with the event's
// tag, then every field of the variant in its fixed order. No key is left out: an absent value is null and
// an empty list is []. Strings are escaped as the store writer escapes them; 32-bit floats are written in
// their shortest round-trip form with a decimal point or exponent, and as null when not finite; enumerated
// values are their page words, taken from the enumerator.
//
// The text is written straight into one buffer (128 bytes reserved at first); no document tree is built.
// The four storage requests have a JSON form too (for logs and tests), though the page never receives them.

#include <expected>
#include <string>
#include <string_view>

#include "node/event.hpp"

namespace qm::app::bridge {

// One UI event ready to send: its name and its payload text.
struct UiEventPayload {
    std::string event;
    std::string json;
};

// Errors: the writer's text (writing into memory does not fail for these types).
std::expected<UiEventPayload, std::string> node_event_to_json(std::string_view event_name,
                                                              const node::NodeEvent& event);

// The bare text, for callers that need no event name.
std::string node_event_json_text(const node::NodeEvent& event);

}  // namespace qm::app::bridge
