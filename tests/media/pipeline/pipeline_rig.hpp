#pragma once
// Pipelines over a scripted capture and a fake encode thread, for suites that cannot include the capture's
// headers beside the source listing's. Counts the threads and stop signals it was asked to make.

#include <atomic>
#include <chrono>
#include <memory>

#include "media/pipeline/fake_encoder.hpp"
#include "media/pipeline/video_pipeline.hpp"

namespace qm::media::testing {

struct PipelineRig {
    PipelineRig();
    ~PipelineRig();

    VideoPipelineConfig config(std::uint16_t fps = 60, CaptureTargetKind kind = CaptureTargetKind::Window) const {
        return {kind, 7, std::chrono::steady_clock::now(), fps, 0, VideoCodec::H264};
    }
    // The capture refuses to open with `error`.
    void fail_open(MediaError error);
    // The captured window goes away.
    void close_source();
    // A frame grabbed now.
    void deliver();

    std::shared_ptr<FakeEncoderScript> encoder = std::make_shared<FakeEncoderScript>();
    std::atomic<int> threads{0};
    std::atomic<int> stop_signals{0};
    std::chrono::milliseconds road_delay{0};
    VideoPipelineEnvironment environment;

  private:
    struct Capture;
    std::shared_ptr<Capture> capture_;
};

}  // namespace qm::media::testing
