#pragma once
// Media calls: media work on the blocking worker threads, never on the engine thread or the UI thread.
//
// Guarantees:
// - A call that makes media objects enters the media host first (`enter_media_host`); refused there, it
//   returns that error and does nothing else.
// - The work runs with panics caught: an exception escaping it becomes ThreadPanicked "media-call" (its
//   payload is discarded), and a call working on a MediaHolder marks that holder poisoned. The host is left
//   in every case, so the count of calls in progress returns to its value before the call.
// - The stop calls do not pass the gate: they make nothing, and must run even once the host has closed.
// Each call blocks its worker thread; engine tasks start them with BlockingPool::spawn_blocking and wait on
// the job's handle.

#include <expected>
#include <functional>
#include <memory>
#include <type_traits>
#include <vector>

#include "media/error.hpp"
#include "media/sources.hpp"
#include "node/forwarder.hpp"
#include "node/media_holder.hpp"
#include "node/media_host.hpp"

namespace qm::node {

inline constexpr const char* kMediaCallThread = "media-call";

// Runs `work` (returning std::expected<T, MediaError>) with panics caught.
template <class F>
auto run_catching_panics(F&& work) -> std::invoke_result_t<F&> {
    try {
        return work();
    } catch (...) {
        return std::unexpected(media::MediaError::thread_panicked(kMediaCallThread));
    }
}

// Enter the gate, run `work` with panics caught, leave.
template <class F>
auto run_media_call(MediaHostHandle host, F&& work) -> std::invoke_result_t<F&> {
    auto guard = enter_media_host(std::move(host));
    if (!guard) return std::unexpected(guard.error());
    return run_catching_panics(work);
}

// The same for work on a holder: a caught panic also marks the holder poisoned.
template <class F>
auto run_media_call_on_holder(MediaHostHandle host, MediaHolder& holder, F&& work) -> std::invoke_result_t<F&> {
    auto guard = enter_media_host(std::move(host));
    if (!guard) return std::unexpected(guard.error());
    auto result = run_catching_panics(work);
    if (!result && result.error() == media::MediaError::thread_panicked(kMediaCallThread)) holder.mark_poisoned();
    return result;
}

using SourceLister = std::function<std::expected<std::vector<media::CaptureSource>, media::MediaError>()>;
using SourceListResult = std::expected<std::vector<media::CaptureSource>, media::MediaError>;

// The blocking job behind listSources: the gate, then `lister` (the desktop's list_capture_sources unless a
// test gives another) with panics caught.
SourceListResult list_sources_call(MediaHostHandle host, const SourceLister& lister);

// The streamer's stop of a running pipeline or capture and of the forwarders that carry its output: the
// holder's stop operation on the locked slot (a panic inside it marks the holder poisoned; any other result
// is not reported), then every forwarder first to last. Returns the holder for the streamer's slot.
std::shared_ptr<MediaHolder> stop_media_output_call(ForwarderList forwarders, std::shared_ptr<MediaHolder> holder);

// The video and audio stops are the same job over their own holder and forwarders.
inline std::shared_ptr<MediaHolder> stop_video_pipeline_call(ForwarderList forwarders, std::shared_ptr<MediaHolder> holder) {
    return stop_media_output_call(std::move(forwarders), std::move(holder));
}
inline std::shared_ptr<MediaHolder> stop_audio_capture_call(ForwarderList forwarders, std::shared_ptr<MediaHolder> holder) {
    return stop_media_output_call(std::move(forwarders), std::move(holder));
}

}  // namespace qm::node
