#pragma once
// An H.264 clip made by Debian's ffmpeg and cut into access units by ffprobe, for the suites that send it.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "p2p/bytes.hpp"
#include "support/debian_tools.hpp"
#include "support/facility.hpp"

namespace qm::transport::testing {

struct AccessUnit {
    std::size_t pos{0};
    std::size_t size{0};
    bool key{false};
};

inline std::string run_and_read(const std::string& command) {
    std::string out;
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// "size=49645|pos=0|flags=K_" per packet.
inline std::vector<AccessUnit> parse_packets(const std::string& text) {
    std::vector<AccessUnit> units;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        AccessUnit unit;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '|');) {
            auto eq = field.find('=');
            if (eq == std::string::npos) continue;
            auto key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "size") unit.size = std::stoul(value);
            if (key == "pos") unit.pos = std::stoul(value);
            if (key == "flags") unit.key = !value.empty() && value[0] == 'K';
        }
        if (unit.size > 0) units.push_back(unit);
    }
    return units;
}

inline p2p::Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return p2p::Bytes(std::istreambuf_iterator<char>(in), {});
}

inline bool clip_tools_present() {
    return qm::testing::debian_system(
               "command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
}

// A folder of its own under the system's temporary folder, removed with what it holds.
struct ClipDir {
    std::filesystem::path path;
    explicit ClipDir(const std::string& name)
        : path(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(path);
    }
    ~ClipDir() { std::filesystem::remove_all(path); }
    ClipDir(const ClipDir&) = delete;
    ClipDir& operator=(const ClipDir&) = delete;
};

struct Clip {
    std::filesystem::path file;
    p2p::Bytes bytes;
    std::vector<AccessUnit> units;
};

// Three seconds of 1280x720 at 60 frames per second, a key frame every 45, no B-frames, with the encoder's
// own rate or the options given (e.g. a bitrate); the units partition the file. Fails the calling test
// (fatally) when the clip cannot be made.
inline void make_clip(const std::filesystem::path& dir, Clip& clip, const std::string& rate_options = {}) {
    clip.file = dir / "clip.h264";
    ASSERT_EQ(qm::testing::debian_system(
                  "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=60 "
                  "-t 3 -c:v libx264 -preset ultrafast -g 45 -bf 0 " +
                  rate_options + " -f h264 '" + clip.file.string() + "'"),
              0);
    clip.units = parse_packets(run_and_read(
        "ffprobe -v error -show_entries packet=pos,size,flags -of compact=p=0 '" + clip.file.string() + "'"));
    clip.bytes = read_file(clip.file);
    ASSERT_EQ(clip.units.size(), 180u);
    std::size_t covered = 0;
    for (const auto& unit : clip.units) {
        ASSERT_EQ(unit.pos, covered);
        covered += unit.size;
    }
    ASSERT_EQ(covered, clip.bytes.size());
}

}  // namespace qm::transport::testing
