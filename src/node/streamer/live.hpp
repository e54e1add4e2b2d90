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

#include "media/audio/audio_types.hpp"
#include "media/codec_settings.hpp"
#include "media/sources.hpp"
#include "node/command.hpp"
#include "node/event.hpp"
#include "node/streamer/media_io.hpp"
#include "node/streamer/tiers.hpp"
#include "proto/envelope.hpp"
#include "rt/clock.hpp"
#include "rt/task.hpp"
#include "session/streamer/session_types.hpp"

namespace qm::node::streamer {

inline constexpr std::uint8_t kMediaResultOk = 255;
inline constexpr std::chrono::seconds kStartLimit{5};
inline constexpr std::chrono::seconds kAudioJobLimit{5};
inline constexpr std::chrono::milliseconds kAudioJobStopWaitFloor{200};
inline constexpr std::chrono::seconds kAddressWaitLimit{2};
inline constexpr std::chrono::milliseconds kSourceListingLimit{500};
inline constexpr std::chrono::seconds kRestartSpacing{60};
inline constexpr std::chrono::seconds kVideoRestartLimit{5};
inline constexpr std::uint16_t kLiveFrameRate = 60;
// The capability figure from which one program's sound can be captured on its own.
inline constexpr std::int64_t kGameAudioCapability = 20'348;

// End reasons of a stream, as the session hears them.
inline constexpr std::uint8_t kEndByUser = 0;
inline constexpr std::uint8_t kEndMediaFailure = 1;
inline constexpr std::uint8_t kEndEngineClosing = 2;

struct LiveRecord {
    VideoPipelineRequest pipeline;
    std::optional<rt::Instant> start_deadline;  // absent once the first frame was handled
    std::optional<rt::Instant> last_restart;
    bool audio_running{false};
    std::optional<rt::Instant> went_live;
    std::uint8_t preset{0};
    proto::StreamId8 stream_id{};
    session::streamer::StreamSettings
        settings;  // checked by the go-live, handed to the session at the first frame
    session::streamer::EndpointAddress address;        // the endpoint's snapshot for the first invite
    std::optional<media::AudioPacket> previous_audio;  // the fan-out's redundant copy
    std::uint32_t audio_seq{0};
    AutoTier auto_tier;           // armed at the first frame; its ceiling is unset (no changes) until then
    bool auto_quality{false};     // the go-live asked for the automatic tier
    std::optional<Rung> picture;  // the size and rate of the frames going out, from the first one on
};

// What the captured source's sound is, for the audio capture start.
struct SourceProcess {
    enum class Kind : std::uint8_t { GameProcess, WholeSystem, NoCapture, Failed };
    Kind kind{Kind::NoCapture};
    std::uint32_t process_id{0};
    NodeErrorKind failure{NodeErrorKind::Internal};
};

// The lookup's decision over a finished listing: the source's entry by kind and number (a synthetic source
// by its kind alone); no entry: sourceNotFound; an entry without a process: unsupported.
SourceProcess source_process_in(const std::vector<media::CaptureSource>& sources, media::SourceId source);

// The settings checks of a go-live, in their order; false at the first that fails.
bool go_live_settings_valid(const session::streamer::StreamSettings& settings) noexcept;

// The level a stream announces: the first row of the codec's level table that holds the preset's picture at
// `fps` (H.264 counts macroblocks, width / 16 by (height + 8) / 16; the others pixels), or the frame's own
// level when that is higher or no row holds it. A later tier rise then stays within the announced level.
std::uint8_t stream_level(media::VideoCodec codec, std::uint8_t preset, std::uint16_t fps,
                          std::uint8_t frame_level) noexcept;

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
    AudioMode mode{AudioMode::None};      // the mode it starts the capture for
};

}  // namespace qm::node::streamer
