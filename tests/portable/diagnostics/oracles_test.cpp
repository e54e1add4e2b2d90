// The redactor's character classes and IPv6 checker judged by independent sources: the Unicode 15.0 data
// files and Python's ipaddress module.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unicode/uchar.h>

#include "portable/diagnostics/ipv6_text.hpp"
#include "portable/diagnostics/text_classes.hpp"

namespace qm::portable::diagnostics {
namespace {

// The last code point is included, so the tables below have one more element than this value.
constexpr char32_t kLastCodePoint = 0x10FFFF;

// Code points of the data file lines "XXXX[..YYYY] ; property" whose property is `wanted`.
std::vector<bool> code_points_with(const std::string& path, const std::string& wanted) {
    std::vector<bool> set(kLastCodePoint + 1, false);
    std::ifstream in(path);
    // An ASSERT cannot be used in a function that returns a value. A missing file is recorded as a
    // failure, and the set stays empty.
    EXPECT_TRUE(in) << "missing " << path << " (Debian's unicode-data)";
    for (std::string line; std::getline(in, line);) {
        const auto semi = line.find(';');
        if (line.empty() || line[0] == '#' || semi == std::string::npos) continue;
        // The property lies between the semicolon and the comment, or the end of the line if there
        // is none; the next two lines trim its spaces. From "0009..000D ; White_Space # Cc" this
        // leaves White_Space and the range 9 to 13.
        auto property = line.substr(
            semi + 1, line.find('#') == std::string::npos ? std::string::npos : line.find('#') - semi - 1);
        property.erase(0, property.find_first_not_of(' '));
        property.erase(property.find_last_not_of(' ') + 1);
        if (property != wanted) continue;
        const auto range = line.substr(0, semi);
        // stoul stops at the first character that is no hex digit, so the dots and trailing spaces
        // need no removal.
        const auto first = std::stoul(range, nullptr, 16);
        const auto dots = range.find("..");
        const auto last = dots == std::string::npos ? first : std::stoul(range.substr(dots + 2), nullptr, 16);
        for (auto cp = first; cp <= last; ++cp) set[cp] = true;
    }
    return set;
}

// Code points whose general category in UnicodeData.txt is Nd, Nl or No (ranges given by First and Last).
std::vector<bool> numeric_code_points() {
    std::vector<bool> set(kLastCodePoint + 1, false);
    std::ifstream in("/usr/share/unicode/UnicodeData.txt");
    EXPECT_TRUE(in);
    unsigned long range_start = 0;
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string f; std::getline(parts, f, ';');) fields.push_back(f);
        if (fields.size() < 3) continue;
        const auto cp = std::stoul(fields[0], nullptr, 16);
        const bool numeric = fields[2] == "Nd" || fields[2] == "Nl" || fields[2] == "No";
        // Large ranges take two lines, one named First and one named Last. The first only records
        // where the range starts; the second fills it up to its own code point. Code points that
        // are not listed stay false.
        if (fields[1].ends_with("First>")) {
            range_start = cp;
            continue;
        }
        const auto first = fields[1].ends_with("Last>") ? range_start : cp;
        for (auto c = first; c <= cp; ++c) set[c] = numeric;
    }
    return set;
}

TEST(CharacterClasses, EqualTheUnicodeDataOfVersion15ForEveryCodePoint) {
    // ICU's headers must be of the same Unicode version as the data files, or differences would
    // say nothing about the classes.
    EXPECT_STREQ(U_UNICODE_VERSION, "15.0");
    const auto white = code_points_with("/usr/share/unicode/PropList.txt", "White_Space");
    const auto alphabetic = code_points_with("/usr/share/unicode/DerivedCoreProperties.txt", "Alphabetic");
    const auto numeric = numeric_code_points();
    int wrong = 0;
    // Stops after ten differences, so that a class that is wrong throughout does not print a
    // million lines.
    for (char32_t cp = 0; cp <= kLastCodePoint && wrong < 10; ++cp) {
        const bool word = alphabetic[cp] || numeric[cp] || cp == '_';
        if (is_unicode_whitespace(cp) != white[cp] || is_word_char(cp) != word) {
            ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(cp);
            ++wrong;
        }
    }
}

// Makes texts that look like IPv6 addresses and are often slightly wrong: up to nine groups, too
// many digits, a misplaced gap or a stray character. Such near misses test a checker harder than
// random characters would.
std::string random_ipv6_like(std::mt19937& rng) {
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* hex = "0123456789abcdefABCDEF";
    std::string out;
    const int groups = pick(10);
    // One text in three has no gap. Otherwise it goes before group 0 to groups - 1, or at the very
    // end, which is handled after the loop.
    const int gap = pick(3) == 0 ? -1 : pick(groups + 1);
    for (int g = 0; g < groups; ++g) {
        if (g == gap)
            out += "::";
        else if (g != 0)
            out += ':';
        if (g == groups - 1 && pick(4) == 0) {
            // The bound is drawn anew on each pass, which matters only at part 3: one time in
            // eight the fourth part is missing.
            for (int part = 0; part < 4 - (pick(8) == 0); ++part) {
                if (part) out += '.';
                // One part in eight is drawn from 0 to 399 and may exceed the 255 that is allowed.
                out += std::to_string(pick(8) == 0 ? pick(400) : pick(256));
                // Puts a zero before the last digit: 7 becomes 07, a leading zero, while 25
                // becomes 205.
                if (pick(12) == 0) out.insert(out.size() - 1, "0");
            }
            continue;
        }
        // Usually one to four digits; one group in ten may have up to six, which is too long.
        const int digits = 1 + pick(pick(10) == 0 ? 6 : 4);
        for (int d = 0; d < digits; ++d) out += hex[pick(22)];
    }
    if (gap == groups) out += "::";
    // Overwrites one character in about one text of fifteen. The check for empty text keeps pick
    // from dividing by zero.
    if (pick(15) == 0 && !out.empty()) out[pick(static_cast<int>(out.size()))] = ":.g"[pick(3)];
    return out;
}

TEST(IsIpv6Text, AgreesWithPythonOnGeneratedTexts) {
    std::mt19937 rng(20261216);
    // Edge cases chosen by hand come first, such as a gap beside eight groups, a leading zero in a
    // dotted part and a dotted part before the gap.
    std::vector<std::string> texts{"::",
                                   "::1",
                                   "1::",
                                   ":",
                                   ":::",
                                   "1:2:3:4:5:6:7:8",
                                   "1:2:3:4:5:6:7::",
                                   "1::2:3:4:5:6:7:8",
                                   "::ffff:1.2.3.4",
                                   "::1.2.3.04",
                                   "1.2.3.4::",
                                   "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255",
                                   "1:2:3:4:5:6:7:1.2.3.4"};
    while (texts.size() < 20000) texts.push_back(random_ipv6_like(rng));

    const std::string path = ::testing::TempDir() + "ipv6_texts.txt";
    {
        std::ofstream out(path);
        for (const auto& t : texts) out << t << '\n';
    }
    const std::string script_path = ::testing::TempDir() + "ipv6_judge.py";
    {
        std::ofstream script(script_path);
        // Prints 1 or 0 for each line in order. Only the line break is stripped, so an empty text
        // is judged as well.
        script << "import ipaddress, sys\n"
                  "for line in open(sys.argv[1]):\n"
                  "    try:\n"
                  "        ipaddress.IPv6Address(line.rstrip('\\n')); print(1)\n"
                  "    except ValueError:\n"
                  "        print(0)\n";
    }
    FILE* pipe = popen(("/usr/bin/python3 " + script_path + " " + path).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string verdicts;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) verdicts.append(buffer, n);
    // A script that broke off ends the test here, before its partial verdicts are compared.
    ASSERT_EQ(pclose(pipe), 0);
    std::remove(path.c_str());
    std::remove(script_path.c_str());

    std::size_t line = 0, valid = 0;
    int wrong = 0;
    // Each verdict is a digit and a line break, so verdict n is at position 2n.
    for (std::size_t i = 0; i + 1 < verdicts.size() && line < texts.size(); i += 2, ++line) {
        const bool python = verdicts[i] == '1';
        valid += python;
        // The counter rises only on a disagreement, and the first ten are reported.
        if (is_ipv6_text(texts[line]) != python && ++wrong <= 10) {
            ADD_FAILURE() << "'" << texts[line] << "': Python says " << python;
        }
    }
    // Without this, missing verdicts would leave some texts unchecked and the test would still
    // pass.
    EXPECT_EQ(line, texts.size());
    // More than 4000 of the 20000 must be valid; otherwise a checker that refuses nearly
    // everything would hardly be tested on what it should accept.
    EXPECT_GT(valid, texts.size() / 5) << "the generator makes enough addresses";
}

}  // namespace
}  // namespace qm::portable::diagnostics
