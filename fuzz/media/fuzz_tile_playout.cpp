// The tile playout buffer under whatever the network delivers: each record of the input is one step of the
// audio thread, a packet (sequence jump, pts and arrival jitter, payload bytes that the decoder gets as they
// are), a settings change or a block of output. The mix must stay finite and within the gain's reach.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "media/playback/playout.hpp"

namespace {

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() | byte() << 8); }
};

qm::media::SharedBytes bytes_of(Input& in, std::size_t length) {
    length = std::min(length, in.size);
    qm::media::WritableBytes out(length + 1);
    out.append({in.data, length});
    in.data += length;
    in.size -= length;
    return std::move(out).freeze();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto made = qm::media::TilePlayout::create();
    if (!made) return 0;
    auto& playout = **made;
    qm::media::TileAudioShared shared;
    playout.pick_up_settings(shared);
    Input in{data, size};
    std::uint32_t seq = 0;
    std::uint64_t clock = 1'000'000;
    std::vector<float> mix(2 * 960);
    while (in.size > 0) {
        const std::uint8_t op = in.byte();
        switch (op & 3) {
            case 0:
            case 1: {
                seq += static_cast<std::int8_t>(in.byte());
                qm::media::PlayoutPacket packet;
                packet.seq = seq;
                packet.pts_us = static_cast<std::uint64_t>(seq) * 10'000 + in.byte();
                packet.arrival_us = clock + static_cast<std::uint64_t>(in.word()) * 10;
                packet.payload = bytes_of(in, in.byte());
                if (op & 4) packet.previous = bytes_of(in, in.byte());
                playout.intake(std::move(packet));
                break;
            }
            case 2:
                shared.minimum_delay_us.store(static_cast<std::uint32_t>(in.word()) * 100);
                shared.muted.store((op & 4) != 0);
                shared.volume.store(in.byte());
                playout.pick_up_settings(shared);
                break;
            default: {
                const std::size_t frames = 1 + in.word() % 960;
                std::fill(mix.begin(), mix.end(), 0.0f);
                playout.fill(std::span<float>(mix.data(), 2 * frames), frames, clock);
                for (std::size_t i = 0; i < 2 * frames; ++i) {
                    if (!std::isfinite(mix[i]) || std::fabs(mix[i]) > 1.5f) __builtin_trap();
                }
                clock += frames * 1'000'000 / 48'000;
                playout.publish(shared);
                break;
            }
        }
    }
    return 0;
}
