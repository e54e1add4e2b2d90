#include "portable/store/json_reader.hpp"

#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"

namespace qm::portable::store {
namespace {

using ::testing::AllOf;
using ::testing::Field;
using ::testing::HasSubstr;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

struct Bad {
    const char* name;
    std::string text;
    std::uint64_t line;
    std::uint64_t column;
    const char* message;  // a part of the message
};

TEST(JsonReader, RefusesWhatAStoreFileMayNotHoldWithItsPosition) {
    const Bad cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}", 1, 1, "byte-order mark"},
        {"trailing text", "{}\n x", 2, 2, "parse error"},
        {"duplicate key", "{\n  \"a\": 1,\n  \"a\": 2\n}", 3, 3, "duplicate key `a`"},
        {"duplicate nested key", "{\"r\":[{\"k\":1,\"k\":1}]}", 1, 14, "duplicate key `k`"},
        {"ill-formed utf-8", "{\"a\":\"\xC3\x28\"}", 1, 8, "parse error"},
        {"lone surrogate", "{\"a\":\"\\ud800\"}", 1, 13, "parse error"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), 1, 33, "nesting too deep"},
        {"empty", "", 1, 1, "parse error"},
    };
    for (const Bad& c : cases) {
        EXPECT_THAT(parse_json_document(c.text),
                    HoldsError(AllOf(Field(&ReadError::line, c.line), Field(&ReadError::column, c.column),
                                     Field(&ReadError::message, HasSubstr(c.message)))))
            << c.name;
    }
}

TEST(JsonReader, AcceptsAnyWhitespaceAndKeyOrder) {
    EXPECT_THAT(parse_json_document(" \t\r\n{ \"b\" : [ 1 , 2 ] ,\"a\":null }\n "), HoldsValue());
}

// A record with every kind of field, read the way the stores read theirs.
struct Sample {
    std::uint8_t small{0};
    bool flag{false};
    std::string name;
};

Read<Sample> read_sample(const JsonNode& node) {
    QM_READ_TRY(fields, Fields::of(node, {"small", "flag", "name"}, true));
    Sample s;
    QM_READ_TRY(small, require_unsigned(fields, "small", 255));
    s.small = static_cast<std::uint8_t>(small);
    if (const JsonNode* flag = fields.optional("flag")) {
        QM_READ_TRY(v, read_bool(*flag));
        s.flag = v;
    }
    QM_READ_TRY(name, require_string(fields, "name"));
    s.name = name;
    QM_READ_CHECK(fields.finish());
    return s;
}

TEST(JsonReader, TypedReadingIsStrictAndPointsAtTheFault) {
    const Bad cases[] = {
        {"unknown key", "{\"small\":1,\"name\":\"x\",\n\"note\":1}", 2, 1, "unknown field `note`"},
        {"missing key", "{\"small\":1}", 1, 11, "missing field `name`"},
        {"out of range", "{\"small\":256,\"name\":\"x\"}", 1, 10, "out of range"},
        {"negative", "{\"small\":-1,\"name\":\"x\"}", 1, 10, "non-negative integer"},
        {"fraction", "{\"small\":1.0,\"name\":\"x\"}", 1, 10, "non-negative integer"},
        {"exponent", "{\"small\":1e0,\"name\":\"x\"}", 1, 10, "non-negative integer"},
        {"huge", "{\"small\":18446744073709551616,\"name\":\"x\"}", 1, 10, "out of range"},
        {"wrong type", "{\"small\":1,\"flag\":\"true\",\"name\":\"x\"}", 1, 19, "a boolean"},
        {"array too long", "[1,true,\"x\",4]", 1, 13, "too many values"},
        {"array too short", "[1,true]", 1, 8, "missing field `name`"},
    };
    for (const Bad& c : cases) {
        EXPECT_THAT(read_document(c.text, read_sample),
                    HoldsError(AllOf(Field(&ReadError::line, c.line), Field(&ReadError::column, c.column),
                                     Field(&ReadError::message, HasSubstr(c.message)))))
            << c.name;
    }
    auto from_array = read_document("[7,true,\"x\"]", read_sample);
    ASSERT_THAT(from_array, HoldsValue());
    EXPECT_EQ(from_array->small, 7);
    EXPECT_TRUE(from_array->flag);
}

}  // namespace
}  // namespace qm::portable::store
