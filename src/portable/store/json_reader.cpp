/*
 * Parses JSON text into a tree of nodes and offers strict typed access to it. The parser's events
 * feed TreeBuilder, which numbers the tokens as they arrive and stores those numbers in the nodes,
 * not text positions. A reader that rejects a value therefore returns a Fault with a token number,
 * and the document walks its text again to turn it into a line and column, a cost paid only on
 * failure. Fields sits on top for records: keys are taken one at a time, and finish() reports the
 * first one left over. The numbering in TreeBuilder and in offset_of_token must agree, or errors
 * point at the wrong place.
 */
#include "portable/store/json_reader.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_set>

namespace qm::portable::store {

namespace {

using nlohmann::json;

// Builds the document tree from nlohmann's SAX events, one token counted per event, without recursion.
class TreeBuilder {
  public:
    explicit TreeBuilder(JsonNode& root) : root_(root) {}

    bool null() { return scalar(JsonNode::Type::Null); }
    bool boolean(bool v) {
        JsonNode* n = place(JsonNode::Type::Bool);
        if (n) n->boolean = v;
        return n != nullptr;
    }
    // The library reports an integer here when it has a minus sign. Its value is dropped, as the
    // type alone lets read_unsigned refuse it.
    bool number_integer(json::number_integer_t) { return scalar(JsonNode::Type::Negative); }
    bool number_unsigned(json::number_unsigned_t v) {
        JsonNode* n = place(JsonNode::Type::Unsigned);
        if (n) n->unsigned_value = v;
        return n != nullptr;
    }
    bool number_float(json::number_float_t, const json::string_t& digits) {
        // An integer too large for 64 bits reaches us as a float; keep it apart from fractions.
        const bool integer =
            !digits.empty() && std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
        // 18446744073709551616, one above the 64-bit maximum, becomes BigUnsigned and is later
        // reported as out of range. 1.5, 1e3 and a huge negative number contain other characters
        // than digits and become Float, a wrong type.
        JsonNode* n = place(integer ? JsonNode::Type::BigUnsigned : JsonNode::Type::Float);
        if (n) n->text = digits;
        return n != nullptr;
    }
    bool string(json::string_t& v) {
        JsonNode* n = place(JsonNode::Type::String);
        if (n) n->text = std::move(v);
        return n != nullptr;
    }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
    bool start_object(std::size_t) { return open(JsonNode::Type::Object); }
    bool start_array(std::size_t) { return open(JsonNode::Type::Array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Adds the key, its token and an empty value in step, so the three vectors share an index. The
    // value event that follows fills the last element, which is how place() knows where it
    // belongs.
    bool key(json::string_t& k) {
        const std::uint32_t token = next_token_++;
        JsonNode& object = *stack_.back();
        // Tested before the key is added, since it would otherwise find itself. The fault points
        // at the second occurrence.
        if (!first_use_of_key(object, k)) {
            fault_ = Fault{"duplicate key `" + k + "`", token};
            return false;
        }
        object.key_tokens.push_back(token);
        object.member_keys.push_back(std::move(k));
        object.member_values.emplace_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        // The library's position counts the characters read, including the one that failed, so one
        // less is its zero-based offset. Zero is kept apart because the subtraction would wrap.
        syntax_offset_ = position == 0 ? 0 : position - 1;
        syntax_message_ = ex.what();
        return false;
    }

    // Set when the builder itself refuses the document; the two members after it are set when the
    // text is not valid JSON.
    std::optional<Fault> fault_;
    std::optional<std::size_t> syntax_offset_;
    std::string syntax_message_;

  private:
    bool fail(std::string message) {
        // Uses the number the refused token would have received, as callers fail before place()
        // has counted it.
        fault_ = Fault{std::move(message), next_token_};
        return false;
    }
    bool scalar(JsonNode::Type type) { return place(type) != nullptr; }

    // Picks the slot for the next value: the root when nothing is open, the pending member of an
    // object, or a new item of an array. Growing a vector moves its elements, yet the pointers on
    // the stack stay valid: a node gains children only while it is on top, when its earlier
    // children are already closed and no longer on the stack.
    JsonNode* place(JsonNode::Type type) {
        const std::uint32_t token = next_token_++;
        JsonNode* node = nullptr;
        if (stack_.empty()) {
            node = &root_;
        } else if (JsonNode& parent = *stack_.back(); parent.type == JsonNode::Type::Object) {
            node = &parent.member_values.back();
        } else {
            node = &parent.items.emplace_back();
        }
        node->type = type;
        node->token = token;
        return node;
    }
    bool open(JsonNode::Type type) {
        // Checked before the node is placed, so the fault names the bracket that went too deep.
        // The bound also limits how many key sets are kept.
        if (stack_.size() >= kMaxJsonDepth) return fail("nesting too deep");
        JsonNode* node = place(type);
        stack_.push_back(node);
        if (type == JsonNode::Type::Object) {
            // The resize comes before the reference is taken, because growing the vector would
            // leave an older reference dangling. The set at this depth may still hold the keys of
            // an earlier sibling object and must be emptied, or those would count as duplicates
            // here.
            if (keys_by_depth_.size() < stack_.size()) keys_by_depth_.resize(stack_.size());
            std::unordered_set<std::string>& keys = keys_by_depth_[stack_.size() - 1];
            if (!keys.empty()) keys = {};  // freed whole: clearing keeps every bucket of a large object
        }
        return true;
    }

    // True when `key` is new in `object`. Records hold a few keys, which are compared one by one; an object
    // that grows past kScannedKeys moves its keys into the set of its depth, so that a file of many keys
    // costs time in proportion to its size.
    bool first_use_of_key(const JsonNode& object, const std::string& key) {
        static constexpr std::size_t kScannedKeys = 16;
        const std::vector<std::string>& keys = object.member_keys;
        if (keys.size() < kScannedKeys) return std::ranges::find(keys, key) == keys.end();
        std::unordered_set<std::string>& seen = keys_by_depth_[stack_.size() - 1];
        // At the 17th key the set is still empty and receives the 16 earlier ones. From then on it
        // grows with the object, and insert() both tests and records a key.
        if (seen.empty()) seen.insert(keys.begin(), keys.end());
        return seen.insert(key).second;
    }
    bool close() {
        // The closing bracket is a token too. Its number is kept so that a missing field can be
        // reported at the end of its object.
        stack_.back()->end_token = next_token_++;
        stack_.pop_back();
        return true;
    }

    JsonNode& root_;
    std::vector<JsonNode*> stack_;
    std::vector<std::unordered_set<std::string>> keys_by_depth_;  // of the open object at each depth
    std::uint32_t next_token_{0};
};

// The byte offset of token number `token` in text that already parsed: brackets, strings (keys and values)
// and scalars count, ':' and ',' do not. The end of the text when there are fewer tokens.
std::size_t offset_of_token(std::string_view text, std::uint32_t token) {
    // Repeats the builder's count on the raw text. In {"a":1} the tokens 0 to 3 are the brace, the
    // key, the number and the closing brace, at offsets 0, 1, 5 and 6, so token 2 gives 5.
    std::size_t i = 0;
    std::uint32_t seen = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ':' || c == ',') {
            ++i;
            continue;
        }
        if (seen == token) return i;
        ++seen;
        if (c == '{' || c == '}' || c == '[' || c == ']') {
            ++i;
        } else if (c == '"') {
            // A backslash is skipped together with the character after it, so an escaped quote
            // does not end the string. Brackets and commas inside the string are passed over and
            // not counted.
            ++i;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            ++i;
        } else {
            // A number or literal has no closing mark and runs to the next bracket, separator or
            // blank.
            while (i < text.size() &&
                   std::string_view("{}[]:, \t\r\n").find(text[i]) == std::string_view::npos)
                ++i;
        }
    }
    return text.size();
}

Fault wrong_type(const JsonNode& node, const char* expected) {
    return Fault{std::string("invalid type: expected ") + expected, node.token};
}

}  // namespace

std::pair<std::uint64_t, std::uint64_t> line_and_column(std::string_view bytes, std::size_t offset) {
    // Clamped so that an offset past the end answers the position just after the last byte.
    offset = std::min(offset, bytes.size());
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return {line, offset - line_start + 1};
}

ReadError JsonDocument::error_at(const Fault& fault) const {
    const auto [line, column] = line_and_column(bytes_, offset_of_token(bytes_, fault.token));
    return ReadError{fault.message, line, column};
}

ReadResult<JsonDocument> parse_json_document(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(ReadError{"byte-order mark before the JSON text", 1, 1});
    // The JSON library's lexer takes a NUL byte for the end of its input, so that text after one would go
    // unread: a NUL is never valid JSON (not even inside a string, where it must be escaped).
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        const auto [line, column] = line_and_column(bytes, nul);
        return std::unexpected(ReadError{"a NUL byte in the JSON text", line, column});
    }
    JsonDocument document;
    document.bytes_ = bytes;
    TreeBuilder builder(document.root_);
    // The last two arguments make the parse strict, so that text after the document is an error,
    // and refuse comments.
    const bool ok =
        json::sax_parse(bytes.begin(), bytes.end(), &builder, json::input_format_t::json, true, false);
    if (ok) return document;
    // Looked at first: stopping the parse from a handler sets a fault and leaves no syntax
    // position, which would otherwise be reported as the end of the text.
    if (builder.fault_) return std::unexpected(document.error_at(*builder.fault_));
    const auto [line, column] = line_and_column(bytes, builder.syntax_offset_.value_or(bytes.size()));
    return std::unexpected(
        ReadError{builder.syntax_message_.empty() ? "invalid JSON" : builder.syntax_message_, line, column});
}

// Lists the members of a record without copying their values. The entries point into `node`, which
// must outlive the result. With `array_form` a plain array is accepted as well, its items taking
// the names in `keys` by position.
Read<Fields> Fields::of(const JsonNode& node, std::initializer_list<std::string_view> keys, bool array_form) {
    Fields fields;
    fields.end_token_ = node.end_token;
    if (node.type == JsonNode::Type::Object) {
        for (std::size_t i = 0; i < node.member_keys.size(); ++i)
            fields.entries_.push_back(
                {node.member_keys[i], &node.member_values[i], node.key_tokens[i], false});
        return fields;
    }
    if (array_form && node.type == JsonNode::Type::Array) {
        // Fewer items than keys are allowed here, and require() reports those that are missing.
        // For three items and two keys the fault is at the item with index 2, the first without a
        // name.
        if (node.items.size() > keys.size())
            return std::unexpected(
                Fault{"invalid length: too many values for the record", node.items[keys.size()].token});
        auto key = keys.begin();
        for (const JsonNode& item : node.items) fields.entries_.push_back({*key++, &item, item.token, false});
        return fields;
    }
    return std::unexpected(wrong_type(node, "an object"));
}

Read<const JsonNode*> Fields::require(std::string_view key) {
    if (const JsonNode* value = optional(key)) return value;
    // There is no value to point at, so the fault names the closing bracket of the record.
    return std::unexpected(Fault{"missing field `" + std::string(key) + "`", end_token_});
}

// Marks the entry as taken, which is what finish() looks at. Asking again for the same key answers
// null, so a caller must keep the pointer if it needs the value twice.
const JsonNode* Fields::optional(std::string_view key) {
    for (Entry& entry : entries_) {
        if (entry.key == key && !entry.taken) {
            entry.taken = true;
            return entry.value;
        }
    }
    return nullptr;
}

// Call it once all known keys have been asked for. Entries are kept in the order of the text, so
// the first unknown key is the one reported.
Read<void> Fields::finish() const {
    for (const Entry& entry : entries_) {
        if (!entry.taken)
            return std::unexpected(Fault{"unknown field `" + std::string(entry.key) + "`", entry.key_token});
    }
    return {};
}

Read<bool> read_bool(const JsonNode& node) {
    if (node.type != JsonNode::Type::Bool) return std::unexpected(wrong_type(node, "a boolean"));
    return node.boolean;
}

// Tells a wrong type from a number that is too large: -1, 1.5 and "1" fail as types, while an
// integer beyond 64 bits gets the same message as one above `max`. The bound is inclusive, which
// lets callers narrow the result to the type whose maximum they passed.
Read<std::uint64_t> read_unsigned(const JsonNode& node, std::uint64_t max) {
    if (node.type == JsonNode::Type::BigUnsigned)
        return std::unexpected(Fault{"invalid value: integer out of range", node.token});
    if (node.type != JsonNode::Type::Unsigned)
        return std::unexpected(wrong_type(node, "a non-negative integer"));
    if (node.unsigned_value > max)
        return std::unexpected(Fault{"invalid value: integer out of range", node.token});
    return node.unsigned_value;
}

Read<std::string> read_string(const JsonNode& node) {
    if (node.type != JsonNode::Type::String) return std::unexpected(wrong_type(node, "a string"));
    return node.text;
}

// Answers a pointer to the node's own items, not a copy, so it is valid only as long as the node.
// An empty array is a success.
Read<const std::vector<JsonNode>*> read_array(const JsonNode& node) {
    if (node.type != JsonNode::Type::Array) return std::unexpected(wrong_type(node, "an array"));
    return &node.items;
}

// In this and the three functions below, a missing key is reported at the end of the record and a
// bad value at the value itself. The key counts as taken even when its value is refused.
Read<std::uint64_t> require_unsigned(Fields& fields, std::string_view key, std::uint64_t max) {
    QM_READ_TRY(node, fields.require(key));
    return read_unsigned(*node, max);
}

Read<bool> require_bool(Fields& fields, std::string_view key) {
    QM_READ_TRY(node, fields.require(key));
    return read_bool(*node);
}

Read<std::string> require_string(Fields& fields, std::string_view key) {
    QM_READ_TRY(node, fields.require(key));
    return read_string(*node);
}

Read<const std::vector<JsonNode>*> require_array(Fields& fields, std::string_view key) {
    QM_READ_TRY(node, fields.require(key));
    return read_array(*node);
}

}  // namespace qm::portable::store
