#pragma once
// A tile's decoder thread with every channel it talks on, for tests: access units go in, pictures,
// commands and tile events come out, and the device can be swapped, lost or given faults.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "media/linux/cpu_device.hpp"
#include "media/playback/decode_thread.hpp"
#include "media/playback/support/h264_clips.hpp"
#include "rt/clock.hpp"
#include "sys/thread.hpp"

namespace qm::media::testing {

class CountingWake final : public WakeSignal {
  public:
    void signal() noexcept override { count.fetch_add(1); }
    std::atomic<std::uint64_t> count{0};
};

inline std::shared_ptr<PlaybackDevice> make_playback_device(std::uint64_t generation, bool video = true) {
    return std::make_shared<PlaybackDevice>(generation, std::make_shared<CpuDevice>(), video);
}

inline SharedBytes bytes_of(const Bytes& bytes) {
    WritableBytes out(bytes.size() + 1);
    out.append(bytes);
    return std::move(out).freeze();
}

// The unit without its parameter sets (SPS and PPS NAL units).
Bytes without_parameter_sets(const Bytes& unit);

class DecoderHarness {
  public:
    explicit DecoderHarness(StreamFormat format,
                            std::shared_ptr<PlaybackDevice> device = make_playback_device(1));
    ~DecoderHarness();

    void start();
    // A unit with this sequence number and times (media = receive = handover = `at_us`).
    void submit(const Bytes& unit, std::uint32_t seq, std::uint64_t at_us);
    void close_queue() { units_sender_.reset(); }
    void send_device(std::shared_ptr<PlaybackDevice> device) {
        devices_sender_.try_send(DeviceUpdate{std::move(device)});
    }
    std::optional<DecodedPicture> next_picture(
        std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Waits until the thread has ended (true) or the limit passed.
    bool wait_ended(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    // Waits until `predicate` holds for the events seen (true) or the limit passed.
    bool wait_events(const std::function<bool(const std::vector<DecoderEvent>&)>& predicate,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000));
    std::vector<DecoderEvent> events();
    std::vector<DecoderCommand> commands();

    std::shared_ptr<PlaybackDevice> device;
    std::shared_ptr<TileVideoShared> shared = std::make_shared<TileVideoShared>();
    std::shared_ptr<DecoderControl> control = std::make_shared<DecoderControl>();
    std::shared_ptr<CountingWake> wake_signal = std::make_shared<CountingWake>();
    std::shared_ptr<WakeRecord> wake = std::make_shared<WakeRecord>();

  private:
    StreamFormat format_;
    rt::ThreadChannelEnds<DecodedPicture> pictures_ = rt::thread_channel<DecodedPicture>(1);
    rt::ThreadChannelEnds<DecoderCommand> commands_ = rt::thread_channel<DecoderCommand>(rt::kUnbounded);
    std::optional<rt::ThreadSender<AccessUnit>> units_sender_;
    std::shared_ptr<rt::ThreadReceiver<AccessUnit>> units_;
    rt::ThreadSender<DeviceUpdate> devices_sender_;
    std::optional<rt::ThreadReceiver<DeviceUpdate>> devices_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DecoderEvent> events_;
    sys::NamedThread thread_;
};

}  // namespace qm::media::testing
