/*
 * Checks that JSON text is read strictly and that each refusal names the line and column of the
 * fault. The first tests give parse_json_document raw text: syntax, NUL bytes, depth and repeated
 * keys. The last one runs read_document with read_sample, which turns the parsed nodes into a
 * typed record, so that missing, unknown and out-of-range values are covered too. The tables of
 * Bad entries hold the text with the expected position and part of the message.
 */
#include "portable/store/json_reader.hpp"

#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"

namespace qm::portable::store {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::Field;
using ::testing::HasSubstr;

// Lines and columns both count from 1.
struct Bad {
    const char* name;
    std::string text;
    std::uint64_t line;
    std::uint64_t column;
    const char* message;  // a part of the message
};

TEST(JsonReader, RefusesWhatAStoreFileMayNotHoldWithItsPosition) {
    // A repeated key is reported at the opening quote of its second use: in {"r":[{"k":1,"k":1}]}
    // that is column 14. Of 40 open brackets the 33rd is refused, so 32 levels are allowed. The
    // texts with a NUL pass their length, because a std::string made from a plain literal would
    // end at the NUL and the case would test nothing.
    const Bad cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF{}", 1, 1, "byte-order mark"},
        {"trailing text", "{}\n x", 2, 2, "parse error"},
        {"duplicate key", "{\n  \"a\": 1,\n  \"a\": 2\n}", 3, 3, "duplicate key `a`"},
        {"duplicate nested key", "{\"r\":[{\"k\":1,\"k\":1}]}", 1, 14, "duplicate key `k`"},
        {"ill-formed utf-8", "{\"a\":\"\xC3\x28\"}", 1, 8, "parse error"},
        {"lone surrogate", "{\"a\":\"\\ud800\"}", 1, 13, "parse error"},
        {"too deep", std::string(40, '[') + std::string(40, ']'), 1, 33, "nesting too deep"},
        {"empty", "", 1, 1, "parse error"},
        // The JSON library's lexer ends its input at a NUL, so that what follows one would go unread.
        {"nul after the value", std::string("{}\0x", 4), 1, 3, "NUL byte"},
        {"nul ending the file", std::string("{}\n\0", 4), 2, 1, "NUL byte"},
        {"nul first", std::string("\0{}", 3), 1, 1, "NUL byte"},
        {"nul between tokens", std::string("{\"a\":\0 1}", 8), 1, 6, "NUL byte"},
        {"nul inside a string", std::string("{\"a\":\"b\0c\"}", 11), 1, 8, "NUL byte"},
        {"nul inside a key", std::string("{\"a\0\":1}", 8), 1, 4, "NUL byte"},
    };
    for (const Bad& c : cases) {
        EXPECT_THAT(parse_json_document(c.text),
                    HoldsError(AllOf(Field(&ReadError::line, c.line), Field(&ReadError::column, c.column),
                                     Field(&ReadError::message, HasSubstr(c.message)))))
            << c.name;
    }
}

// "{"k0":0,...,"k<n-1>":0" without the closing brace.
std::string object_of_keys(int n) {
    std::string text = "{";
    // The comma goes before every key but the first, so a caller can append another key or the
    // closing brace directly.
    for (int i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return text;
}

// A few keys are compared one by one, many through a set per open object: both find a repeat, and neither
// carries the keys of one object into the next at its depth.
TEST(JsonReader, RepeatedKeysInSmallAndLargeObjects) {
    const auto large = object_of_keys(40);
    // With 40 keys the text is 310 characters long: the brace, 10 keys of 6 characters, 30 of 7
    // and 39 commas. The added comma is column 311 and the repeated key starts at 312, or at 313
    // behind a bracket.
    const Bad refused[] = {
        {"first key again after many", large + ",\"k0\":1}", 1, 312, "duplicate key `k0`"},
        {"a late key again", large + ",\"k30\":1}", 1, 312, "duplicate key `k30`"},
        {"inside a nested large object", "[" + large + ",\"k39\":1}]", 1, 313, "duplicate key `k39`"},
        {"in a small object after a large one", "[" + large + "},{\"x\":0,\"x\":1}]", 1, 321,
         "duplicate key `x`"},
    };
    for (const Bad& c : refused) {
        EXPECT_THAT(parse_json_document(c.text),
                    HoldsError(AllOf(Field(&ReadError::line, c.line), Field(&ReadError::column, c.column),
                                     Field(&ReadError::message, HasSubstr(c.message)))))
            << c.name;
    }
    // Here the same names recur where they are allowed: in neighbouring objects, in a parent and
    // its child, and in the parent again after the child has closed.
    const std::string accepted[] = {
        "[" + large + "}," + large + "}]",
        "{\"a\":" + large + "},\"b\":{\"k5\":0},\"k5\":0}",
        "[" + large + ",\"inner\":" + large + "}}," + object_of_keys(20) + "}]",
    };
    for (const std::string& text : accepted) EXPECT_THAT(parse_json_document(text), HoldsValue()) << text;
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

// Reads one record in the order of the listed keys. The same function serves an object and an
// array, where the position takes the place of the key, as in [7,true,"x"].
Read<Sample> read_sample(const JsonNode& node) {
    QM_READ_TRY(fields, Fields::of(node, {"small", "flag", "name"}, true));
    Sample s;
    QM_READ_TRY(small, require_unsigned(fields, "small", 255));
    // The limit of 255 was applied in the read above, so the cast loses nothing.
    s.small = static_cast<std::uint8_t>(small);
    // The flag may be missing and then stays false; the other two fields are required.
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
    // A bad value is reported where it starts, column 10 for the one after "small":. A missing
    // field has no place of its own, so the closing brace or bracket is given. 1.0 and 1e0 are
    // refused although they equal 1, and 18446744073709551616 is 2 to the 64th, one more than 64
    // bits can hold.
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
