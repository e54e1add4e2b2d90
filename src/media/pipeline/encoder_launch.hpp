#pragma once
// How the pacer thread starts its encode thread and learns that the encoder is ready.
//
// The pacer chooses the size, bitrate and rate and hands over the receiving end of its request channel; the
// launcher spawns `media-encode` and waits for its one answer (at most `ready_limit`):
// - the control block: the encoder is ready, and the thread's join handle comes back with it;
// - an error: the thread is waited for (at most 5 s) and the error is returned;
// - no answer and the thread gone: its own error when it returned one, else ThreadPanicked "media-encode";
// - no answer in time: the thread is left running detached, ThreadTimeout "media-encode".
// Thread creation failing is Hresult "CreateThread". The pipeline wires the real encode thread in; tests use
// a fake.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "media/device.hpp"
#include "media/error.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

inline constexpr std::chrono::seconds kEncoderReadyLimit{5};
inline constexpr std::chrono::milliseconds kEncoderJoinLimit{700};

struct EncoderLaunch {
    CaptureDevice device;
    rt::Instant epoch;
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::uint32_t start_bitrate{0};
    std::uint16_t fps{60};  // the clamped rate, 10 to 120
    VideoCodec codec{VideoCodec::H264};
    rt::ThreadReceiver<EncodeRequest> requests;
    EventSink events;
    std::shared_ptr<PipelineStats> stats;
};

// The encode thread after a successful start.
class EncoderJoin {
  public:
    virtual ~EncoderJoin() = default;
    // Waits up to `limit` for the thread to end, then joins it and gives its result: finished, its error,
    // or ThreadPanicked "media-encode"; past the limit the thread is left detached and the answer is
    // ThreadTimeout "media-encode".
    virtual std::expected<void, MediaError> join_for(rt::Duration limit) = 0;
};

struct StartedEncoder {
    std::shared_ptr<EncoderControl> control;
    std::unique_ptr<EncoderJoin> thread;
};

using EncoderLauncher = std::function<std::expected<StartedEncoder, MediaError>(EncoderLaunch, rt::Duration ready_limit)>;

// The start bitrate of a tier and codec: halfway between the tier's low and high values.
std::uint32_t start_bitrate_for(std::uint8_t tier, VideoCodec codec) noexcept;

}  // namespace qm::media
