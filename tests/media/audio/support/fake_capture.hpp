/*
 * Plays both ends of audio capture in memory. A test scripts outcomes into the opener, the code
 * under test takes them one by one through open, and the test then pushes packets into the stream
 * it got a raw pointer to. Each push or invalidation changes the queue and then sets the event the
 * consumer waits on. Hooks and injected errors are guarded by one mutex in the stream, the script
 * by another in the opener.
 */
#pragma once
// A capture stream and opener that tests drive by hand. The stream hands over packets through the same
// CapturedFragmentQueue as the sound server's streams, so invalidation and packet order behave alike.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "media/audio/capture_stream.hpp"
#include "media/linux/captured_fragment_queue.hpp"

namespace qm::media::testing {

class FakeCaptureStream final : public AudioCaptureStream {
  public:
    explicit FakeCaptureStream(AudioStreamFormat format = {})
        : format_(format), event_(std::move(*AutoResetEvent::create())), queue_(format.frame_bytes()) {}
    // The flag lives in a shared_ptr, so a test that copied it beforehand can still read it after
    // the stream is gone.
    ~FakeCaptureStream() override { released->store(true); }

    // Test side.
    void push(const void* data, std::uint32_t frames, std::uint64_t position_100ns = 0) {
        // The packet goes in before the event is set, so that a consumer woken by the event finds
        // it.
        queue_.push(data, frames, position_100ns);
        event_->set();
    }
    void invalidate() {
        queue_.invalidate();
        event_->set();
    }

    // Stream side.
    WaitableEvent& stream_event() override { return *event_; }
    AudioStreamFormat format() const override { return format_; }
    std::expected<std::uint32_t, MediaError> next_packet_size() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(hooks_mutex_);
            // The hook is copied under the lock and run after it is released, so it may itself
            // call set_before_size or set_buffer_error without deadlock.
            hook = before_size_;
        }
        if (hook) hook();
        return queue_.next_packet_size();
    }
    std::expected<CapturedPacket, MediaError> get_buffer() override {
        {
            std::lock_guard lock(hooks_mutex_);
            // The error is not used up: every call fails with it until the test sets std::nullopt,
            // and the packet at the front stays queued meanwhile.
            if (buffer_error_) return std::unexpected(*buffer_error_);
        }
        return queue_.front();
    }
    std::expected<void, MediaError> release_buffer(std::uint32_t frames) override {
        // Adds the count the caller passes, before the pop and whatever the pop returns. The
        // packet is popped whole, even if frames differs from its size.
        released_frames->fetch_add(frames);
        return queue_.pop();
    }

    // Runs on the capture thread before each packet-size query.
    void set_before_size(std::function<void()> hook) {
        std::lock_guard lock(hooks_mutex_);
        before_size_ = std::move(hook);
    }
    void set_buffer_error(std::optional<MediaError> error) {
        std::lock_guard lock(hooks_mutex_);
        buffer_error_ = error;
    }
    std::shared_ptr<std::atomic<std::uint64_t>> released_frames = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

  private:
    std::mutex hooks_mutex_;
    std::function<void()> before_size_;
    std::optional<MediaError> buffer_error_;
    AudioStreamFormat format_;
    std::unique_ptr<AutoResetEvent> event_;
    CapturedFragmentQueue queue_;
};

// Each open takes the next scripted outcome; once the script is used up, every open fails with
// AudioDeviceUnavailable. The test keeps a raw pointer to each stream it scripts (valid until the capture
// releases it: see FakeCaptureStream::released).
class FakeOpener final : public AudioStreamOpener {
  public:
    using Outcome = std::function<std::expected<std::unique_ptr<AudioCaptureStream>, MediaError>()>;

    FakeCaptureStream* script_stream(AudioStreamFormat format = {}) {
        // std::function needs a copyable target and a unique_ptr is not one, so the stream sits in
        // a shared holder that the lambda can copy. The stream is moved out when the outcome runs,
        // which happens once because open removes it from the script.
        auto stream = std::make_shared<std::unique_ptr<FakeCaptureStream>>(std::make_unique<FakeCaptureStream>(format));
        FakeCaptureStream* raw = stream->get();
        script([stream]() -> std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> {
            return std::unique_ptr<AudioCaptureStream>(std::move(*stream));
        });
        return raw;
    }
    void script_error(MediaError error) {
        script([error]() -> std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> {
            return std::unexpected(error);
        });
    }
    void script(Outcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_.push_back(std::move(outcome));
    }

    std::expected<std::unique_ptr<AudioCaptureStream>, MediaError> open(AudioCaptureMode mode, std::uint32_t process_id,
                                                                        const WaitableEvent&) override {
        Outcome next;
        {
            std::lock_guard lock(mutex_);
            // The attempt is recorded before the script is looked at, so opens that fail are
            // counted too.
            opens.push_back({mode, process_id});
            if (outcomes_.empty()) return std::unexpected(MediaError::audio_device_unavailable());
            next = std::move(outcomes_.front());
            outcomes_.pop_front();
        }
        // Runs outside the lock, so an outcome may script further outcomes or ask for open_count.
        return next();
    }

    std::size_t open_count() {
        std::lock_guard lock(mutex_);
        return opens.size();
    }

    // Written under mutex_; read it directly only while no other thread can be in open, and
    // otherwise use open_count.
    std::vector<std::pair<AudioCaptureMode, std::uint32_t>> opens;

  private:
    std::mutex mutex_;
    std::deque<Outcome> outcomes_;
};

}  // namespace qm::media::testing
