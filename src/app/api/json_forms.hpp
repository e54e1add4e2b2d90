#pragma once
// The strict value forms shared by the readers of the page's commands (engine commands, application
// commands, the settings patch). Each reader takes one parsed JSON value and gives the typed value or a
// message naming the field; no reader changes the value, except that an invite text is wiped in place.
//
// Records come in two forms: an object whose members are exactly the record's fields (every member listed,
// every field present unless it is optional), or an array of the fields' values in the record's order.
//
// Integers are JSON numbers written without fraction or exponent (nlohmann keeps "3" unsigned, "-3" signed
// and "3.0", "3e0" floating), so 50.0 and 5e1 are refused where an integer is expected.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm::app::api {

using Json = nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// One record being read: the field list and where each field's value is.
class RecordReader {
  public:
    // `value` must be an object or an array; `record` names it in messages. In the object form a member
    // "type" is passed over when `skip_type` is set; in the array form the first `array_offset` elements are
    // passed over. Errors: another JSON type, an unlisted member, a missing required field, a wrong element
    // count. `optional_fields` are the indexes of fields that may be left out.
    static Read<RecordReader> open(Json& value, std::span<const std::string_view> fields,
                                   std::string_view record, std::size_t array_offset = 0,
                                   bool skip_type = false, std::span<const std::size_t> optional_fields = {});

    // The field's value; nullptr when an optional field was left out (object form).
    Json* field(std::size_t index) const;
    std::string_view name(std::size_t index) const { return fields_[index]; }

  private:
    Json* value_{nullptr};
    std::span<const std::string_view> fields_;
    std::size_t array_offset_{0};
};

// "field `name`: " followed by `what`.
std::string field_error(std::string_view name, std::string_view what);

Read<bool> read_bool(const Json& value, std::string_view name);
// An unsigned integer of at most `max`.
Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name);
// Any number, to the nearest 32-bit float; a magnitude beyond its range gives infinity of that sign.
Read<float> read_f32(const Json& value, std::string_view name);
// A string of at most `limit` bytes: "a string of at most {limit} bytes".
Read<std::string> read_bounded_text(const Json& value, std::size_t limit, std::string_view name);
// The index of the value name: a string equal to one of `names`, or an object with exactly one member named
// so whose value is null or an empty object.
Read<std::size_t> read_enumeration(const Json& value, std::span<const std::string_view> names,
                                   std::string_view name);

// The largest 32-bit float's rounding boundary: doubles from here on round to infinity.
double f32_overflow_boundary() noexcept;

}  // namespace qm::app::api
