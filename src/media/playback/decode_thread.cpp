/*
 * Runs one tile's decoding loop: follow the newest device, receive an access unit, check it, feed
 * it to the decoder, and pass a resulting picture to the presenter. Everything tied to a device
 * lives in one state object that is discarded on device loss and rebuilt on the next device, while
 * the running totals outlive it. Errors that can be absorbed become outcomes inside the processing
 * step; the others travel up to the loop, which asks for a new device after a loss and ends the
 * thread for the rest. The busy stamp is set around decoder creation and unit processing, but not
 * while waiting for units or for room in the picture channel.
 */
#include "media/playback/decode_thread.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include "media/encoder/percentile_ring.hpp"

namespace qm::media {

namespace {

constexpr std::uint64_t kRecreateWindowUs = 10'000'000;
constexpr std::uint64_t kDropReportUs = 250'000;
constexpr std::uint64_t kTroubleNoticeUs = 300'000;
constexpr auto kReceiveLimit = std::chrono::milliseconds(100);
constexpr auto kSendLimit = std::chrono::milliseconds(20);

// What is remembered about a fed unit until its picture comes out, which may be several feeds
// later.
struct PendingEntry {
    bool present{false};
    std::uint64_t index{0};
    std::uint64_t media_time_us{0};
    std::uint64_t receive_time_us{0};
    std::uint64_t handover_time_us{0};
    std::uint32_t size{0};
};

// Decoding bound to one device.
struct DecodeState {
    // A ring addressed by feed index modulo 16. Feed 20 reuses slot 4, so a picture for feed 4
    // that comes out after that no longer finds its entry.
    std::array<PendingEntry, 16> pending{};
    std::optional<std::uint64_t> last_drop_report;
    std::uint32_t pending_drops{0};
    std::optional<std::uint64_t> last_trouble;
    std::unique_ptr<H264Decoder> decoder;
    std::optional<std::uint32_t> last_seq;
    std::unique_ptr<CheckerState> checker;
    // True from an accepted IDR until a gap, refusal, failure, resync request or end of sequence.
    // The checker gets it with each unit.
    bool synced{false};
    // Keeps counting through decoder resets, so an index is not reused within one state.
    std::uint64_t next_feed_index{0};
    std::uint64_t recreate_start{0};
    std::uint32_t recreate_count{0};
    std::uint64_t rejected{0};
    std::uint64_t dropped{0};
    std::uint32_t consecutive_failures{0};
    bool configured{false};
    std::uint16_t configured_width{0};
    std::uint16_t configured_height{0};
};

// Handled means a decoder failure was absorbed: the unit gave no picture, but the thread goes on.
// NoPicture is a successful feed whose picture is still to come.
enum class Outcome : std::uint8_t { Picture, NoPicture, Rejected, Skipped, Handled };

struct Processed {
    Outcome outcome{Outcome::NoPicture};
    std::optional<DecoderOutput> output;
    PendingEntry entry;
    std::uint32_t decode_us{0};
    std::optional<std::uint64_t> drop_report;  // the count reported
    bool trouble{false};
};

// Counters stop at their maximum, because a wrap to 0 would make a published total fall.
void bump(std::uint64_t& v) {
    if (v < std::numeric_limits<std::uint64_t>::max()) ++v;
}
void bump(std::uint32_t& v) {
    if (v < std::numeric_limits<std::uint32_t>::max()) ++v;
}
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

// Errors that flushing or resetting is not tried for. DeviceLost is among them so that it reaches
// run, which treats it apart from the others and keeps the thread alive.
bool is_fatal(MediaErrorKind kind) {
    return kind == MediaErrorKind::NotSupported || kind == MediaErrorKind::InvalidConfig ||
           kind == MediaErrorKind::NoHardwareDecoder || kind == MediaErrorKind::DeviceLost ||
           kind == MediaErrorKind::ThreadPanicked;
}

class DecodeThread {
  public:
    // Keeps a reference to the start record, which must therefore outlive this object.
    explicit DecodeThread(DecoderStart& start) : s_(start), device_(start.device) {}

    std::expected<void, MediaError> run();

  private:
    std::uint64_t now() const { return stage_time_us(*s_.clock, s_.epoch); }
    // Zero in busy_since stands for idle, so work that begins at time 0 is stamped 1.
    void set_busy() {
        s_.control->busy_since.store(std::max<std::uint64_t>(1, now()), std::memory_order_relaxed);
    }
    void set_idle() { s_.control->busy_since.store(0, std::memory_order_relaxed); }
    bool stopping() const { return s_.control->stop.load(std::memory_order_acquire); }

    std::expected<DecodeState, MediaError> create_state();
    std::expected<void, MediaError> follow_device();
    void end_state();
    std::expected<Processed, MediaError> process(const AccessUnit& unit);
    std::expected<Outcome, MediaError> handle_decode_failure(DecodeState& state, MediaError error,
                                                             std::uint64_t at);
    std::expected<void, MediaError> reset_decoder(DecodeState& state, std::uint64_t at);
    std::expected<void, MediaError> count_recreation(DecodeState& state, std::uint64_t at);
    std::optional<std::uint64_t> drop_report(DecodeState& state, std::uint64_t at);
    void hand_over(Processed& processed);

    DecoderStart& s_;
    std::shared_ptr<PlaybackDevice> device_;
    bool device_failed_{false};
    // Counts of states already ended. The published figure is this plus the current state's count,
    // so it does not drop back when a device is replaced.
    std::uint64_t total_rejected_{0};
    std::uint64_t total_dropped_{0};
    PercentileRing decode_times_;
    std::uint32_t since_percentile_{0};
    std::optional<DecodeState> state_;
};

// Verifies the device and format before building anything, then opens the decoder at the format's
// size. The state is still unconfigured afterwards, so the first accepted unit opens the decoder
// again with the size found in the stream.
std::expected<DecodeState, MediaError> DecodeThread::create_state() {
    if (!device_->video_support())
        return std::unexpected(MediaError::not_supported("D3D11 device without video support"));
    for (const char* operation :
         {"ID3D11Multithread", "MFCreateDXGIDeviceManager", "IMFDXGIDeviceManager::ResetDevice"}) {
        if (auto checked = device_->check(operation); !checked) return std::unexpected(checked.error());
    }
    if (!has_bitstream_checker(s_.format)) {
        return std::unexpected(MediaError::invalid_config("stream format has no bitstream checker"));
    }
    DecodeState state;
    state.decoder = std::make_unique<H264Decoder>(device_, s_.format.frame_rate, s_.threading);
    if (auto opened = state.decoder->open(s_.format.width, s_.format.height); !opened) {
        return std::unexpected(opened.error());
    }
    state.checker = make_checker_state(StreamLimits{kMaxAccessUnitBytes, s_.format.width, s_.format.height,
                                                    s_.format.profile_idc, s_.format.level_idc});
    return state;
}

// Adds the state's counts to the totals before destroying it; does nothing when there is no state.
void DecodeThread::end_state() {
    if (!state_) return;
    total_rejected_ = sat_add(total_rejected_, state_->rejected);
    total_dropped_ = sat_add(total_dropped_, state_->dropped);
    state_.reset();
}

// The window starts at its first re-creation and does not slide. Re-creations at 0, 3, 6 and 9 s
// count to four; another at 9.9 s is the fifth and fails, while one at 10 s opens a new window
// with count 1. A time before the window's start also opens a new one, which keeps the unsigned
// subtraction from wrapping.
std::expected<void, MediaError> DecodeThread::count_recreation(DecodeState& state, std::uint64_t at) {
    if (state.recreate_count == 0 || at < state.recreate_start ||
        at - state.recreate_start >= kRecreateWindowUs) {
        state.recreate_start = at;
        state.recreate_count = 1;
    } else {
        ++state.recreate_count;
    }
    if (state.recreate_count >= 5)
        return std::unexpected(MediaError::codec_error("decoder recreated too often"));
    return {};
}

// Closes the decoder without reopening it: with configured false, the next accepted unit does
// that. Pending entries are cleared so that no later picture can be matched to a unit fed before
// the reset. The cleanup is complete even when the re-creation count then ends the thread.
std::expected<void, MediaError> DecodeThread::reset_decoder(DecodeState& state, std::uint64_t at) {
    state.decoder->close();
    reset_checker(*state.checker);
    state.synced = false;
    state.configured = false;
    state.consecutive_failures = 0;
    for (PendingEntry& entry : state.pending) entry.present = false;
    return count_recreation(state, at);
}

// Counts the unit as dropped, gives up sync and picks the mildest repair. The first two failures
// in a row flush; the third resets the decoder, which also sets the failure count back to 0.
std::expected<Outcome, MediaError> DecodeThread::handle_decode_failure(DecodeState& state, MediaError error,
                                                                       std::uint64_t at) {
    if (is_fatal(error.kind)) return std::unexpected(error);
    bump(state.dropped);
    bump(state.pending_drops);
    state.synced = false;
    const std::uint32_t previous = state.consecutive_failures;
    bump(state.consecutive_failures);
    if (previous < 2) {
        // With no decoder there is nothing to flush, and the lost sync is the only consequence.
        if (!state.decoder->has_decoder()) return Outcome::Handled;
        auto flushed = state.decoder->flush();
        if (flushed) return Outcome::Handled;
        // A flush that fails for another reason than device loss falls through to the reset at
        // once.
        if (flushed.error().kind == MediaErrorKind::DeviceLost) return std::unexpected(flushed.error());
    }
    if (auto reset = reset_decoder(state, at); !reset) return std::unexpected(reset.error());
    return Outcome::Handled;
}

// Drops that are not yet due stay in pending_drops and go into a later report. The callers pass
// different times, run the current time and process the unit's handover time, so the time may lie
// before the last report; the first comparison catches that before the unsigned difference could
// wrap.
std::optional<std::uint64_t> DecodeThread::drop_report(DecodeState& state, std::uint64_t at) {
    if (state.pending_drops == 0) return std::nullopt;
    if (state.last_drop_report &&
        (at < *state.last_drop_report || at - *state.last_drop_report < kDropReportUs)) {
        return std::nullopt;
    }
    state.last_drop_report = at;
    const std::uint64_t count = state.pending_drops;
    state.pending_drops = 0;
    return count;
}

// Needs an existing state. It returns an error only for what the loop must act on; refused,
// skipped and absorbed units come back as outcomes.
std::expected<Processed, MediaError> DecodeThread::process(const AccessUnit& unit) {
    DecodeState& state = *state_;
    const std::uint64_t at = unit.handover_time_us;
    // The exchange takes the request and clears it in one step, so one request costs one loss of
    // sync.
    if (s_.shared->resync_requested.exchange(false, std::memory_order_acq_rel)) state.synced = false;
    set_busy();
    // After unit 7, unit 8 continues the stream and unit 9 breaks sync. The number is stored
    // either way, so a single gap is noticed once.
    if (state.last_seq && unit.seq != *state.last_seq + 1) state.synced = false;
    state.last_seq = unit.seq;

    Processed result;
    // The decision is a lambda so that its many early returns still pass through the trouble and
    // drop reporting below; only errors bypass it.
    auto decided = [&]() -> std::expected<Outcome, MediaError> {
        const CheckVerdict verdict = check_access_unit(*state.checker, unit.payload.bytes(), state.synced);
        if (verdict.kind == VerdictKind::Rejected) {
            state.synced = false;
            bump(state.rejected);
            bump(state.dropped);
            bump(state.pending_drops);
            return Outcome::Rejected;
        }
        // A skipped unit is not counted as dropped, though it can still raise a trouble notice.
        if (verdict.kind == VerdictKind::Skipped) return Outcome::Skipped;
        const AcceptedUnit& accepted = verdict.accepted;
        // The order matters: an IDR unit that also ends its sequence must leave the stream
        // unsynced.
        if (accepted.idr) state.synced = true;
        if (accepted.end_of_sequence) state.synced = false;

        if (accepted.sps_status != SpsStatus::Same || !state.configured) {
            // Only a size change of a configured decoder counts here. The first open is free, a
            // new SPS of the same size reopens uncounted, and a reset has already been counted by
            // reset_decoder.
            if (state.configured &&
                (accepted.width != state.configured_width || accepted.height != state.configured_height)) {
                if (auto counted = count_recreation(state, at); !counted)
                    return std::unexpected(counted.error());
            }
            if (auto opened = state.decoder->open(accepted.width, accepted.height); !opened) {
                return handle_decode_failure(state, opened.error(), at);
            }
            state.configured = true;
            state.configured_width = accepted.width;
            state.configured_height = accepted.height;
        }

        const std::uint64_t index = state.next_feed_index++;
        // Width in the low 16 bits, height in the high 16: 1280 × 720 becomes 0x02D00500.
        const std::uint32_t size =
            static_cast<std::uint32_t>(accepted.width) | (std::uint32_t{accepted.height} << 16);
        // Stored before the feed, because the feed may return this very unit's picture.
        state.pending[index % 16] =
            PendingEntry{true, index, unit.media_time_us, unit.receive_time_us, unit.handover_time_us, size};
        const auto started = std::chrono::steady_clock::now();
        auto fed = state.decoder->feed(unit.payload.bytes(), index, accepted.idr);
        const auto spent =
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        if (!fed) return handle_decode_failure(state, fed.error(), at);
        // The decoder took the unit but has no picture to give yet. That is a success, so it ends
        // a run of failures, and the entry stays pending.
        if (!*fed) {
            state.consecutive_failures = 0;
            return Outcome::NoPicture;
        }
        const std::int64_t f = (*fed)->frame_index;
        // A negative index is mapped to slot 0 only to form a valid reference; the next test
        // refuses it. That test also catches a slot since reused and a picture returned twice, as
        // an entry is marked absent once used.
        PendingEntry& entry = state.pending[static_cast<std::uint64_t>(f < 0 ? 0 : f) % 16];
        if (f < 0 || !entry.present || entry.index != static_cast<std::uint64_t>(f)) {
            return handle_decode_failure(state,
                                         MediaError::codec_error("decoder returned an unknown picture"), at);
        }
        entry.present = false;
        state.consecutive_failures = 0;
        result.entry = entry;
        result.output = std::move(*fed);
        result.decode_us = static_cast<std::uint32_t>(
            std::min<std::int64_t>(spent.count(), std::numeric_limits<std::uint32_t>::max()));
        return Outcome::Picture;
    }();
    if (!decided) return std::unexpected(decided.error());
    result.outcome = *decided;

    if (result.outcome == Outcome::Rejected || result.outcome == Outcome::Skipped ||
        result.outcome == Outcome::Handled) {
        // The stamp advances even when a drop report is due as well and takes the notice's place
        // in run.
        if (!state.last_trouble ||
            (at >= *state.last_trouble && at - *state.last_trouble >= kTroubleNoticeUs)) {
            result.trouble = true;
            state.last_trouble = at;
        }
    }
    result.drop_report = drop_report(state, at);
    return result;
}

// Delivers one picture and waits while the channel is full. It gives up only when the channel is
// closed or the thread is told to stop; the picture is then discarded.
void DecodeThread::hand_over(Processed& processed) {
    DecodedPicture picture;
    picture.keep_alive = processed.output->frame;
    picture.image = processed.output->image;
    picture.slice = processed.output->slice;
    picture.media_time_us = processed.entry.media_time_us;
    picture.receive_time_us = processed.entry.receive_time_us;
    picture.handover_time_us = processed.entry.handover_time_us;
    picture.decode_us = processed.decode_us;
    picture.size = processed.entry.size;
    picture.decoded_at_us = now();
    picture.generation = device_->generation();
    processed.output.reset();

    for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + kSendLimit;
        for (;;) {
            auto sent = s_.pictures.try_send(std::move(picture));
            if (sent) {
                // The presenter is signalled only once the time it set in wake_after has come;
                // before that the picture just lies in the channel.
                if (now() >= s_.wake->wake_after.load(std::memory_order_relaxed) && s_.wake->wake) {
                    s_.wake->wake->signal();
                }
                return;
            }
            if (sent.error().error == rt::RtError::Closed) return;
            // A failed send hands the picture back, and it must be moved into place again for the
            // next attempt.
            picture = std::move(sent.error().value);
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (stopping()) return;
        // The channel stayed full for the whole send limit, so the presenter is signalled
        // regardless of wake_after to make it take the waiting picture.
        if (s_.wake->wake) s_.wake->wake->signal();
    }
}

// Takes the newest device the supervisor sent and makes the decoding state on it when there is none. A lost
// device ends nothing here: the supervisor hears of it and sends the next one.
std::expected<void, MediaError> DecodeThread::follow_device() {
    // Draining the queue leaves the newest device in place. The old state ends before the device
    // is swapped, because its decoder was made on the old one.
    while (auto update = s_.devices.try_recv()) {
        end_state();
        device_ = std::move(update->device);
        device_failed_ = false;
    }
    // device_failed_ keeps the loop from retrying on a device already reported lost; only a new
    // device clears it.
    if (state_ || device_failed_) return {};
    set_busy();
    auto made = create_state();
    set_idle();
    if (!made) {
        if (made.error().kind != MediaErrorKind::DeviceLost) return std::unexpected(made.error());
        device_failed_ = true;
        if (!stopping()) {
            send_stage_command(s_.commands, *s_.wake,
                               {DecoderCommandKind::DeviceLost, device_->generation(), s_.tile});
        }
        return {};
    }
    state_ = std::move(*made);
    return {};
}

std::expected<void, MediaError> DecodeThread::run() {
    for (;;) {
        if (stopping()) return {};
        if (auto followed = follow_device(); !followed) return followed;

        // The limit on the wait lets the loop see a stop or a new device even when no units
        // arrive.
        auto unit = s_.access_units->recv_for(kReceiveLimit);
        if (!unit) {
            if (unit.error() == rt::RtError::Closed) return {};
            if (state_) {
                // Without this, drops held back by the report interval would stay unreported while
                // the stream is silent.
                if (auto count = drop_report(*state_, now())) {
                    s_.report(DecoderEvent{DecoderEventKind::Dropped, s_.tile, *count, std::nullopt});
                }
            }
            continue;
        }
        // A device sent while this thread waited for the unit comes first: a unit that follows a rebuild is
        // never decoded on the device that was lost.
        if (auto followed = follow_device(); !followed) return followed;
        // Units that arrive while there is no working device are taken and discarded, so the queue
        // does not fill with data that could not be decoded.
        if (!state_ || device_failed_) continue;

        std::expected<Processed, MediaError> processed =
            std::unexpected(MediaError::thread_panicked("media-decode"));
        try {
            processed = process(*unit);
        } catch (...) {
            processed = std::unexpected(MediaError::thread_panicked("media-decode"));
        }
        // The payload is let go before hand_over, which may wait a long time for room in the
        // channel.
        unit->payload = SharedBytes{};
        set_idle();
        if (stopping()) continue;
        if (!processed) {
            if (processed.error().kind != MediaErrorKind::DeviceLost)
                return std::unexpected(processed.error());
            // Ending the state first moves its counts into the totals; device_failed_ then makes
            // the loop idle until the next device comes.
            end_state();
            device_failed_ = true;
            send_stage_command(s_.commands, *s_.wake,
                               {DecoderCommandKind::DeviceLost, device_->generation(), s_.tile});
            continue;
        }
        s_.shared->rejected.store(sat_add(total_rejected_, state_->rejected), std::memory_order_relaxed);
        s_.shared->dropped.store(sat_add(total_dropped_, state_->dropped), std::memory_order_relaxed);
        // A due drop count takes precedence, so one unit leads to at most one Dropped event.
        if (processed->drop_report) {
            s_.report(
                DecoderEvent{DecoderEventKind::Dropped, s_.tile, *processed->drop_report, std::nullopt});
        } else if (processed->trouble) {
            s_.report(DecoderEvent{DecoderEventKind::Dropped, s_.tile, 0, std::nullopt});
        }
        if (processed->outcome == Outcome::Picture) {
            decode_times_.push(processed->decode_us);
            // The percentile is worked out on every eighth picture only, from the times in the
            // ring.
            if (++since_percentile_ == 8) {
                since_percentile_ = 0;
                s_.shared->decode_p95_us.store(decode_times_.p95(), std::memory_order_relaxed);
            }
            hand_over(*processed);
        }
    }
}

}  // namespace

// A false result makes create_state fail with InvalidConfig, which ends the thread.
bool has_bitstream_checker(const StreamFormat& format) noexcept {
    if (format.codec != VideoCodec::H264) return false;
    if (format.profile_idc != 66 && format.profile_idc != 77 && format.profile_idc != 100) return false;
    if (!level_limits(format.level_idc)) return false;
    auto side_ok = [](std::uint16_t v) { return v >= 16 && v <= 4096; };
    return side_ok(format.width) && side_ok(format.height);
}

void send_stage_command(rt::ThreadSender<DecoderCommand>& commands, const WakeRecord& wake,
                        DecoderCommand command) {
    // The command is queued before the signal, so a presenter that wakes finds it there.
    if (!commands.try_send(command)) return;  // a gone presenter: dropped, nothing signalled
    if (wake.wake) wake.wake->signal();
}

std::uint64_t stage_time_us(const rt::Clock& clock, rt::Instant epoch) noexcept {
    const rt::Instant now = clock.now();
    // Without this test a time before the epoch would turn into a huge unsigned number.
    if (now <= epoch) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - epoch).count());
}

void decode_thread_main(DecoderStart start) {
    std::expected<void, MediaError> ended = std::unexpected(MediaError::thread_panicked("media-decode"));
    try {
        // The object lives only inside the try block, so its decoder and channel work are finished
        // before any ending is reported below.
        DecodeThread thread(start);
        ended = thread.run();
    } catch (...) {
        ended = std::unexpected(MediaError::thread_panicked("media-decode"));
    }
    if (ended || start.control->stop.load(std::memory_order_acquire)) return;
    start.report(DecoderEvent{DecoderEventKind::Failed, start.tile, 0, ended.error()});
    start.report(DecoderEvent{DecoderEventKind::Ended, start.tile, 0, std::nullopt});
    send_stage_command(start.commands, *start.wake, {DecoderCommandKind::Ended, 0, start.tile});
}

}  // namespace qm::media
