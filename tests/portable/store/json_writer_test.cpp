/*
 * Checks the JSON writer in its pretty and compact layouts. A table of build functions is run
 * through both, and the bytes must equal what Python produces when it reads and writes the same
 * files. Two tests spell out the expected text directly, so the layout and escaping rules can be
 * read here without Python. The assertions at the end fix at compile time which types may be
 * passed to value.
 */
#include "portable/store/json_writer.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "portable/fixtures.hpp"

namespace qm::portable::store {
namespace {

using testing::TempDir;

// The content is a function and not a finished string, so one case can be replayed into a writer
// of each layout.
struct Case {
    const char* name;
    std::function<void(JsonWriter&)> build;
};

// Objects that exercise every rule of the two layouts: escapes, non-ASCII text, every unsigned width at
// its edges, booleans, null, nesting, and empty and one-element containers.
const std::vector<Case>& cases() {
    // The table is built at the first call and kept, so the loops below can index it repeatedly
    // and use the same numbers for files and results.
    static const std::vector<Case> table = {
        {"empty object", [](JsonWriter& w) { w.begin_object().end_object(); }},
        {"escapes",
         [](JsonWriter& w) {
             // The spaces after the hex escapes matter: in "\x1fdel" the letters d and e would be
             // read as further hex digits. The second text passes its length of 3, because a plain
             // literal would end at the NUL.
             w.begin_object()
                 .field("text", std::string_view(
                                    "quote\" backslash\\ tab\t one\x01 unit\x1f del\x7f slash/ \b\f\n\r"))
                 .field("nul", std::string_view("a\0b", 3))
                 .end_object();
         }},
        {"non-ascii",
         [](JsonWriter& w) {
             // Keys go beyond ASCII as well as values, since both have to be written by the same
             // rules.
             w.begin_object()
                 .field("name", "Zoë 日本語 🎮")
                 .field("Ключ", "значение")
                 .field("rtl", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D")
                 .end_object();
         }},
        {"numbers",
         [](JsonWriter& w) {
             // The types are spelled out because a plain int is not accepted by value, as the
             // assertions at the end show.
             w.begin_object()
                 .field("zero", std::uint8_t{0})
                 .field("u8", std::uint8_t{255})
                 .field("u16", std::uint16_t{65535})
                 .field("u32", std::uint32_t{4294967295u})
                 .field("u64", std::numeric_limits<std::uint64_t>::max())
                 .key("driver")
                 .begin_array()
                 .value(std::uint16_t{31})
                 .value(std::uint16_t{0})
                 .value(std::uint16_t{15})
                 .value(std::uint16_t{3742})
                 .end_array()
                 .end_object();
         }},
        {"nesting",
         [](JsonWriter& w) {
             // Empty containers appear directly under a key and again inside an array, as the
             // pretty layout has to keep them on one line at each depth.
             w.begin_object()
                 .field("version", 1u)
                 .key("empty array")
                 .begin_array()
                 .end_array()
                 .key("empty object")
                 .begin_object()
                 .end_object()
                 .key("one")
                 .begin_array()
                 .value("x")
                 .end_array()
                 .key("records")
                 .begin_array()
                 .begin_object()
                 .field("a", true)
                 .field("b", false)
                 .key("c")
                 .null()
                 .end_object()
                 .begin_object()
                 .key("deep")
                 .begin_array()
                 .begin_array()
                 .end_array()
                 .begin_object()
                 .end_object()
                 .end_array()
                 .end_object()
                 .end_array()
                 .end_object();
         }},
    };
    return table;
}

TEST(JsonWriter, BothLayoutsAreByteIdenticalToPythonJsonDumps) {
    TempDir dir;
    for (const JsonLayout layout : {JsonLayout::Pretty, JsonLayout::Compact}) {
        std::vector<std::filesystem::path> files;
        std::vector<std::string> ours;
        for (std::size_t i = 0; i < cases().size(); ++i) {
            // Each case needs a new writer, because the bytes gathered by one belong to a single
            // document.
            JsonWriter w(layout);
            cases()[i].build(w);
            ours.push_back(w.bytes());
            // The second layout reuses the same file names, so Python has to read the files before
            // the next round overwrites them.
            files.push_back(dir / ("case" + std::to_string(i) + ".json"));
            testing::write_file(files.back(), ours.back());
        }
        // All files go to Python in one call, and the results come back in the same order, which
        // is what lets index i match below.
        const auto python = testing::python_redump(files, layout == JsonLayout::Pretty);
        for (std::size_t i = 0; i < cases().size(); ++i)
            EXPECT_EQ(ours[i], python[i])
                << cases()[i].name << (layout == JsonLayout::Pretty ? " (pretty)" : " (compact)");
    }
}

TEST(JsonWriter, PrettyLayoutLines) {
    JsonWriter w(JsonLayout::Pretty);
    w.begin_object()
        .field("version", 1u)
        .key("items")
        .begin_array()
        .end_array()
        .key("one")
        .begin_array()
        .value(7u)
        .end_array()
        .end_object();
    // An empty array stays on its key's line, a filled one puts each element on its own line, and
    // no line break follows the last brace.
    EXPECT_EQ(w.bytes(), "{\n  \"version\": 1,\n  \"items\": [],\n  \"one\": [\n    7\n  ]\n}");
}

TEST(JsonWriter, EscapesOnlyWhatTheLayoutSays) {
    JsonWriter w(JsonLayout::Compact);
    w.value(std::string_view("\"\\\t\x01\x1f/é\x7f"));
    EXPECT_EQ(w.bytes(), "\"\\\"\\\\\\t\\u0001\\u001f/é\x7f\"");
}

// A signed, double or enumeration value once compiled and was written as a boolean (-1 and 0.1 as true). A
// float is written as a number (the engine events' coordinates).
template <class T>
concept WritableValue = requires(JsonWriter& w, T v) {
    // The concept holds when this call compiles, so a type that is wrongly accepted stops the
    // build and needs no test run.
    w.value(v);
};
enum class SampleKind : std::uint8_t { A };
// An unscoped enumeration converts to integers and bool by itself, unlike the scoped one above, so
// it needs its own check.
enum PlainSampleKind { PlainA };
static_assert(WritableValue<std::uint8_t> && WritableValue<std::uint32_t> && WritableValue<std::uint64_t>);
// A const char* also converts to bool, and compiling says nothing about which conversion was
// chosen; that it is written as text is shown by the table above.
static_assert(WritableValue<bool> && WritableValue<std::string_view> && WritableValue<const char*>);
static_assert(!WritableValue<int> && !WritableValue<std::int64_t> && !WritableValue<signed char>);
// char is a type of its own in C++, distinct from signed char and unsigned char, so it is checked
// separately.
static_assert(!WritableValue<char> && !WritableValue<double> && WritableValue<float>);
static_assert(!WritableValue<SampleKind> && !WritableValue<PlainSampleKind>);

}  // namespace
}  // namespace qm::portable::store
