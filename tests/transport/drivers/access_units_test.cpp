// Cutting an Annex B stream into access units: hand-made streams for each boundary rule, and a clip made by
// Debian's ffmpeg, whose units must equal ffprobe's packets (position, size and key flag).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <unistd.h>

#include "support/debian_tools.hpp"
#include "support/facility.hpp"
#include "transport/drivers/access_units.hpp"

namespace qm::transport {
namespace {

using Bytes = std::vector<std::uint8_t>;

// NAL units with 4-byte start codes (`long_code`) or 3-byte ones; a slice's second byte carries
// first_mb_in_slice: 0x88 starts a picture (ue 0), 0x48 continues one.
Bytes nal(std::uint8_t header, std::uint8_t second, bool long_code = true) {
    Bytes b = long_code ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
    // Four bytes follow the start code, so a unit is 8 bytes long with a long code and 7 with a
    // short one; the offsets in the cases below rest on that. The two filler bytes hold no zero
    // and cannot be taken for part of a start code.
    b.insert(b.end(), {header, second, 0xAB, 0xCD});
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The low five bits of a header byte are the NAL type: 0x67 & 0x1F is 7 (SPS), 0x68 gives 8, 0x06
// gives 6, 0x09 gives 9, 0x65 gives 5 (IDR) and 0x41 gives 1 (a non-IDR slice).
constexpr std::uint8_t kSps = 0x67, kPps = 0x68, kSei = 0x06, kAud = 0x09, kIdr = 0x65, kSlice = 0x41;
// In Exp-Golomb code a leading 1 bit is the value 0, as in 0x88 (1000 1000). 0x48 (0100 1000)
// begins with 010, which is 1, so that slice starts at a later macroblock.
constexpr std::uint8_t kFirst = 0x88, kNext = 0x48;

// Each expected unit reads offset, size, key flag; `leading` is the number of bytes ahead of the
// first start code.
struct Case {
    const char* name;
    Bytes stream;
    std::vector<AccessUnit> units;
    std::size_t leading{0};
};

TEST(AccessUnits, BoundariesFollowTheNalRules) {
    const auto sps = nal(kSps, 0x42), pps = nal(kPps, 0xCE), idr = nal(kIdr, kFirst), p = nal(kSlice, kFirst);
    // In the first case SPS, PPS and IDR make 3 * 8 = 24 bytes, and each P picture adds a unit of
    // 8. In the third, the SEI at 8 and the delimiter at 24 each join the slice after them, giving
    // units of 16.
    const std::vector<Case> cases = {
        {"parameter sets and an IDR, then two P pictures",
         cat({sps, pps, idr, p, p}),
         {{0, 24, true}, {24, 8, false}, {32, 8, false}}},
        {"a picture cut into two slices stays one unit",
         cat({idr, nal(kIdr, kNext), p, nal(kSlice, kNext)}),
         {{0, 16, true}, {16, 16, false}}},
        {"SEI and delimiter open a unit after a slice",
         cat({idr, nal(kSei, 0x05), p, nal(kAud, 0xF0), p}),
         {{0, 8, true}, {8, 16, false}, {24, 16, false}}},
        {"three-byte start codes",
         cat({nal(kIdr, kFirst, false), nal(kSlice, kFirst, false)}),
         {{0, 7, true}, {7, 7, false}}},
        {"bytes before the first start code belong to no unit",
         cat({Bytes{0xFF, 0xEE}, idr}),
         {{2, 8, true}},
         2},
        {"no start code at all", Bytes{1, 2, 3, 4}, {}, 4},
    };
    for (const auto& c : cases) {
        auto got = split_access_units(c.stream);
        EXPECT_EQ(got.units, c.units) << c.name;
        EXPECT_EQ(got.leading_bytes, c.leading) << c.name;
    }
}

// Yields an empty string if the command cannot be started; the caller then notices that packets
// are missing.
std::string run_and_read(const std::string& command) {
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(AccessUnits, EqualFfprobesPacketsOfAnEncodedClip) {
    const bool tools = qm::testing::debian_system(
                           "command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
    QM_REQUIRE_FACILITY("ffmpeg and ffprobe", tools, qm::testing::package("ffmpeg"));
    // The process id keeps test processes running at the same time from sharing a clip.
    const auto path =
        std::filesystem::temp_directory_path() / ("qm-units-" + std::to_string(::getpid()) + ".h264");
    // Declared before the encoder runs, so the clip is removed even when a failed assertion leaves
    // the test early.
    struct Cleanup {
        std::filesystem::path path;
        ~Cleanup() { std::filesystem::remove(path); }
    } cleanup{path};
    // Several slices per picture and SEI on key frames, so that every rule is exercised.
    ASSERT_EQ(qm::testing::debian_system(
                  "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=30 "
                  "-t 2 -c:v libx264 -preset ultrafast -g 20 -bf 0 -x264-params slices=3 -f h264 '" +
                  path.string() + "'"),
              0);
    std::ifstream in(path, std::ios::binary);
    const Bytes clip((std::istreambuf_iterator<char>(in)), {});

    std::vector<AccessUnit> expected;
    std::istringstream lines(run_and_read(
        "ffprobe -v error -show_entries packet=pos,size,flags -of csv=p=0 '" + path.string() + "'"));
    for (std::string line; std::getline(lines, line);) {
        AccessUnit unit;
        char flags[8] = {};
        // ffprobe prints the size before the position, whatever order the command names them in,
        // so the first number goes to `size`. A line without all three fields is skipped, and %7s
        // leaves room for the terminator.
        if (std::sscanf(line.c_str(), "%zu,%zu,%7s", &unit.size, &unit.offset, flags) != 3) continue;
        unit.key_frame = flags[0] == 'K';
        expected.push_back(unit);
    }
    // Two seconds at 30 frames a second. Checking the count first keeps two empty lists from
    // passing as equal.
    ASSERT_EQ(expected.size(), 60u);
    EXPECT_EQ(split_access_units(clip).units, expected);
}

}  // namespace
}  // namespace qm::transport
