#pragma once
// The streamer's records of a live stream and of the media rebuilds that run beside the streamer task.
//
// - LiveRecord exists from the end of a successful go-live until the stop step ends; the stream counts as
//   live while it exists (the page sees "starting" until the first frame clears the start deadline).
// - A video restart or an audio job runs as a task of its own with the slot and the media half moved into
//   it; its output gives them back. A result of kMediaResultOk is success, anything else a NodeErrorKind.
// - An audio job's deadline (5 s after its start; none for a stop-only job) is dropped once it has passed:
//   the job stays the running one and is still installed when it ends.

#include <cstdint>
#include <optional>

#include "node/streamer/media_io.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"

namespace qm::node::streamer {

inline constexpr std::uint8_t kMediaResultOk = 255;
inline constexpr std::chrono::seconds kStartLimit{5};
inline constexpr std::chrono::seconds kAudioJobLimit{5};
inline constexpr std::chrono::milliseconds kAudioJobStopWaitFloor{200};

// End reasons of a stream, as the session hears them.
inline constexpr std::uint8_t kEndByUser = 0;
inline constexpr std::uint8_t kEndMediaFailure = 1;
inline constexpr std::uint8_t kEndEngineClosing = 2;

struct LiveRecord {
    VideoPipelineRequest pipeline;
    std::optional<rt::Instant> start_deadline;  // absent once the first frame was handled
    std::optional<rt::Instant> last_restart;
    bool audio_running{false};
};

// The media half and slot a rebuild gives back, with its result.
struct VideoRestartOutput {
    VideoPipelineSlot slot;
    MediaForwarding video;
    std::uint8_t result{kMediaResultOk};
};
struct AudioJobOutput {
    AudioCaptureSlot slot;
    MediaForwarding audio;
    std::uint8_t result{kMediaResultOk};
};

struct AudioJob {
    rt::JoinHandle<AudioJobOutput> task;
    rt::Instant started{};
    std::optional<rt::Instant> deadline;  // none for a stop-only job, and once it has passed
};

}  // namespace qm::node::streamer
