/*
 * Checks NFC normalisation and single-character compatibility decomposition against the
 * conformance data of the Unicode standard. The data is decompressed through a pipe and read whole
 * into memory, and its header line is checked before a row is parsed. The five columns of hex code
 * points in a row become UTF-8 strings, which serve both as inputs and as expected results. Two
 * counters at the end keep a nearly empty file from passing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "proto/text/unicode.hpp"
#include "support/debian_tools.hpp"

namespace qm::proto::text {
namespace {

std::string utf8_of(const std::string& hex_code_points) {
    std::istringstream fields(hex_code_points);
    std::string out;
    for (std::string field; fields >> field;)
        append_utf8(out, static_cast<char32_t>(std::stoul(field, nullptr, 16)));
    return out;
}

// The Unicode 15.0 normalisation test file (Debian's unicode-data ships it compressed): our NFC over UTF-8
// and the single-character decomposition that the lookalike fold uses.
TEST(UnicodeNormalization, MatchesTheUnicode15NormalizationTest) {
    FILE* pipe = qm::testing::debian_popen("bzcat /usr/share/unicode/NormalizationTest.txt.bz2", "r");
    ASSERT_NE(pipe, nullptr);
    std::string content;
    char buffer[65536];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) content.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0) << "the unicode-data package provides the test file";
    ASSERT_TRUE(content.starts_with("# NormalizationTest-15.0.0.txt"));

    std::istringstream lines(content);
    std::size_t checked = 0;
    std::size_t single_checked = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#' || line[0] == '@') continue;
        std::vector<std::string> columns;
        std::istringstream fields(line);
        // getline runs before the size test, so a sixth field, such as a trailing comment, is read
        // and then dropped once five columns are held. The assertion below thus catches rows with
        // too few columns.
        for (std::string column; std::getline(fields, column, ';') && columns.size() < 5;)
            columns.push_back(column);
        ASSERT_EQ(columns.size(), 5u) << line;
        std::string c[5];
        for (int i = 0; i < 5; ++i) c[i] = utf8_of(columns[i]);
        // NFC: c2 == toNFC(c1) == toNFC(c2) == toNFC(c3); c4 == toNFC(c4) == toNFC(c5).
        EXPECT_EQ(to_nfc(c[0]), c[1]) << line;
        EXPECT_EQ(to_nfc(c[1]), c[1]) << line;
        EXPECT_EQ(to_nfc(c[2]), c[1]) << line;
        EXPECT_EQ(to_nfc(c[3]), c[3]) << line;
        EXPECT_EQ(to_nfc(c[4]), c[3]) << line;
        // NFKD of one character: c5, when that is one character too.
        const DecodedChar source = decode_at(c[0], 0);
        const DecodedChar nfkd = decode_at(c[4], 0);
        // The source is a single character when decoding its first one consumes the whole string.
        // If its decomposition has several characters, as 00C9 becomes 0045 0301, single_nfkd must
        // return kIllFormed.
        if (source.end == c[0].size()) {
            const char32_t expected = nfkd.end == c[4].size() ? nfkd.value : kIllFormed;
            EXPECT_EQ(single_nfkd(source.value), expected) << line;
            ++single_checked;
        }
        ++checked;
    }
    EXPECT_GT(checked, 19000u);
    EXPECT_GT(single_checked, 10000u);
}

}  // namespace
}  // namespace qm::proto::text
