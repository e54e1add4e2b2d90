#pragma once
// The video pipeline as media calls: the holder that keeps a pipeline, and the start that fills it.
//
// The video holder's object is the running VideoPipeline (present only while a pipeline is held), its
// companion the PipelineStats of the latest successful start (kept after that pipeline ended). Its stop
// operation is stop_video_pipeline, so stop_video_pipeline_call, a restart, and the last release of a
// holder that still holds a pipeline all stop it within 1 s.
//
// start_video_pipeline_call(host, holder, request, environment), on a blocking worker thread:
//   1. locks the holder (for the whole call, the pacer's hand-shake of up to 12 s and a 1 s stop included);
//   2. enters the media host: NotSupported "media objects on the UI thread" on the UI thread, Closed once
//      the host has closed; nothing else happens then;
//   3. refuses a poisoned holder with ThreadPanicked "media-call";
//   4. runs start_video_pipeline on the holder's slot with panics caught; a panic marks the holder
//      poisoned, runs the holder's stop operation on the slot (its result, and a panic inside it, dropped)
//      and gives ThreadPanicked "media-call";
//   5. on success replaces the companion with the new statistics;
//   6. leaves the host, then unlocks.
// Every error of start_video_pipeline comes back unchanged (InvalidConfig "frame rate out of range",
// AlreadyRunning, the pacer's start-up error, ThreadTimeout "media-pacer", ...).

#include <cstdint>
#include <expected>
#include <memory>

#include "media/pipeline/video_pipeline.hpp"
#include "media/sources.hpp"
#include "node/media_holder.hpp"
#include "node/media_host.hpp"

namespace qm::node {

struct VideoPipelineRequest {
    media::SourceId source;
    rt::Instant epoch;
    std::uint16_t fps{60};
    std::uint8_t tier{0};
    media::VideoCodec codec{media::VideoCodec::H264};
};

// A holder whose stop operation is stop_video_pipeline (NotRunning when it holds no pipeline).
std::shared_ptr<MediaHolder> make_video_pipeline_holder();

std::expected<media::VideoPipelineOutputs, media::MediaError> start_video_pipeline_call(
    MediaHostHandle host, const std::shared_ptr<MediaHolder>& holder, const VideoPipelineRequest& request,
    const media::VideoPipelineEnvironment& environment = {});

// The statistics of the latest successful start on this holder, or none before the first.
std::shared_ptr<media::PipelineStats> video_pipeline_stats(const std::shared_ptr<MediaHolder>& holder);

}  // namespace qm::node
