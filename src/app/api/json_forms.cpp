/*
 * Checks parsed JSON and turns it into typed values, or into a message that says which record or
 * field was refused. `RecordReader::open` settles the shape of a whole record first; `field` then
 * finds values by index and relies on that check. The scalar readers each test one value and build
 * their messages through `field_error`.
 */
#include "app/api/json_forms.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qm::app::api {

std::string field_error(std::string_view name, std::string_view what) {
    return fmt::format("field `{}`: {}", name, what);
}

Read<RecordReader> RecordReader::open(Json& value, std::span<const std::string_view> fields,
                                      std::string_view record, std::size_t array_offset, bool skip_type,
                                      std::span<const std::size_t> optional_fields) {
    RecordReader reader;
    // The reader keeps a pointer to the value and a view of the field list, so both must outlive
    // it.
    reader.value_ = &value;
    reader.fields_ = fields;
    reader.array_offset_ = array_offset;
    if (value.is_array()) {
        // `std::min` keeps the subtraction from wrapping: an empty array with offset 1 counts 0
        // elements. Three elements with offset 1 count 2.
        const std::size_t count = value.size() - std::min(value.size(), array_offset);
        // The first test matters for an empty field list, where an array shorter than the offset
        // would otherwise pass with 0 equal to 0. Optional fields get no leeway in this form: each
        // one needs its element.
        if (value.size() < array_offset || count != fields.size())
            return std::unexpected(
                fmt::format("{}: expected {} elements, got {}", record, fields.size(), count));
        return reader;
    }
    if (!value.is_object()) return std::unexpected(fmt::format("{}: expected an object or an array", record));
    for (const auto& [key, member] : value.items()) {
        if (skip_type && key == "type") continue;
        if (std::find(fields.begin(), fields.end(), key) == fields.end())
            return std::unexpected(fmt::format("{}: unknown field `{}`", record, key));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const bool optional =
            std::find(optional_fields.begin(), optional_fields.end(), i) != optional_fields.end();
        // Only presence is tested. A member that is there with the value null passes and is left
        // to the field's reader.
        if (!optional && !value.contains(fields[i]))
            return std::unexpected(fmt::format("{}: missing field `{}`", record, fields[i]));
    }
    return reader;
}

Json* RecordReader::field(std::size_t index) const {
    // In range for an index within the field list, since `open` has matched the element count.
    if (value_->is_array()) return &(*value_)[array_offset_ + index];
    auto found = value_->find(fields_[index]);
    return found == value_->end() ? nullptr : &*found;
}

Read<bool> read_bool(const Json& value, std::string_view name) {
    if (!value.is_boolean()) return std::unexpected(field_error(name, "expected true or false"));
    return value.get<bool>();
}

Read<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view name) {
    // The type test comes first, so -1 is refused before it could be converted to a huge unsigned
    // value. With `max` 255, 256 is refused and not cut down.
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() > max)
        return std::unexpected(field_error(name, fmt::format("expected an integer from 0 to {}", max)));
    return value.get<std::uint64_t>();
}

// A tie goes to the even neighbour, here 2^128, so the boundary itself already counts as overflow.
// 3.4028235e38 still gives the largest float, while 3.5e38 gives infinity.
double f32_overflow_boundary() noexcept {
    // Halfway between the largest float and 2^128: from here on round-to-nearest gives infinity.
    return 0x1.ffffffp127;
}

Read<float> read_f32(const Json& value, std::string_view name) {
    // Must come before the signed branch: `is_number_integer` also holds for unsigned numbers, and
    // values from 2^63 up would not fit `std::int64_t`.
    if (value.is_number_unsigned()) return static_cast<float>(value.get<std::uint64_t>());
    if (value.is_number_integer()) return static_cast<float>(value.get<std::int64_t>());
    if (!value.is_number_float()) return std::unexpected(field_error(name, "expected a number"));
    const double d = value.get<double>();
    // NaN compares false with everything and would slip through the range test below.
    if (std::isnan(d)) return std::unexpected(field_error(name, "expected a number"));
    // Converting a double beyond the float range is undefined; the nearest float there is infinity.
    if (std::fabs(d) >= f32_overflow_boundary())
        return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

Read<std::string> read_bounded_text(const Json& value, std::size_t limit, std::string_view name) {
    // The limit counts bytes of UTF-8, not characters. The type test has to stay first, because
    // `get_ref` throws on a value that is not a string.
    if (!value.is_string() || value.get_ref<const std::string&>().size() > limit)
        return std::unexpected(field_error(name, fmt::format("a string of at most {} bytes", limit)));
    return value.get<std::string>();
}

Read<std::size_t> read_enumeration(const Json& value, std::span<const std::string_view> names,
                                   std::string_view name) {
    auto index_of = [&](std::string_view text) -> Read<std::size_t> {
        auto found = std::find(names.begin(), names.end(), text);
        if (found == names.end()) return std::unexpected(field_error(name, "unknown value"));
        // The position in `names` is the result, so the order of the list is part of the caller's
        // contract.
        return static_cast<std::size_t>(found - names.begin());
    };
    if (value.is_string()) return index_of(value.get_ref<const std::string&>());
    // With the names "smooth", "sharp", "max", the values "sharp", {"sharp": null} and {"sharp":
    // {}} all give 1, while {"sharp": 1} is refused.
    if (value.is_object() && value.size() == 1) {
        const auto member = value.begin();
        const bool empty_value = member->is_null() || (member->is_object() && member->empty());
        if (!empty_value)
            return std::unexpected(field_error(name, "expected null or {} as the value's content"));
        return index_of(member.key());
    }
    return std::unexpected(field_error(name, "expected a value name"));
}

}  // namespace qm::app::api
