/*
 * Plays sound through a PulseAudio main loop that runs on the calling thread, with no thread of
 * its own. open_default() connects a context, finds the default sink and returns a device with a
 * corked stream; the caller then alternates between wait() and the device's buffer calls.
 * Callbacks run while the loop is being driven, so they share plain flags and strings with the
 * caller without a lock. The stop and device-change events are polled beside the library's
 * descriptors, which lets another thread end a wait. A device uses the backend's loop and must be
 * gone before the backend is.
 */
#include "media/linux/pulse_output.hpp"

#include <poll.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "media/playback/mixer_rules.hpp"

namespace qm::media {
namespace {

constexpr std::uint32_t kBytesPerFrame = 8;   // two 32-bit floats
constexpr std::uint32_t kBufferFrames = 960;  // 20 ms
// What the stream asks of the server in all: the server keeps part of it in the sink and grants the stream
// the rest (a null sink 30 ms). A stream buffer of 15 ms, which 20 ms got, ran dry several times a second on
// a loaded machine, and every time the sink went on without the stream, which then played that much later.
constexpr std::uint32_t kRequestedLatencyFrames = 2'400;  // 50 ms
// 10 ms at 48 kHz, used when the sink's own format differs from the stream's.
constexpr std::uint32_t kFallbackPeriodFrames = 480;
// One second at 48 kHz, the upper bound for the mix buffer however much the server grants.
constexpr std::uint32_t kMaxBufferFrames = 48'000;
constexpr auto kConnectLimit = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

MediaError unavailable() {
    return MediaError::audio_device_unavailable();
}

// Owns both the context and the stream from construction on, also when the stream never becomes
// ready, so a failed open needs nothing more than to drop the device.
class PulseDevice final : public RenderDevice {
  public:
    PulseDevice(pa_context* context, pa_stream* stream, std::string sink, std::uint32_t period,
                bool low_latency)
        : context_(context),
          stream_(stream),
          sink_(std::move(sink)),
          period_(period),
          low_latency_(low_latency) {}
    // The buffer the server granted (it may hold more than asked for); the one mix buffer is made for it.
    void take_granted_buffer() {
        // A grant of 11,520 bytes makes 1,440 frames (30 ms) and a mix buffer of 2,880 floats. The
        // lower clamp keeps room for at least one period. Called once the stream is ready, as the
        // server's figures are not known before.
        const pa_buffer_attr* granted = pa_stream_get_buffer_attr(stream_);
        const std::uint32_t bytes = granted ? granted->tlength : kBufferFrames * kBytesPerFrame;
        buffer_ = std::clamp<std::uint32_t>(bytes / kBytesPerFrame, period_, kMaxBufferFrames);
        mix_.assign(std::size_t{buffer_} * 2, 0.0F);
    }
    // Callbacks go first, since they hold raw pointers to this device or to the backend and
    // disconnecting would trigger some of them. The stream is released before the context it
    // belongs to.
    ~PulseDevice() override {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }

    bool healthy() const {
        return pa_context_get_state(context_) == PA_CONTEXT_READY &&
               pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    // Frames still queued, worked out from the free space: with a buffer of 1,440 frames and 7,680
    // writable bytes (960 frames), 480 are queued. The server may ask for more than the buffer
    // holds; capping at buffer_ keeps the subtraction from wrapping.
    std::expected<std::uint32_t, MediaError> padding() override {
        if (!healthy()) return std::unexpected(unavailable());
        const std::size_t writable = pa_stream_writable_size(stream_);
        if (writable == static_cast<std::size_t>(-1)) return std::unexpected(unavailable());
        const auto frames =
            static_cast<std::uint32_t>(std::min<std::size_t>(writable / kBytesPerFrame, buffer_));
        return buffer_ - frames;
    }
    std::uint32_t buffer_frames() const override { return buffer_; }
    // Hands out the start of the one mix buffer, so a span is overwritten by the next round and
    // must be filled and released before that.
    std::expected<std::span<float>, MediaError> get_buffer(std::uint32_t frames) override {
        if (frames > buffer_) return std::unexpected(unavailable());
        return std::span<float>(mix_.data(), std::size_t{frames} * 2);
    }
    // The frame count must not exceed what get_buffer() allowed, because it is not checked again
    // here. With no free callback given, the library copies the samples, so the mix buffer can be
    // reused at once.
    std::expected<void, MediaError> release_buffer(std::uint32_t frames, bool silent) override {
        if (silent) std::fill_n(mix_.begin(), std::size_t{frames} * 2, 0.0F);
        if (pa_stream_write(stream_, mix_.data(), std::size_t{frames} * kBytesPerFrame, nullptr, 0,
                            PA_SEEK_RELATIVE) < 0) {
            return std::unexpected(unavailable());
        }
        return {};
    }
    std::expected<std::uint64_t, MediaError> position_frames() override {
        pa_usec_t usec = 0;
        // Having no timing data yet is normal just after opening and counts as position 0; other
        // errors mean the device is lost.
        if (pa_stream_get_time(stream_, &usec) < 0) {
            if (pa_context_errno(context_) == PA_ERR_NODATA) return 0;  // no timing yet
            return std::unexpected(unavailable());
        }
        // 10,000 microseconds become 480 frames. Multiplying first keeps the fraction that an
        // early division would lose.
        return static_cast<std::uint64_t>(usec) * 48'000 / 1'000'000;
    }
    std::uint32_t period_frames() const override { return period_; }
    bool low_latency() const override { return low_latency_; }
    // Uncorks the stream that open_default() created corked. The request is merely sent: success
    // does not mean that sound is playing yet, and the reply is handled when the loop next runs.
    std::expected<void, MediaError> start() override {
        pa_operation* op = pa_stream_cork(stream_, 0, nullptr, nullptr);
        if (op == nullptr) return std::unexpected(unavailable());
        pa_operation_unref(op);
        return {};
    }

    const std::string& sink() const { return sink_; }
    // Reads and clears the request in one go, so that one write callback leads to one Render wake.
    bool take_wish() { return std::exchange(wants_data_, false); }
    void wish() { wants_data_ = true; }

  private:
    pa_context* context_;
    pa_stream* stream_;
    std::string sink_;
    std::uint32_t period_;
    bool low_latency_;
    std::uint32_t buffer_{kBufferFrames};
    std::vector<float> mix_;
    bool wants_data_{false};
};

class PulseOutput final : public OutputBackend {
  public:
    PulseOutput(std::string server, std::shared_ptr<ThreadEvent> stop,
                std::shared_ptr<ThreadEvent> device_changed)
        : server_(std::move(server)),
          stop_(std::move(stop)),
          device_changed_(std::move(device_changed)),
          loop_(pa_mainloop_new()) {
        // The loop keeps this object's address for its poll function, so the backend must stay
        // where it is. If the loop could not be made, open_default() reports the device as
        // unavailable.
        if (loop_) pa_mainloop_set_poll_func(loop_, &PulseOutput::poll_with_events, this);
    }
    ~PulseOutput() override {
        if (loop_) pa_mainloop_free(loop_);
    }

    std::expected<std::unique_ptr<RenderDevice>, MediaError> open_default() override {
        if (!loop_) return std::unexpected(unavailable());
        // One limit for all the steps: connecting, both sink lookups and the stream together get 5
        // s.
        const auto deadline = Clock::now() + kConnectLimit;
        pa_context* context = pa_context_new(pa_mainloop_get_api(loop_), "Quillmere");
        if (!context) return std::unexpected(unavailable());
        // For the failures before the device exists. Once the device has been made it owns the
        // context, and calling this as well would release it twice.
        auto drop_context = [&] {
            pa_context_disconnect(context);
            pa_context_unref(context);
        };
        if (pa_context_connect(context, server_.empty() ? nullptr : server_.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                               nullptr) < 0 ||
            !iterate_until(deadline,
                           [&] {
                               // A failed state ends the wait too, so a refused connection is
                               // reported at once. The state is checked again afterwards to tell
                               // the two apart.
                               const auto state = pa_context_get_state(context);
                               return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
                           }) ||
            pa_context_get_state(context) != PA_CONTEXT_READY) {
            drop_context();
            return std::unexpected(unavailable());
        }
        auto sink = default_sink(context, deadline);
        if (!sink) {
            drop_context();
            return std::unexpected(unavailable());
        }
        const auto sink_has = sink_format(context, *sink, deadline);
        // True when the sink already runs in the stream's format, so no conversion is needed; this
        // picks the period and is what low_latency() reports. A failed format query counts as not
        // native.
        const bool native = sink_has && sink_has->format == PA_SAMPLE_FLOAT32LE && sink_has->channels == 2 &&
                            sink_has->rate == 48'000;
        // The server has no engine period of its own to build on: the fundamental is one frame.
        const std::uint32_t period =
            native ? shared_stream_period(1, 1, kBufferFrames) : kFallbackPeriodFrames;

        const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, 48'000, 2};
        pa_channel_map map;
        pa_channel_map_init_stereo(&map);
        pa_stream* stream = pa_stream_new(context, "Quillmere", &format, &map);
        if (!stream) {
            drop_context();
            return std::unexpected(unavailable());
        }
        auto device = std::make_unique<PulseDevice>(context, stream, *sink, period, native);
        // Set before connecting, so that the server's first request for data is not missed.
        pa_stream_set_write_callback(
            stream, [](pa_stream*, std::size_t, void* self) { static_cast<PulseDevice*>(self)->wish(); },
            device.get());
        // Fields in order: maxlength, tlength, prebuf, minreq, fragsize, with -1 for the server's
        // default. tlength is 2,400 * 8 = 19,200 bytes; with the fallback period minreq is 480 * 8
        // = 3,840 bytes, so requests come about one period at a time.
        const pa_buffer_attr attr{static_cast<std::uint32_t>(-1), kRequestedLatencyFrames * kBytesPerFrame,
                                  static_cast<std::uint32_t>(-1), period * kBytesPerFrame,
                                  static_cast<std::uint32_t>(-1)};
        // The two timing flags keep pa_stream_get_time() supplied between server updates.
        // DONT_MOVE holds the stream on this sink, so that a new default is handled by reopening
        // on DeviceChanged. START_CORKED lets the caller fill the buffer before start().
        const auto flags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING |
            PA_STREAM_DONT_MOVE | PA_STREAM_START_CORKED);
        if (pa_stream_connect_playback(stream, sink->c_str(), &attr, flags, nullptr, nullptr) < 0 ||
            !iterate_until(deadline,
                           [&] {
                               const auto state = pa_stream_get_state(stream);
                               return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
                           }) ||
            !device->healthy()) {
            return std::unexpected(unavailable());  // the device takes the stream and the context with it
        }
        device->take_granted_buffer();
        // Set before the watch begins, because its callback compares the server's default with
        // this name.
        current_sink_ = *sink;
        watch_default_sink(context);
        return device;
    }

    // The order of the checks is the priority: stop, then data or a lost device, then a changed
    // default, then the time limit. The device may be null, and otherwise has to come from this
    // backend. A limit of zero still checks the events once.
    std::expected<OutputWake, MediaError> wait(RenderDevice* device, rt::Duration limit) override {
        auto* pulse = static_cast<PulseDevice*>(device);
        const auto deadline = Clock::now() + limit;
        for (;;) {
            if (stop_->is_set()) return OutputWake::Stop;
            // A lost device also wakes the caller for rendering, where padding() then returns the
            // error.
            if (pulse && (pulse->take_wish() || !pulse->healthy())) return OutputWake::Render;
            if (device_changed_->wait_for(rt::Duration::zero())) return OutputWake::DeviceChanged;
            const auto left = deadline - Clock::now();
            if (left <= rt::Duration::zero()) return OutputWake::Timeout;
            // At least one microsecond, so that a remainder smaller than that is not rounded down
            // to zero.
            const auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
            if (pa_mainloop_prepare(loop_, static_cast<int>(std::max<std::int64_t>(us, 1))) < 0 ||
                pa_mainloop_poll(loop_) < 0) {
                return std::unexpected(
                    MediaError::hresult("pa_mainloop_poll", hresult::from_os_error(poll_errno_)));
            }
            (void)pa_mainloop_dispatch(loop_);
        }
    }

    void close(std::unique_ptr<RenderDevice> device) override {
        device.reset();
        // Let the library finish what the disconnect queued.
        (void)pa_mainloop_iterate(loop_, 0, nullptr);
    }

  private:
    // The main loop's poll, with the stop and device-change events beside the library's descriptors, so
    // that either ends the wait at once.
    static int poll_with_events(pollfd* fds, unsigned long count, int timeout_ms, void* self) {
        auto& me = *static_cast<PulseOutput*>(self);
        // The library's entries keep their places at the front, so index i means the same
        // descriptor in both arrays when the results are copied back.
        me.fds_.assign(fds, fds + count);
        me.fds_.push_back(pollfd{me.stop_->fd(), POLLIN, 0});
        me.fds_.push_back(pollfd{me.device_changed_->fd(), POLLIN, 0});
        int ready = ::poll(me.fds_.data(), me.fds_.size(), timeout_ms);
        if (ready < 0) {
            // A signal counts as a poll without events; the calling loop then checks its
            // conditions and the time left again.
            if (errno == EINTR) return 0;
            me.poll_errno_ = errno;
            return -1;
        }
        // Counts the library's descriptors alone. If just the stop event fires, poll() returns 1
        // but this returns 0, because the library would otherwise look for a ready descriptor that
        // it does not know.
        int own = 0;
        for (unsigned long i = 0; i < count; ++i) {
            fds[i].revents = me.fds_[i].revents;
            if (fds[i].revents != 0) ++own;
        }
        return own;
    }

    // Drives the loop until done() holds; false on stop, deadline or a poll error. done() is
    // tested first, so a result that is already there counts even when stop has been set.
    template <class Done>
    bool iterate_until(Clock::time_point deadline, Done done) {
        while (!done()) {
            if (stop_->is_set() || Clock::now() >= deadline) return false;
            const auto left =
                std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
            // Sleeps at most 50 ms at a time, so the conditions are looked at again even when
            // nothing arrives.
            if (pa_mainloop_prepare(loop_, static_cast<int>(std::clamp<std::int64_t>(left, 1, 50'000))) < 0 ||
                pa_mainloop_poll(loop_) < 0) {
                return false;
            }
            (void)pa_mainloop_dispatch(loop_);
        }
        return true;
    }

    // Filled by callbacks while the asking function waits. It lives on that function's stack, so
    // an unfinished operation must be cancelled before the function returns.
    struct InfoWait {
        bool done{false};
        std::optional<std::string> sink;
        std::optional<pa_sample_spec> format;
    };

    std::optional<std::string> default_sink(pa_context* context, Clock::time_point deadline) {
        InfoWait wait;
        pa_operation* op = pa_context_get_server_info(
            context,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto& w = *static_cast<InfoWait*>(data);
                // An empty name is treated like a missing one.
                if (info && info->default_sink_name && *info->default_sink_name)
                    w.sink = info->default_sink_name;
                w.done = true;
            },
            &wait);
        if (!op) return std::nullopt;
        const bool finished = iterate_until(deadline, [&] { return wait.done; });
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        if (!finished || !wait.sink) return std::nullopt;
        // A default that names no sink (the last one unloaded) is no device.
        return sink_format(context, *wait.sink, deadline) ? wait.sink : std::nullopt;
    }

    std::optional<pa_sample_spec> sink_format(pa_context* context, const std::string& sink,
                                              Clock::time_point deadline) {
        InfoWait wait;
        pa_operation* op = pa_context_get_sink_info_by_name(
            context, sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* data) {
                auto& w = *static_cast<InfoWait*>(data);
                if (info) w.format = info->sample_spec;
                // The end of the list and an error both give a non-zero eol. For an unknown sink
                // the wait therefore ends at once with no format, which default_sink() relies on
                // to reject a name without a sink.
                if (eol != 0) w.done = true;
            },
            &wait);
        if (!op) return std::nullopt;
        const bool finished = iterate_until(deadline, [&] { return wait.done; });
        if (!finished) pa_operation_cancel(op);
        pa_operation_unref(op);
        return finished ? wait.format : std::nullopt;
    }

    // A change of the server's default sink away from ours sets the device-change event.
    void watch_default_sink(pa_context* context) {
        pa_context_set_subscribe_callback(
            context,
            [](pa_context* c, pa_subscription_event_type_t type, std::uint32_t, void* self) {
                if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SERVER) return;
                // The event says that something about the server changed, not what, so the default
                // sink's name is fetched and compared. Changes that leave the default alone are
                // ignored.
                pa_operation* op = pa_context_get_server_info(
                    c,
                    [](pa_context*, const pa_server_info* info, void* me) {
                        auto& output = *static_cast<PulseOutput*>(me);
                        if (info && info->default_sink_name &&
                            output.current_sink_ != info->default_sink_name) {
                            output.device_changed_->set();
                        }
                    },
                    self);
                // Gives up this reference without waiting; the library holds its own until the
                // answer has been delivered.
                if (op) pa_operation_unref(op);
            },
            this);
        // The result is not waited for: the device opens whether or not the subscription succeeds.
        pa_operation* op = pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr);
        if (op) pa_operation_unref(op);
    }

    std::string server_;
    std::shared_ptr<ThreadEvent> stop_;
    std::shared_ptr<ThreadEvent> device_changed_;
    pa_mainloop* loop_;
    std::vector<pollfd> fds_;
    // Keeps the error of the failed poll() for wait(), since the library's return value says only
    // that polling failed.
    int poll_errno_{0};
    std::string current_sink_;
};

}  // namespace

// Makes no contact with the server; that happens in open_default(). Both events must be non-null,
// as they are used without a check.
std::unique_ptr<OutputBackend> make_pulse_output(std::string server, std::shared_ptr<ThreadEvent> stop,
                                                 std::shared_ptr<ThreadEvent> device_changed) {
    return std::make_unique<PulseOutput>(std::move(server), std::move(stop), std::move(device_changed));
}

}  // namespace qm::media
