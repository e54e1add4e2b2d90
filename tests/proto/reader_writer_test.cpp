#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/reader.hpp"
#include "proto/utf8.hpp"
#include "proto/writer.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsValue;

using ::qm::testing::ErrorOfKind;
using ::qm::testing::ErrorWithField;
using ::qm::testing::HoldsError;

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

TEST(ByteReader, ReadsBigEndianFieldsInOrderAndReportsTheWidthThatDidNotFit) {
    const auto input = bytes({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
                              0x0E, 0x0F, 0x10, 0x11, 0x12, 0x13, 0x14});
    ByteReader reader(input);
    EXPECT_EQ(*reader.read_u8(), 0x01);
    EXPECT_EQ(*reader.read_u16(), 0x0203);
    EXPECT_EQ(*reader.read_u32(), 0x04050607u);
    EXPECT_EQ(*reader.read_u64(), 0x08090A0B0C0D0E0FULL);
    EXPECT_THAT(reader.read_u64(), HoldsError(ProtoError::truncated(8)));
    // A failed read consumes nothing.
    EXPECT_EQ(reader.remaining(), 5u);
    EXPECT_EQ(*reader.read_u32(), 0x10111213u);
    EXPECT_THAT(reader.read_u16(), HoldsError(ProtoError::truncated(2)));
    EXPECT_EQ(*reader.read_u8(), 0x14);
    EXPECT_THAT(reader.read_u8(), HoldsError(ProtoError::truncated(1)));
    EXPECT_THAT(reader.expect_end(), HoldsValue());
}

TEST(ByteReader, EmptyInputIsTruncated) {
    ByteReader reader({});
    EXPECT_THAT(reader.read_u8(), HoldsError(ErrorOfKind(ErrorKind::Truncated)));
    EXPECT_THAT(reader.read_bytes(3), HoldsError(ProtoError::truncated(3)));
}

TEST(ByteReader, BooleansAreZeroOrOne) {
    struct Case {
        int byte;
        bool ok;
        bool value;
    };
    for (const Case& c : {Case{0, true, false}, Case{1, true, true}, Case{2, false, false}, Case{255, false, false}}) {
        const auto input = bytes({c.byte});
        ByteReader reader(input);
        auto got = reader.read_bool("Admit audio");
        ASSERT_EQ(got.has_value(), c.ok) << c.byte;
        if (c.ok) {
            EXPECT_EQ(*got, c.value);
        } else {
            EXPECT_THAT(got, HoldsError(ProtoError::invalid_value("Admit audio", c.byte)));
        }
    }
    const auto two = bytes({2});
    ByteReader reader(two);
    EXPECT_THAT(reader.read_bool(), HoldsError(ErrorWithField("boolean")));
}

TEST(ByteReader, TimesAreAtMostTwoToThe53) {
    std::vector<std::uint8_t> buffer;
    ByteWriter writer(buffer, 16);
    writer.put_u64(kMaxWireTimeUs);
    writer.put_u64(kMaxWireTimeUs + 1);
    ByteReader reader(buffer);
    EXPECT_EQ(*reader.read_time_us("ClockPing t1"), kMaxWireTimeUs);
    EXPECT_THAT(reader.read_time_us("ClockPing t1"), HoldsError(ProtoError::invalid_value("ClockPing t1")));
}

TEST(ByteReader, ShortTextChecksLimitBeforeBytesAndUtf8Last) {
    struct Case {
        std::vector<std::uint8_t> input;
        ProtoResult<std::string_view> expected;
    };
    const Case cases[] = {
        {bytes({3, 'a', 'b', 'c'}), std::string_view("abc")},
        {bytes({0}), std::string_view("")},
        // The length byte names more bytes than remain: truncated, needing the length.
        {bytes({3, 'a', 'b'}), std::unexpected(ProtoError::truncated(3))},
        // Over the limit even though enough bytes follow.
        {bytes({5, 'a', 'b', 'c', 'd', 'e'}), std::unexpected(ProtoError::length_out_of_range(5, "Hello name"))},
        {bytes({2, 0xC3, 0x28}), std::unexpected(ProtoError::invalid_utf8("Hello name", 0))},
        {bytes({}), std::unexpected(ProtoError::truncated(1))},
    };
    for (const Case& c : cases) {
        ByteReader reader(c.input);
        EXPECT_EQ(reader.read_short_text(4, "Hello name"), c.expected);
    }
}

TEST(ByteReader, TextWithFlagNeedsZeroLengthWhenAbsent) {
    struct Case {
        std::vector<std::uint8_t> input;
        ProtoResult<std::optional<std::string_view>> expected;
    };
    const Case cases[] = {
        {bytes({0, 0}), std::optional<std::string_view>()},
        {bytes({1, 2, 'h', 'i'}), std::optional<std::string_view>("hi")},
        {bytes({0, 3, 'a', 'b', 'c'}), std::unexpected(ProtoError::length_out_of_range(3, "ShareStreams url"))},
        {bytes({1, 0}), std::unexpected(ProtoError::length_out_of_range(0, "ShareStreams url"))},
        {bytes({2, 0}), std::unexpected(ProtoError::invalid_value("boolean", 2))},
    };
    for (const Case& c : cases) {
        ByteReader reader(c.input);
        EXPECT_EQ(reader.read_text_with_flag(128, "ShareStreams url"), c.expected);
    }
}

TEST(ByteReader, LeftoverBytesAreTrailing) {
    const auto input = bytes({1, 2});
    ByteReader reader(input);
    ASSERT_TRUE(reader.read_u8());
    EXPECT_THAT(reader.expect_end(), HoldsError(ProtoError::trailing_bytes()));
}

TEST(ByteWriter, RefusesOverlongTextAndWritesNothing) {
    std::vector<std::uint8_t> buffer;
    ByteWriter writer(buffer, 80);
    const std::string name(65, 'x');
    EXPECT_THAT(writer.put_short_text(name, 64, "ticket name"),
                HoldsError(ProtoError::length_out_of_range(65, "ticket name")));
    EXPECT_TRUE(buffer.empty());
    EXPECT_THAT(writer.put_time_us(kMaxWireTimeUs + 1, "Admit t"),
                HoldsError(ErrorOfKind(ErrorKind::InvalidValue)));
    EXPECT_TRUE(buffer.empty());
    ASSERT_TRUE(writer.put_short_text("ok", 64, "ticket name"));
    EXPECT_EQ(buffer, bytes({2, 'o', 'k'}));
}

TEST(Utf8, RefusesOverlongSurrogateAndOutOfRangeForms) {
    struct Case {
        std::string text;
        std::optional<std::size_t> bad;
    };
    const Case cases[] = {
        {"plain", std::nullopt},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", std::nullopt},  // é € 😀
        {"a\xC0\xAF", 1},                                           // overlong '/'
        {"\xE0\x80\xAF", 0},                                        // overlong, three bytes
        {"ab\xED\xA0\x80", 2},                                      // surrogate U+D800
        {"\xF4\x90\x80\x80", 0},                                    // above U+10FFFF
        {"\xF0\x9F\x98", 0},                                        // cut short
        {"x\x80", 1},                                               // stray continuation
        {"\xFF", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(first_invalid_utf8(c.text), c.bad) << c.text;
}

TEST(ProtoError, DescribesKindValueAndField) {
    EXPECT_EQ(describe(ProtoError::length_out_of_range(65, "peer id hex")), "LengthOutOfRange(65) peer id hex");
    EXPECT_EQ(describe(ProtoError::out_of_sequence(3, 7)), "OutOfSequence(3, 7)");
    EXPECT_EQ(describe(ProtoError::bad_signature()), "BadSignature");
    EXPECT_EQ(static_cast<int>(ErrorKind::BadFrameHeader), 4);
    EXPECT_EQ(static_cast<int>(ErrorKind::RandomUnavailable), 24);
}

}  // namespace
}  // namespace qm::proto
