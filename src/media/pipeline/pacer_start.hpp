#pragma once
// What the pipeline start hands to a new pacer thread, without the capture's own headers (the source
// listing's types and the capture's share names).

#include <cstdint>
#include <functional>
#include <memory>

#include "media/device.hpp"
#include "media/pipeline/encoder_launch.hpp"
#include "media/pipeline/event_sink.hpp"
#include "media/pipeline/records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

struct PacerEnvironment;

struct PacerStart {
    CaptureTargetKind kind{CaptureTargetKind::Window};
    std::uint64_t handle{0};
    rt::Instant epoch;
    std::uint16_t fps{60};
    std::uint8_t tier{0};
    VideoCodec codec{VideoCodec::H264};
    EventSink events;
    rt::ThreadSender<PacerReady> ready;
    std::shared_ptr<StopSignal> stop;
    std::shared_ptr<PipelineStats> stats;
    EncoderLauncher launch_encoder;  // replaces the environment's when set
};

// The closure of a new `media-pacer` thread; `environment` null: default_pacer_environment(). Releasing it
// unrun releases every channel end it holds.
std::move_only_function<void()> pacer_thread_body(PacerStart start, std::shared_ptr<const PacerEnvironment> environment,
                                                  rt::DoneNotifier done);

}  // namespace qm::media
