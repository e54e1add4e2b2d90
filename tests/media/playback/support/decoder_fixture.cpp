/*
 * Runs a single decoder thread and holds the other end of each of its channels. The constructor
 * builds the channels, start() hands the thread its ends, and from then on a test submits units
 * and collects pictures, commands and events. Events arrive on the decoder thread and are shared
 * under a mutex, with a condition variable to wait on. The destructor stops and joins the thread.
 */
#include "media/playback/support/decoder_fixture.hpp"

#include <thread>

namespace qm::media::testing {

// Notes where each NAL unit begins, just after its 00 00 01, and copies all but types 7 and 8. A
// unit ends 3 bytes before the next beginning, less any trailing zeros, which also removes the
// extra zero of a four-byte start code. Input without start codes gives an empty result.
Bytes without_parameter_sets(const Bytes& unit) {
    Bytes out;
    std::size_t i = 0;
    std::vector<std::size_t> starts;
    for (i = 2; i < unit.size(); ++i) {
        if (unit[i] == 1 && unit[i - 1] == 0 && unit[i - 2] == 0) starts.push_back(i + 1);
    }
    for (std::size_t n = 0; n < starts.size(); ++n) {
        const std::size_t begin = starts[n];
        std::size_t end = n + 1 < starts.size() ? starts[n + 1] - 3 : unit.size();
        while (end > begin && unit[end - 1] == 0) --end;
        const unsigned type = unit[begin] & 0x1F;
        if (type == 7 || type == 8) continue;
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), unit.begin() + static_cast<std::ptrdiff_t>(begin),
                   unit.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

DecoderHarness::DecoderHarness(StreamFormat format, std::shared_ptr<PlaybackDevice> device_in)
    : device(std::move(device_in)), format_(format) {
    auto units = rt::thread_channel<AccessUnit>(64);
    units_sender_.emplace(std::move(units.sender));
    units_ = std::make_shared<rt::ThreadReceiver<AccessUnit>>(std::move(units.receiver));
    auto devices = rt::thread_channel<DeviceUpdate>(rt::kUnbounded);
    devices_sender_ = std::move(devices.sender);
    devices_.emplace(std::move(devices.receiver));
    wake->wake = wake_signal;
}

// Stop comes first, then both queues are closed so that a thread waiting on either can wake, and
// then the join, because the report callback uses this object.
DecoderHarness::~DecoderHarness() {
    control->stop.store(true);
    units_sender_.reset();
    pictures_.receiver.close();
    if (thread_.joinable()) thread_.join();
}

void DecoderHarness::start() {
    DecoderStart start;
    start.pictures = pictures_.sender;
    start.commands = commands_.sender;
    start.wake = wake;
    start.access_units = units_;
    // Moves the only receiver out, so start() is good for one call per harness.
    start.devices = std::move(*devices_);
    start.report = [this](DecoderEvent event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    };
    start.format = format_;
    start.epoch = rt::real_clock()->now();
    start.clock = rt::real_clock();
    start.device = device;
    start.shared = shared;
    start.control = control;
    start.tile = 3;
    thread_ = *sys::NamedThread::start(
        "media-decode", [start = std::move(start)]() mutable { decode_thread_main(std::move(start)); });
}

void DecoderHarness::submit(const Bytes& unit, std::uint32_t seq, std::uint64_t at_us) {
    // Needs the queue open: close_queue() removes the sender.
    units_sender_->send(AccessUnit{seq, bytes_of(unit), at_us, at_us, at_us});
}

std::optional<DecodedPicture> DecoderHarness::next_picture(std::chrono::milliseconds limit) {
    auto picture = pictures_.receiver.recv_for(limit);
    if (!picture) return std::nullopt;
    return std::move(*picture);
}

bool DecoderHarness::wait_ended(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Polls instead of joining, so a stuck thread gives false and not a hang.
    while (!thread_.finished()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool DecoderHarness::wait_events(const std::function<bool(const std::vector<DecoderEvent>&)>& predicate,
                                 std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // The predicate runs with the mutex held, so it must not call events().
    return changed_.wait_for(lock, limit, [&] { return predicate(events_); });
}

std::vector<DecoderEvent> DecoderHarness::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<DecoderCommand> DecoderHarness::commands() {
    // Drains the queue, so each command is returned once, unlike events().
    std::vector<DecoderCommand> out;
    while (auto command = commands_.receiver.try_recv()) out.push_back(*command);
    return out;
}

}  // namespace qm::media::testing
