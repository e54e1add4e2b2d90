#pragma once
// The strict reader of every JSON store file.
//
// `parse_json_document` accepts exactly one JSON value (RFC 8259) with optional whitespace around it and
// refuses: a UTF-8 byte-order mark, a NUL byte anywhere (inside a string or out), anything but whitespace
// after the value, a key repeated within one object, ill-formed UTF-8, and nesting deeper than
// kMaxJsonDepth (no store file nests beyond five). Its work grows in proportion to the text's size. Its
// errors and those of the typed readers carry the line and column (1-based, in bytes) of the token at fault.
//
// The typed readers of the stores walk the document with `Fields`, which hands out each declared key once
// and then refuses every key it was not asked for, so that a key a record does not declare, a missing one
// or a value of the wrong type or range makes the whole file unusable.
//
// Syntax, duplicate keys and byte offsets of syntax errors come from nlohmann-json's SAX parser; its SAX
// events carry no position, so the position of a fault found later is recovered by counting tokens in the
// already validated text.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::portable::store {

inline constexpr std::size_t kMaxJsonDepth = 32;

struct ReadError {
    std::string message;
    std::uint64_t line{0};
    std::uint64_t column{0};
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

struct JsonNode {
    enum class Type : std::uint8_t {
        Null,
        Bool,
        Unsigned,
        Negative,
        Float,
        BigUnsigned,
        String,
        Array,
        Object
    };
    Type type{Type::Null};
    bool boolean{false};
    std::uint64_t unsigned_value{0};
    std::string text;  // strings; the digits of numbers that are not u64
    std::vector<JsonNode> items;
    // Objects: the keys, their values and the token of each key, index by index.
    std::vector<std::string> member_keys;
    std::vector<JsonNode> member_values;
    std::vector<std::uint32_t> key_tokens;
    std::uint32_t token{0};      // the token at which the value starts
    std::uint32_t end_token{0};  // containers: the token of the closing bracket
};

// A fault found while reading a document: a fixed or composed message and the token it points at.
struct Fault {
    std::string message;
    std::uint32_t token{0};
};

template <class T>
using Read = std::expected<T, Fault>;

class JsonDocument {
  public:
    const JsonNode& root() const noexcept { return root_; }
    ReadError error_at(const Fault& fault) const;

  private:
    friend ReadResult<JsonDocument> parse_json_document(std::string_view bytes);
    std::string_view bytes_;
    JsonNode root_;
};

// The document keeps a view of `bytes`, which must outlive it.
ReadResult<JsonDocument> parse_json_document(std::string_view bytes);

// Line and column (1-based) of a byte offset.
std::pair<std::uint64_t, std::uint64_t> line_and_column(std::string_view bytes, std::size_t offset);

// The fields of one record, each handed out at most once.
class Fields {
  public:
    // An object; or, when `array_form` is set, an array of the values in the order of `keys`.
    static Read<Fields> of(const JsonNode& node, std::initializer_list<std::string_view> keys = {},
                           bool array_form = false);

    // The value of a declared key, or a fault naming it when it is missing.
    Read<const JsonNode*> require(std::string_view key);
    // The value of a declared key, or null when it is missing.
    const JsonNode* optional(std::string_view key);
    // Refuses any key that was not asked for.
    Read<void> finish() const;

  private:
    struct Entry {
        std::string_view key;
        const JsonNode* value;
        std::uint32_t key_token;
        bool taken;
    };
    std::vector<Entry> entries_;
    std::uint32_t end_token_{0};
};

Read<bool> read_bool(const JsonNode& node);
// A non-negative integer no larger than `max`.
Read<std::uint64_t> read_unsigned(const JsonNode& node, std::uint64_t max);
Read<std::string> read_string(const JsonNode& node);
Read<const std::vector<JsonNode>*> read_array(const JsonNode& node);
inline bool is_null(const JsonNode& node) noexcept {
    return node.type == JsonNode::Type::Null;
}

Read<std::uint64_t> require_unsigned(Fields& fields, std::string_view key, std::uint64_t max);
Read<bool> require_bool(Fields& fields, std::string_view key);
Read<std::string> require_string(Fields& fields, std::string_view key);
Read<const std::vector<JsonNode>*> require_array(Fields& fields, std::string_view key);

// Binds `var` to the value of a Read<...> expression, or returns its fault from the enclosing reader.
#define QM_READ_TRY(var, expr)                                              \
    auto var##_read = (expr);                                               \
    if (!var##_read) return std::unexpected(std::move(var##_read.error())); \
    auto& var = *var##_read
// Returns the fault of a Read<void> expression from the enclosing reader.
#define QM_READ_CHECK(expr)                                                                               \
    do {                                                                                                  \
        if (auto check_read = (expr); !check_read) return std::unexpected(std::move(check_read.error())); \
    } while (false)

// Runs `reader` over the document of `bytes` and turns its fault into a ReadError with line and column.
template <class F>
auto read_document(std::string_view bytes, F&& reader)
    -> ReadResult<typename std::invoke_result_t<F&, const JsonNode&>::value_type> {
    auto document = parse_json_document(bytes);
    if (!document) return std::unexpected(std::move(document.error()));
    auto result = reader(document->root());
    if (!result) return std::unexpected(document->error_at(result.error()));
    return std::move(*result);
}

}  // namespace qm::portable::store
