/*
 * Builds JSON text by appending to one string, with a stack of flags, one per open container, that
 * records whether a container already holds an entry. Keys, values and opening brackets all pass
 * through `before_element`, which decides on the comma and line break. Closing brackets pop the
 * stack instead, and a key leaves a flag so that its value follows on the same line.
 */
#include "portable/store/json_writer.hpp"

#include <charconv>
#include <cmath>

namespace qm::portable::store {

// Indents by the current stack depth, so callers must push or pop first: with one open object an
// entry gets two spaces, and its closing bracket, written after the pop, gets none.
void JsonWriter::newline_and_indent() {
    out_.push_back('\n');
    out_.append(2 * has_entries_.size(), ' ');
}

void JsonWriter::before_element() {
    // The key has already written the comma and indentation for this pair, so its value only
    // clears the flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_entries_.empty()) return;  // the top-level value
    if (has_entries_.back()) out_.push_back(',');
    has_entries_.back() = true;
    if (layout_ == JsonLayout::Pretty) newline_and_indent();
}

JsonWriter& JsonWriter::begin_object() {
    // Must run before the push: it marks the new object as an entry of its parent, not of itself.
    before_element();
    out_.push_back('{');
    has_entries_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    // Read before the pop discards it. An object without entries skips the line break and closes
    // as {}. Calling this with nothing open is undefined behaviour.
    const bool had = has_entries_.back();
    has_entries_.pop_back();
    if (had && layout_ == JsonLayout::Pretty) newline_and_indent();
    out_.push_back('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_element();
    out_.push_back('[');
    has_entries_.push_back(false);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    const bool had = has_entries_.back();
    has_entries_.pop_back();
    if (had && layout_ == JsonLayout::Pretty) newline_and_indent();
    out_.push_back(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_element();
    write_string(name);
    out_ += layout_ == JsonLayout::Pretty ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::value(std::string_view text) {
    before_element();
    write_string(text);
    return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
    before_element();
    // The largest 64-bit value, 18446744073709551615, has exactly 20 digits; `to_chars` adds no
    // terminator.
    char digits[20];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out_.append(digits, end);
    return *this;
}

JsonWriter& JsonWriter::value(float f) {
    // Returns before `before_element`, since `null` calls it itself; a second call would add a
    // stray comma.
    if (!std::isfinite(f)) return null();
    before_element();
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, f).ptr;  // shortest round trip
    const std::string_view written(text, static_cast<std::size_t>(end - text));
    out_.append(written);
    // 1 comes out as "1" and becomes "1.0", while "1e+20" already has an exponent and stays as it
    // is.
    if (written.find_first_of(".e") == std::string_view::npos) out_ += ".0";
    return *this;
}

JsonWriter& JsonWriter::value(bool flag) {
    before_element();
    out_ += flag ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_element();
    out_ += "null";
    return *this;
}

void JsonWriter::write_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out_.push_back('"');
    // For a"b the quote at index 1 flushes "a", moves the start to 2 and writes the escape; the
    // final append adds "b".
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b != '"' && b != '\\' && b >= 0x20) continue;
        out_.append(text.substr(run, i - run));
        run = i + 1;
        switch (b) {
            case '"':
                out_ += "\\\"";
                break;
            case '\\':
                out_ += "\\\\";
                break;
            case 0x08:
                out_ += "\\b";
                break;
            case 0x09:
                out_ += "\\t";
                break;
            case 0x0A:
                out_ += "\\n";
                break;
            case 0x0C:
                out_ += "\\f";
                break;
            case 0x0D:
                out_ += "\\r";
                break;
            default:
                out_ += "\\u00";
                out_.push_back(kHex[b >> 4]);
                out_.push_back(kHex[b & 0xF]);
        }
    }
    out_.append(text.substr(run));
    out_.push_back('"');
}

}  // namespace qm::portable::store
