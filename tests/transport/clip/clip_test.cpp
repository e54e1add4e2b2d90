// An H.264 clip made by Debian's ffmpeg crosses from the streamer's frame sender to the viewer's intake
// access unit by access unit, over a real QUIC connection on loopback with real signatures: the viewer's
// output is byte-identical to the clip, and every header's key-frame bit equals ffprobe's key flag.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <asio/experimental/awaitable_operators.hpp>
#include <unistd.h>

#include "p2p/harness.hpp"
#include "support/facility.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/frames/frame_intake.hpp"

namespace qm::transport {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Task;

struct AccessUnit {
    std::size_t pos{0};
    std::size_t size{0};
    bool key{false};
};

std::string run_and_read(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

// "size=49645|pos=0|flags=K_" per packet.
std::vector<AccessUnit> parse_packets(const std::string& text) {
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

Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct Received {
    std::map<std::uint32_t, Bytes> payloads;
    std::map<std::uint32_t, bool> keys;
    std::size_t rejected{0};
};

Task<bool> stream_clip(std::shared_ptr<MediaLink> link, StreamFrameSigner& signer, const Bytes& clip,
                       const std::vector<AccessUnit>& units) {
    auto clock = rt::clock_for(co_await asio::this_coro::executor);
    bool all_sent = true;
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto payload = std::span(clip).subspan(units[i].pos, units[i].size);
        auto frame = signer.sign(payload, units[i].key, i * 16'667);
        if (!frame) co_return false;
        auto sent = co_await send_frame_on_stream(link, std::move(*frame), clock->now() + 3s);
        all_sent = all_sent && sent == FrameSendOutcome::Sent;
    }
    co_return all_sent;
}

Task<bool> watch_clip(std::shared_ptr<MediaLink> link, StreamFrameChecker checker, std::size_t expected,
                      Received& received) {
    while (received.payloads.size() < expected) {
        auto event = co_await receive_frame(link);
        if (std::holds_alternative<intake::FramesEnded>(event)) co_return false;
        auto* frame = std::get_if<ReceivedFrame>(&event);
        if (!frame) continue;
        if (checker.check(*frame) != FrameCheck::Accepted) {
            ++received.rejected;
            continue;
        }
        received.payloads[frame->header.frame_seq] = Bytes(frame->payload.bytes.begin(), frame->payload.bytes.end());
        received.keys[frame->header.frame_seq] = frame->header.key_frame();
    }
    co_return true;
}

Task<std::pair<bool, bool>> both(Task<bool> a, Task<bool> b) {
    using namespace asio::experimental::awaitable_operators;
    auto [x, y] = co_await (std::move(a) && std::move(b));
    co_return std::pair{x, y};
}

TEST(H264Clip, CrossesByteForByteWithItsKeyFrameFlags) {
    const bool tools = std::system("command -v ffmpeg >/dev/null 2>&1 && command -v ffprobe >/dev/null 2>&1") == 0;
    QM_REQUIRE_FACILITY("ffmpeg and ffprobe", tools, qm::testing::package("ffmpeg"));
    const auto dir = std::filesystem::temp_directory_path() / ("qm-clip-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};
    const auto clip_path = dir / "clip.h264";
    const auto out_path = dir / "received.h264";
    ASSERT_EQ(std::system(("ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=1280x720:rate=60 "
                           "-t 3 -c:v libx264 -preset ultrafast -g 45 -bf 0 -f h264 '" +
                           clip_path.string() + "'")
                              .c_str()),
              0);
    const auto units = parse_packets(run_and_read("ffprobe -v error -show_entries packet=pos,size,flags -of compact=p=0 '" +
                                                  clip_path.string() + "'"));
    const Bytes clip = read_file(clip_path);
    ASSERT_EQ(units.size(), 180u);
    std::size_t covered = 0;
    for (const auto& unit : units) {
        ASSERT_EQ(unit.pos, covered);  // the units partition the file
        covered += unit.size;
    }
    ASSERT_EQ(covered, clip.size());

    auto harness = p2p::testing::make_real_harness();
    auto pair = p2p::testing::connect_pair(*harness);
    ASSERT_TRUE(pair.client && pair.server);
    auto streamer_link = new_media_link(pair.server, pair.server->remote_identity(), true, std::nullopt);
    streamer_link->set_self(streamer_link);
    auto viewer_link = new_media_link(pair.client, pair.client->remote_identity(), true, std::nullopt);

    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5A);
    auto identity = std::make_shared<proto::Ed25519Signer>(seed);
    const proto::StreamId8 tag{{0xC0, 0xFF, 0xEE, 1, 2, 3, 4, 5}};
    StreamFrameSigner signer(identity, proto::VideoCodec::H264, tag);
    StreamFrameChecker checker(*proto::parse_public_key(identity->public_key()), tag);

    Received received;
    auto [sent, watched] = p2p::testing::run(
        harness->io(), both(stream_clip(streamer_link, signer, clip, units),
                            watch_clip(viewer_link, checker, units.size(), received)),
        std::chrono::seconds(60));
    EXPECT_TRUE(sent);
    ASSERT_TRUE(watched);
    EXPECT_EQ(received.rejected, 0u);

    {
        std::ofstream out(out_path, std::ios::binary);
        for (const auto& [seq, payload] : received.payloads) {
            out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
        }
    }
    EXPECT_EQ(std::system(("cmp -s '" + clip_path.string() + "' '" + out_path.string() + "'").c_str()), 0);
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_EQ(received.keys[static_cast<std::uint32_t>(i)], units[i].key) << "access unit " << i;
    }
    EXPECT_EQ(viewer_link->event_counts().get(LinkEvent::frames_received), units.size());
    EXPECT_EQ(streamer_link->event_counts().get(LinkEvent::frame_streams_abandoned), 0u);
}

}  // namespace
}  // namespace qm::transport
