#pragma once
// A tile's decoder thread, `media-decode`: it takes the tile's access units, checks each one, decodes the
// accepted ones and hands every picture to the presenter over the tile's picture channel (capacity 1).
//
// It recovers from broken streams by waiting for the next IDR picture, from decoder failures by flushing
// (the first and second time in a row) and then resetting the decoder, and from device loss by asking the
// presenter for a new device; it publishes its counters in the tile's TileVideoShared and reports trouble
// as tile events.
//
// Guarantees:
// - It blocks at most 100 ms in a receive and 20 ms in a send before it looks at the stop flag again; a
//   decode that takes longer shows as a busy_since stamp older than the watchdog allows.
// - A fifth re-creation of the decoder (a size change or a reset) within 10 s ends the thread with
//   CodecError "decoder recreated too often".
// - An end without error (stop, or the queue closed) reports nothing; an end with an error reports Failed
//   with it, then Ended, then the DecoderEnded command, unless stop is set. An exception escaping the body
//   is reported as ThreadPanicked "media-decode".
// - Drops are reported at most every 250 ms with the count since the last report; without drops due,
//   trouble (a refused, skipped or failed unit) is reported as Dropped 0 at most every 300 ms.
//
// Linux: the start-up and ending calls of the platform decoder (COM, the media framework) have no
// counterpart and are no-ops. The thread keeps the normal scheduling class: decoding is processor work
// that a real-time class would let starve the engine, the page and the encoder.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/error.hpp"
#include "media/linux/avcodec_decoder.hpp"
#include "media/playback/h264_checker.hpp"
#include "media/playback/tile_records.hpp"
#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"

namespace qm::media {

// What the decoder asks of the presenter.
enum class DecoderCommandKind : std::uint8_t { DeviceLost, Ended };
struct DecoderCommand {
    DecoderCommandKind kind{DecoderCommandKind::Ended};
    std::uint64_t generation{0};  // DeviceLost: the generation of the lost device
    std::uint32_t tile{0};
};

// What the decoder reports of its tile.
enum class DecoderEventKind : std::uint8_t { Dropped, Failed, Ended };
struct DecoderEvent {
    DecoderEventKind kind{DecoderEventKind::Dropped};
    std::uint32_t tile{0};
    std::uint64_t count{0};           // Dropped
    std::optional<MediaError> error;  // Failed
};

struct DeviceUpdate {
    std::shared_ptr<PlaybackDevice> device;
};

struct StreamFormat {
    std::uint16_t width{0};
    std::uint16_t height{0};
    std::uint16_t frame_rate{0};
    VideoCodec codec{VideoCodec::H264};
    std::uint8_t profile_idc{0};
    std::uint8_t level_idc{0};
};

// Whether a stream format is one the bitstream checker takes: H.264 Baseline, Main or High, a level of
// the table, 16..4096 pixels a side.
bool has_bitstream_checker(const StreamFormat& format) noexcept;

// Queues a command for the presenter and wakes it; a command to a gone presenter is dropped unsignalled.
void send_stage_command(rt::ThreadSender<DecoderCommand>& commands, const WakeRecord& wake,
                        DecoderCommand command);

struct DecoderStart {
    rt::ThreadSender<DecodedPicture> pictures;
    rt::ThreadSender<DecoderCommand> commands;
    std::shared_ptr<WakeRecord> wake;
    std::shared_ptr<rt::ThreadReceiver<AccessUnit>> access_units;  // shared with the tile and later decoders
    rt::ThreadReceiver<DeviceUpdate> devices;
    std::function<void(DecoderEvent)> report;  // the stage's tile events
    StreamFormat format;
    rt::Instant epoch;
    std::shared_ptr<rt::Clock> clock;
    std::shared_ptr<PlaybackDevice> device;
    std::shared_ptr<TileVideoShared> shared;
    std::shared_ptr<DecoderControl> control;
    std::uint32_t tile{0};
    DecoderThreading threading{DecoderThreading::Single};
};

// The thread body.
void decode_thread_main(DecoderStart start);

// Microseconds since the epoch on the clock, 0 before it, saturating.
std::uint64_t stage_time_us(const rt::Clock& clock, rt::Instant epoch) noexcept;

}  // namespace qm::media
