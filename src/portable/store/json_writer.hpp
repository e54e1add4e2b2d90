#pragma once
// The writer of every JSON store file, in two fixed layouts that keep files byte-for-byte stable:
//
// - compact: no whitespace at all;
// - pretty: two spaces per level, one entry per line, "key": value, "," at the end of a line, an empty
//   object or array as {} or [], and no line break after the last closing bracket.
//
// Strings are written as their UTF-8 bytes; only '"', '\\' and the bytes 0x00-0x1F are escaped (\b \t \n
// \f \r, else \u00xx in lowercase). These are exactly the bytes Python's json.dumps(..., ensure_ascii=False)
// writes for the same object with indent=2 (pretty) or separators=(",", ":") (compact).
//
// Numbers are unsigned integers or 32-bit floats: a signed, double or enumeration value does not compile. A
// float is written in the shortest decimal form that reads back to the same 32-bit value, always with a
// decimal point or an exponent (1 is "1.0"); NaN and the infinities are written as null.
//
// The compact layout starts with room for 128 bytes, so that a small event is written without growing.
//
// Callers open and close in matching pairs and give a key before every value inside an object; the writer
// does not check them.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::portable::store {

enum class JsonLayout : std::uint8_t { Compact, Pretty };

class JsonWriter {
  public:
    explicit JsonWriter(JsonLayout layout) : layout_(layout) {
        if (layout == JsonLayout::Compact) out_.reserve(kCompactReserve);
    }
    static constexpr std::size_t kCompactReserve = 128;

    JsonWriter& begin_object();
    JsonWriter& end_object();
    JsonWriter& begin_array();
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name);

    JsonWriter& value(std::string_view text);
    JsonWriter& value(const char* text) { return value(std::string_view(text)); }
    JsonWriter& value(bool flag);
    JsonWriter& value(float f);
    template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>) JsonWriter& value(T n) { return number(n); }
    // No signed or double numbers are written; without these, such a value (an enumeration too) would
    // convert to bool and be written as true or false.
    template <class T>
    requires((std::is_arithmetic_v<T> && !std::unsigned_integral<T> && !std::same_as<T, bool> &&
              !std::same_as<T, float>) ||
             std::is_enum_v<T>) JsonWriter& value(T) = delete;
    JsonWriter& number(std::uint64_t n);
    JsonWriter& null();

    // key(name) followed by the value.
    template <class T>
    JsonWriter& field(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& bytes() const noexcept { return out_; }
    std::string take() && { return std::move(out_); }

  private:
    void before_element();
    void newline_and_indent();
    void write_string(std::string_view text);

    JsonLayout layout_;
    std::string out_;
    std::vector<bool> has_entries_;  // one per open object or array
    bool after_key_{false};
};

}  // namespace qm::portable::store
