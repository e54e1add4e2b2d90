#pragma once
// A pacer loop on a virtual clock: the real capture road (capture handle, hand-off, CPU device and NV12
// converter) over a scripted source, a waiter that moves the clock instead of sleeping and runs the
// script's actions at their times, and an encoder that takes every request at once unless told not to.

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "media/fakes/scripted_source.hpp"
#include "media/capture_clock.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/pipeline/pacer_loop.hpp"
#include "rt/clock.hpp"

namespace qm::media::testing {

struct SentRequest {
    std::uint64_t at_us;    // when the fake encoder took it
    std::uint64_t time_us;  // the request's time
    ImageSize size;
    bool is_repeat;
    std::uint8_t luma;  // the picture's first luma byte
    ImageSize picture;  // the size of the request's picture itself
};

class ScriptWaiter final : public PacerWaiter {
  public:
    ScriptWaiter(std::shared_ptr<rt::VirtualClock> clock, rt::Instant epoch) : clock_(std::move(clock)), epoch_(epoch) {}

    // Runs `action` when the clock reaches `at_us`; an action that returns true wakes a frame wait.
    void at(std::uint64_t at_us, std::function<bool()> action) { actions_.emplace(at_us, std::move(action)); }
    std::function<void()> before_each_wait;  // the fake encoder's turn: it takes what the loop just sent
    std::uint64_t now_us() const { return pipeline_time_at(epoch_, clock_->now()); }

    PacerWake wait(std::uint64_t delay_us, bool frames) override {
        if (before_each_wait) before_each_wait();
        const std::uint64_t target = now_us() + delay_us;
        PacerWake result = PacerWake::Timer;
        while (!actions_.empty() && actions_.begin()->first <= target) {
            auto node = actions_.extract(actions_.begin());
            move_to(node.key());
            if (node.mapped()() && frames) {
                result = PacerWake::Frame;
                break;
            }
        }
        if (result == PacerWake::Timer) move_to(target);
        return result;
    }
    void pause_after_failure() override {}

  private:
    void move_to(std::uint64_t us) {
        if (us > now_us()) clock_->advance(std::chrono::microseconds(us - now_us()));
    }
    std::shared_ptr<rt::VirtualClock> clock_;
    rt::Instant epoch_;
    std::multimap<std::uint64_t, std::function<bool()>> actions_;
};

struct PacerFixture {
    explicit PacerFixture(SourceSize size = {640, 480}, CaptureTargetKind kind = CaptureTargetKind::Window) {
        backend.script->size = size;
        auto started = CaptureHandle::start(backend, CaptureTarget{kind, 1}, device, epoch, clock, cadence);
        if (!started) throw std::runtime_error("capture did not start");
        capture = std::move(*started);
        waiter.before_each_wait = [this] { take_requests(); };
    }

    PacerLoop make_loop(std::uint16_t rate = 60, std::uint8_t tier = 0, bool minimised = false) {
        const auto item = backend.script->size;
        return PacerLoop(PacerLoopParts{*capture, converter, waiter, requests.sender, control, stats, *stop, events.sink,
                                        clock, epoch, capture_rate_target(*capture, [this] { return refresh; })},
                         rate, tier, ImageSize{std::uint32_t(item.width), std::uint32_t(item.height)}, minimised);
    }

    // A frame of the script's size (or `content`) grabbed `age_us` ago, delivered now.
    void deliver(std::uint64_t age_us = 0, std::optional<SourceSize> content = std::nullopt) {
        const auto stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count() / 100;
        backend.script->deliver(stamp - static_cast<std::int64_t>(age_us * 10), content);
    }
    void frames_every(std::uint64_t from_us, std::uint64_t to_us, std::uint64_t period_us,
                      std::optional<SourceSize> content = std::nullopt) {
        for (std::uint64_t t = from_us; t < to_us; t += period_us) {
            waiter.at(t, [this, content] {
                deliver(0, content);
                return true;
            });
        }
    }
    void stop_at(std::uint64_t at_us) {
        waiter.at(at_us, [this] {
            stop->request();
            return false;
        });
    }
    void take_requests() {
        if (!encoder_takes) return;
        while (auto r = requests.receiver.try_recv()) {
            sent.push_back({waiter.now_us(), r->time_us, {r->width, r->height}, r->is_repeat, r->texture->plane(0)[0],
                            r->texture->size()});
        }
    }
    std::vector<PipelineEvent> events_posted() {
        std::vector<PipelineEvent> out;
        while (auto e = events.receiver.try_recv()) out.push_back(*e);
        return out;
    }

    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    rt::Instant epoch = clock->now();
    ScriptedBackend backend;
    CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};
    CadencePublication cadence;
    std::unique_ptr<CaptureHandle> capture;
    Nv12Converter converter{device};
    ScriptWaiter waiter{clock, epoch};
    RequestChannel requests = make_request_channel();
    EncoderControl control{0};
    PipelineStats stats;
    std::shared_ptr<StopSignal> stop = *StopSignal::create();
    EventChannel events = make_event_channel();
    std::pair<double, double> refresh{0.0, 0.0};
    bool encoder_takes{true};
    std::vector<SentRequest> sent;
};

}  // namespace qm::media::testing
