/*
 * Records sound through the PulseAudio client library, either from the default sink's monitor or
 * as a mix of one process tree's sink inputs. The opener makes a connection and hands it to a
 * stream object, whose open() sets up the recording under the connection's lock. After that,
 * callbacks on the loop's thread stamp the sound and push it into a queue, then set an event on
 * which the reader waits. A lost server reaches the reader the same way, as an invalidated queue
 * plus the event. Both stream destructors stop the loop before they release what the callbacks
 * use.
 */
#include "media/linux/pulse_capture.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "media/linux/captured_fragment_queue.hpp"
#include "media/linux/mix_accumulator.hpp"
#include "media/linux/process_tree.hpp"

namespace qm::media {

// Used on the fallback path, where samples arrive in the device's own format. Anything else, such
// as 24-bit or big-endian samples, gives nullopt, which open() turns into the NotSupported error.
std::optional<SampleKind> accepted_mix_format(pa_sample_format_t format) noexcept {
    switch (format) {
        case PA_SAMPLE_S16LE: return SampleKind::Int16;
        case PA_SAMPLE_FLOAT32LE: return SampleKind::Float32;
        default: return std::nullopt;
    }
}

namespace {

using Clock = std::chrono::steady_clock;
// One frame is 2 channels of 4 bytes, so 8 bytes; member_readable divides by that.
constexpr pa_sample_spec kFloatStereo48k{PA_SAMPLE_FLOAT32LE, 48'000, 2};

// In units of 100 ns, so 1 ms is 10,000. The steady clock does not jump when the wall clock is
// set, which keeps positions comparable.
std::uint64_t monotonic_100ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count() / 100);
}

// 10 ms fragments from the server.
pa_buffer_attr record_attributes(const pa_sample_spec& sample_format) {
    // A value of -1 leaves the choice to the server; tlength, prebuf and minreq matter to playback
    // streams alone. For 48 kHz float stereo, 10 ms are 480 frames of 8 bytes, so fragsize is
    // 3,840.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &sample_format));
    return attr;
}

// What both kinds of stream share: the connection, the hand-over queue and the event.
class PulseStreamBase : public AudioCaptureStream {
  public:
    // The connection's loop is already running here, so the context may have failed before a
    // callback was registered. Registering and then checking failed() under one lock closes that
    // gap: a failure is seen either by the check or by the callback.
    PulseStreamBase(std::unique_ptr<PulseConnection> connection, std::unique_ptr<AutoResetEvent> event)
        : connection_(std::move(connection)), event_(std::move(event)) {
        PulseConnection::Lock lock(*connection_);
        connection_->on_failure([this] { invalidate(); });
        if (connection_->failed()) invalidate();
    }

    WaitableEvent& stream_event() override { return *event_; }
    AudioStreamFormat format() const override { return format_; }
    std::expected<std::uint32_t, MediaError> next_packet_size() override { return queue_.next_packet_size(); }
    std::expected<CapturedPacket, MediaError> get_buffer() override { return queue_.front(); }
    // The oldest fragment is removed whole, so the frame count passed in plays no part.
    std::expected<void, MediaError> release_buffer(std::uint32_t) override { return queue_.pop(); }

  protected:
    // The queue is marked before the event is set, so that a reader woken by it finds the queue
    // already invalidated.
    void invalidate() {
        queue_.invalidate();
        event_->set();
    }
    // Runs on the loop's thread. The push comes before the event: the other way round, the reader
    // could wake, find nothing and sleep again with the fragment left lying. Null data marks a
    // hole of that many frames.
    void deliver(const void* data, std::uint32_t frames, std::uint64_t position) {
        queue_.push(data, frames, position);
        event_->set();
    }
    // Called under the lock, or from a constructor before any stream exists, so no read callback
    // sees a half-written format.
    void set_format(const AudioStreamFormat& format) {
        format_ = format;
        queue_.set_frame_bytes(format.frame_bytes());
        format_known_ = true;
    }

    // Declared first and therefore destroyed last, after the queue and the event that its
    // callbacks use. That is why the derived destructors have to stop the loop themselves.
    std::unique_ptr<PulseConnection> connection_;
    std::unique_ptr<AutoResetEvent> event_;
    CapturedFragmentQueue queue_{8};
    AudioStreamFormat format_{};
    bool format_known_{false};  // data read before it (the fallback's format is known once ready) waits
};

// The callbacks are removed first because disconnecting changes the stream's state and could call
// into an owner that is being torn down. Needs the lock held or the loop stopped. The pointer is
// nulled, so a second call does nothing.
void release_stream(pa_stream*& stream) {
    if (stream == nullptr) return;
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// ---- the whole mix -----------------------------------------------------------------------------------

class SystemMixStream final : public PulseStreamBase {
  public:
    using PulseStreamBase::PulseStreamBase;
    // No lock is taken: stopping waits for the loop's thread, which itself needs the lock to
    // finish. Once it has stopped, the stream can be released without one.
    ~SystemMixStream() override {
        connection_->stop_loop();
        release_stream(stream_);
    }

    // Tries up to two streams on the same monitor. All waits share one deadline, so a slow first
    // attempt leaves less time for the second.
    std::expected<void, MediaError> open(const PulseOptions& options, const WaitableEvent& stop,
                                         PulseConnection::Deadline deadline) {
        PulseConnection::Lock lock(*connection_);
        auto monitor = default_monitor(lock, stop, deadline);
        if (!monitor) return std::unexpected(monitor.error());
        if (!options.force_mix_format_fallback &&
            connect_record(lock, *monitor, kFloatStereo48k, PA_STREAM_NOFLAGS, stop, deadline)) {
            // The server converts to exactly what was requested, so there is no need to ask the
            // stream for its format.
            set_format({48'000, 2, SampleKind::Float32});
            return {};
        }
        // A failed attempt leaves its stream in stream_, which the next connect_record overwrites,
        // so it must be released here. When the fallback is forced the pointer is still null and
        // nothing happens.
        release_stream(stream_);
        if (stop.is_set() || connection_->failed()) return std::unexpected(MediaError::audio_device_unavailable());
        // With these flags the device's own format, rate and channel count replace the ones in the
        // request, so kFloatStereo48k merely fills the argument.
        const auto fixed = static_cast<pa_stream_flags_t>(PA_STREAM_FIX_FORMAT | PA_STREAM_FIX_RATE | PA_STREAM_FIX_CHANNELS);
        if (!connect_record(lock, *monitor, kFloatStereo48k, fixed, stop, deadline)) {
            return std::unexpected(MediaError::audio_device_unavailable());
        }
        // Asked of the stream once it is ready, because the request no longer describes it: a
        // 16-bit stereo sink at 44.1 kHz yields rate 44,100, 2 channels and Int16.
        const pa_sample_spec* sample_format = pa_stream_get_sample_spec(stream_);
        if (sample_format == nullptr) return std::unexpected(MediaError::audio_device_unavailable());
        const auto kind = accepted_mix_format(sample_format->format);
        if (!kind) return std::unexpected(MediaError::not_supported("audio device mix format"));
        set_format({sample_format->rate, static_cast<std::uint16_t>(sample_format->channels), *kind});
        return {};
    }

  private:
    // The monitor source of the default sink, by name.
    std::expected<std::string, MediaError> default_monitor(PulseConnection::Lock& lock, const WaitableEvent& stop,
                                                           PulseConnection::Deadline deadline) {
        // May live on the stack although the loop's thread writes to it: wait_operation cancels a
        // query that has not finished, and a cancelled query does not call back.
        struct Found {
            std::string sink;
            std::string monitor;
        } found;
        auto* server_op = pa_context_get_server_info(
            connection_->context(),
            [](pa_context*, const pa_server_info* info, void* raw) {
                // The name is copied because the info belongs to the library and is valid only
                // during the callback.
                if (info != nullptr && info->default_sink_name != nullptr) static_cast<Found*>(raw)->sink = info->default_sink_name;
            },
            &found);
        // A query can succeed and still bring no name, when the server has no default sink, so
        // both are checked.
        if (!connection_->wait_operation(lock, server_op, stop, deadline) || found.sink.empty()) {
            return std::unexpected(MediaError::audio_device_unavailable());
        }
        auto* sink_op = pa_context_get_sink_info_by_name(
            connection_->context(), found.sink.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* raw) {
                if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
                    static_cast<Found*>(raw)->monitor = info->monitor_source_name;
                }
            },
            &found);
        if (!connection_->wait_operation(lock, sink_op, stop, deadline) || found.monitor.empty()) {
            return std::unexpected(MediaError::audio_device_unavailable());
        }
        return found.monitor;
    }

    // Creates stream_ and waits until it is ready or has failed. On false the stream may remain in
    // stream_, for open() or the destructor to release.
    bool connect_record(PulseConnection::Lock& lock, const std::string& monitor, const pa_sample_spec& sample_format,
                        pa_stream_flags_t extra, const WaitableEvent& stop, PulseConnection::Deadline deadline) {
        stream_ = pa_stream_new(connection_->context(), "Quillmere sound capture", &sample_format, nullptr);
        if (stream_ == nullptr) return false;
        pa_stream_set_state_callback(stream_, &SystemMixStream::state_changed, this);
        pa_stream_set_read_callback(stream_, &SystemMixStream::readable, this);
        const pa_buffer_attr attr = record_attributes(sample_format);
        // ADJUST_LATENCY asks the server to set up the source's latency to suit the 10 ms
        // fragments. DONT_MOVE ties the stream to this monitor, so that losing the sink ends the
        // stream.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE | extra);
        if (pa_stream_connect_record(stream_, monitor.c_str(), &attr, flags) < 0) return false;
        // Any state after CREATING ends the wait, failure included, so a refusal does not use up
        // the deadline. The state is then read again to tell the two apart.
        const bool settled = connection_->wait_until(
            lock, [&] { return pa_stream_get_state(stream_) != PA_STREAM_CREATING; }, stop, deadline);
        return settled && pa_stream_get_state(stream_) == PA_STREAM_READY;
    }

    static void state_changed(pa_stream* stream, void* raw) {
        auto* self = static_cast<SystemMixStream*>(raw);
        const auto state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) self->invalidate();
    }

    // Works in two passes: the first empties the stream and counts frames, the second stamps and
    // delivers. The total has to be known first, because the age of the first fragment reaches to
    // the end of the whole batch.
    static void readable(pa_stream* stream, std::size_t, void* raw) {
        auto* self = static_cast<SystemMixStream*>(raw);
        // Returning without a peek leaves the data in the stream for a later read. It also keeps
        // the divisions by frame size and sample rate away from an unset format.
        if (!self->format_known_) return;
        const std::size_t frame_bytes = self->format_.frame_bytes();
        // Everything readable now had arrived by now: the last frame is stamped with the time of this read,
        // each fragment with that time less the duration from its first frame to the end. (The server's
        // latency figure for a monitor counts the sink's playback buffer, which says nothing about when the
        // sound was rendered.)
        std::vector<std::pair<std::vector<std::byte>, std::uint32_t>> fragments;
        std::uint64_t total_frames = 0;
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            // Zero bytes means the stream is empty and there is nothing to drop. Null data with a
            // byte count is a hole, which has to be dropped like data or the next peek would
            // return it again.
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            const auto frames = static_cast<std::uint32_t>(bytes / frame_bytes);
            std::vector<std::byte> copy;  // empty: a hole, delivered as silence
            if (data != nullptr) copy.assign(static_cast<const std::byte*>(data), static_cast<const std::byte*>(data) + bytes);
            fragments.emplace_back(std::move(copy), frames);
            total_frames += frames;
            // The peeked memory is no longer valid after this, hence the copy above.
            pa_stream_drop(stream);
        }
        std::uint64_t before = 0;
        // For fragments of 480 and 240 frames at 48 kHz the total is 720, so the first is stamped
        // 720 frames (15 ms) back and the second 240 frames (5 ms).
        for (auto& [bytes, frames] : fragments) {
            self->deliver(bytes.empty() ? nullptr : bytes.data(), frames, self->read_time_position(total_frames - before));
            before += frames;
        }
    }

    std::uint64_t read_time_position(std::uint64_t frames_to_end) const {
        const std::uint64_t now = monotonic_100ns();
        // 480 frames at 48,000 Hz give 480 * 10,000,000 / 48,000 = 100,000 units, which is 10 ms.
        // An age beyond the clock's value gives 0 below instead of wrapping round.
        const std::uint64_t age = frames_to_end * 10'000'000 / format_.sample_rate;
        return now > age ? now - age : 0;
    }

    pa_stream* stream_{nullptr};
};

// ---- one program's sound -----------------------------------------------------------------------------

class ProcessTreeStream final : public PulseStreamBase {
  public:
    ProcessTreeStream(std::unique_ptr<PulseConnection> connection, std::unique_ptr<AutoResetEvent> event,
                      std::uint32_t root)
        : PulseStreamBase(std::move(connection), std::move(event)), root_(root) {
        // Known from the start, because each member stream is requested in this one format
        // whatever its program plays.
        set_format({48'000, 2, SampleKind::Float32});
    }
    // Streams and queries hold raw pointers to the members and through them to this object, so the
    // loop stops before any of them is released.
    ~ProcessTreeStream() override {
        connection_->stop_loop();
        for (auto& [index, member] : members_) release_member(*member);
        pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    }

    // Subscribing comes before listing: a sink input that appears between the two is then reported
    // by an event, where the reverse order would miss it. One that is seen both ways is recognised
    // by its index in sink_input().
    std::expected<void, MediaError> open(const WaitableEvent& stop, PulseConnection::Deadline deadline) {
        PulseConnection::Lock lock(*connection_);
        pa_context_set_subscribe_callback(connection_->context(), &ProcessTreeStream::changed, this);
        auto* subscribed = pa_context_subscribe(connection_->context(), PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr);
        if (!connection_->wait_operation(lock, subscribed, stop, deadline)) {
            return std::unexpected(MediaError::audio_device_unavailable());
        }
        // Success means that the list was gone through. Having no matching sink input is fine, and
        // the members' own streams may still be connecting.
        auto* listed = pa_context_get_sink_input_info_list(connection_->context(), &ProcessTreeStream::sink_input, this);
        if (!connection_->wait_operation(lock, listed, stop, deadline)) {
            return std::unexpected(MediaError::audio_device_unavailable());
        }
        return {};
    }

  private:
    // One captured sink input. Callbacks receive its address, so it stays at one place on the heap
    // until its stream and query have been released.
    struct Member {
        ProcessTreeStream* owner;
        std::uint32_t sink_input;
        std::uint32_t sink;
        pa_stream* stream{nullptr};
        pa_operation* sink_query{nullptr};  // cancelled if the member goes first
    };

    // The subscription covers sink inputs alone, so the index names one. Events carry no details;
    // new and changed inputs are therefore looked up, and the answer takes the same path as the
    // first listing.
    static void changed(pa_context* context, pa_subscription_event_type_t event, std::uint32_t index, void* raw) {
        auto* self = static_cast<ProcessTreeStream*>(raw);
        const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
            self->drop_member(index);
            return;
        }
        if (auto* op = pa_context_get_sink_input_info(context, index, &ProcessTreeStream::sink_input, self)) {
            pa_operation_unref(op);
        }
    }

    static void sink_input(pa_context*, const pa_sink_input_info* info, int eol, void* raw) {
        if (eol != 0 || info == nullptr) return;
        auto* self = static_cast<ProcessTreeStream*>(raw);
        const char* pid_text = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID);
        std::uint32_t pid = 0;
        // Without a readable process id the sink input cannot be placed in the tree and is
        // skipped.
        if (pid_text == nullptr || std::sscanf(pid_text, "%u", &pid) != 1) return;
        const auto existing = self->members_.find(info->index);
        if (existing != self->members_.end()) {
            // Other changes, such as volume, arrive here too. On the same sink the running stream
            // is left alone and /proc is not read.
            if (existing->second->sink == info->sink) return;
            self->drop_member(info->index);  // moved to another sink: follow it
        }
        // Read afresh, so that children started after open() count. An input turned away here is
        // looked at again on its next change event.
        if (!process_tree(self->root_).contains(pid)) return;
        self->add_member(*info);
    }

    // Takes two steps, because a sink input names its sink while recording needs that sink's
    // monitor source: the sink is queried here and the stream is connected in the callback.
    void add_member(const pa_sink_input_info& info) {
        auto member = std::make_unique<Member>(Member{this, info.index, info.sink});
        // The monitor source of the sink input's sink, by index, then the stream on it.
        auto* op = pa_context_get_sink_info_by_index(
            connection_->context(), info.sink,
            [](pa_context* context, const pa_sink_info* sink, int eol, void* raw) {
                auto* m = static_cast<Member*>(raw);
                if (eol != 0 || sink == nullptr || m->stream != nullptr) return;
                m->owner->connect_member(context, *m, sink->monitor_source);
            },
            member.get());
        if (op == nullptr) return;
        member->sink_query = op;
        // The query's answer cannot overtake these lines: they run on the loop's thread, which
        // would also deliver it. The member is therefore registered before its stream exists.
        accumulator_.add_member(info.index, Clock::now());
        members_[info.index] = std::move(member);
    }

    void connect_member(pa_context* context, Member& m, std::uint32_t monitor_source) {
        m.stream = pa_stream_new(context, "Quillmere program capture", &kFloatStereo48k, nullptr);
        if (m.stream == nullptr) return;
        // Narrows the recording to this one sink input and must come before the connect; otherwise
        // the monitor would deliver everything the sink plays.
        pa_stream_set_monitor_stream(m.stream, m.sink_input);
        pa_stream_set_read_callback(m.stream, &ProcessTreeStream::member_readable, &m);
        pa_stream_set_state_callback(m.stream, &ProcessTreeStream::member_state, &m);
        const pa_buffer_attr attr = record_attributes(kFloatStereo48k);
        // The server accepts an index written in decimal where a source name is expected.
        const std::string source = std::to_string(monitor_source);
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(m.stream, source.c_str(), &attr, flags) < 0) release_stream(m.stream);
    }

    // Ends the member's part in the mix but keeps its entry in members_, which drop_member erases
    // later. The stream is thus not released from within its own callback.
    static void member_state(pa_stream* stream, void* raw) {
        auto* m = static_cast<Member*>(raw);
        const auto state = pa_stream_get_state(stream);
        // The sink input or its sink went away: the program's sound ends there, the capture goes on.
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) m->owner->accumulator_.remove_member(m->sink_input);
    }

    // Adds one member's sound to the shared accumulator, then delivers whatever the mix has ready,
    // so data from any member can move the whole stream on. These callbacks run one at a time on
    // the loop's thread, which protects accumulator_ and mixed_.
    static void member_readable(pa_stream* stream, std::size_t, void* raw) {
        auto* m = static_cast<Member*>(raw);
        ProcessTreeStream* self = m->owner;
        const auto now = Clock::now();
        for (;;) {
            const void* data = nullptr;
            std::size_t bytes = 0;
            if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
            self->accumulator_.write(m->sink_input, static_cast<const float*>(data),
                                     static_cast<std::uint32_t>(bytes / 8), now);
            pa_stream_drop(stream);
        }
        self->mixed_.clear();
        if (const std::size_t frames = self->accumulator_.take(self->mixed_, now); frames > 0) {
            // Stamped like the whole mix: the mixed frames end now.
            const std::uint64_t stamp = monotonic_100ns();
            // 480 mixed frames last 100,000 units, so their first frame is stamped 10 ms before
            // now.
            const std::uint64_t age = static_cast<std::uint64_t>(frames) * 10'000'000 / 48'000;
            self->deliver(self->mixed_.data(), static_cast<std::uint32_t>(frames), stamp > age ? stamp - age : 0);
        }
    }

    // An unknown index is normal, since remove events also come for programs that are not
    // captured. The stream and query are released before the Member they point to is erased.
    void drop_member(std::uint32_t index) {
        auto it = members_.find(index);
        if (it == members_.end()) return;
        release_member(*it->second);
        accumulator_.remove_member(index);
        members_.erase(it);
    }

    static void release_member(Member& m) {
        if (m.sink_query != nullptr) {
            pa_operation_cancel(m.sink_query);
            pa_operation_unref(m.sink_query);
            m.sink_query = nullptr;
        }
        release_stream(m.stream);
    }

    std::uint32_t root_;
    std::map<std::uint32_t, std::unique_ptr<Member>> members_;
    MixAccumulator accumulator_;
    std::vector<float> mixed_;
};

class PulseStreamOpener final : public AudioStreamOpener {
  public:
    explicit PulseStreamOpener(PulseOptions options) : options_(std::move(options)) {}

    // Connecting and opening share one deadline: with a 5 s limit, 2 s spent connecting leave 3 s
    // for the stream. If stream->open() fails, the stream is destroyed on return together with its
    // connection; the lock taken inside has been released by then, as stop_loop() requires.
    std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> open(AudioCaptureMode mode, std::uint32_t process_id,
                                                                        const WaitableEvent& stop) override {
        if (mode != AudioCaptureMode::ProcessTree && mode != AudioCaptureMode::SystemMix) {
            return std::unexpected(MediaError::invalid_config("no audio to capture"));
        }
        auto event = AutoResetEvent::create();
        if (!event) return std::unexpected(audio_call_failure("CreateEventW", hresult::from_os_error(event.error())));
        const auto deadline = Clock::now() + options_.open_limit;
        auto connection = PulseConnection::connect(options_, stop, deadline);
        if (!connection) return std::unexpected(connection.error());
        if (mode == AudioCaptureMode::SystemMix) {
            auto stream = std::make_unique<SystemMixStream>(std::move(*connection), std::move(*event));
            if (auto opened = stream->open(options_, stop, deadline); !opened) return std::unexpected(opened.error());
            return stream;
        }
        auto stream = std::make_unique<ProcessTreeStream>(std::move(*connection), std::move(*event), process_id);
        if (auto opened = stream->open(stop, deadline); !opened) return std::unexpected(opened.error());
        return stream;
    }

  private:
    PulseOptions options_;
};

}  // namespace

std::shared_ptr<AudioStreamOpener> make_pulse_stream_opener(PulseOptions options) {
    return std::make_shared<PulseStreamOpener>(std::move(options));
}

std::int64_t pulse_capture_capability(const PulseOptions& options) {
    // Nobody sets this event, so the wait ends with an answer, a failure or the 2 s limit.
    auto never = ManualResetEvent::create();
    if (!never) return -1;
    auto connection = PulseConnection::connect(options, **never, Clock::now() + std::chrono::seconds(2));
    if (!connection) return -1;
    // Declared after the connection, so it is released before the connection's destructor stops
    // the loop.
    PulseConnection::Lock lock(**connection);
    const std::uint32_t protocol = pa_context_get_server_protocol_version((*connection)->context());
    // PA_INVALID_INDEX is the largest 32-bit value and would pass the test for 13, so it is ruled
    // out first.
    return protocol != PA_INVALID_INDEX && protocol >= 13 ? kProcessAudioCapability : kProcessAudioCapability - 1;
}

AudioCaptureEnvironment make_pulse_audio_environment(PulseOptions options) {
    AudioCaptureEnvironment env;
    env.capability = [options] { return pulse_capture_capability(options); };
    env.opener = make_pulse_stream_opener(options);
    return env;
}

}  // namespace qm::media
