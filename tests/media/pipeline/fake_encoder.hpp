#pragma once
// An encode thread that answers as a test says: a start error, or ready with a control block; it then takes
// requests until its input closes (finished), or ends with a scripted error after some requests.

#include <atomic>
#include <optional>
#include <thread>

#include "media/pipeline/encoder_launch.hpp"

namespace qm::media::testing {

struct FakeEncoderScript {
    std::optional<MediaError> start_error;
    std::optional<MediaError> end_error;  // ends the thread after `end_after` requests
    int end_after{0};
    std::chrono::milliseconds linger{0};  // how long the thread takes to end once its input closed
    std::atomic<int> requests{0};
    std::atomic<int> launches{0};
};

class FakeEncoderJoin final : public EncoderJoin {
  public:
    FakeEncoderJoin(std::thread thread, rt::DoneWaiter done, std::shared_ptr<std::optional<MediaError>> result)
        : thread_(std::move(thread)), done_(std::move(done)), result_(std::move(result)) {}
    ~FakeEncoderJoin() override {
        if (thread_.joinable()) thread_.detach();
    }
    std::expected<void, MediaError> join_for(rt::Duration limit) override {
        if (!done_.wait_for(limit)) {
            thread_.detach();
            return std::unexpected(MediaError::thread_timeout(kEncodeThreadName));
        }
        thread_.join();
        if (*result_) return std::unexpected(**result_);
        return {};
    }

  private:
    std::thread thread_;
    rt::DoneWaiter done_;
    std::shared_ptr<std::optional<MediaError>> result_;
};

inline EncoderLauncher fake_encoder(std::shared_ptr<FakeEncoderScript> script) {
    return [script](EncoderLaunch launch, rt::Duration) -> std::expected<StartedEncoder, MediaError> {
        ++script->launches;
        if (script->start_error) return std::unexpected(*script->start_error);
        auto control = std::make_shared<EncoderControl>(launch.start_bitrate);
        auto result = std::make_shared<std::optional<MediaError>>();
        auto done = rt::done_signal();
        std::thread thread([script, result, requests = std::move(launch.requests), stats = launch.stats,
                            events = launch.events, notifier = std::move(done.notifier)]() mutable {
            while (auto request = requests.recv()) {
                ++script->requests;
                stats->frames_encoded.fetch_add(1);
                if (script->end_error && script->requests >= script->end_after) {
                    events.post_event(pipeline_event::EncoderFailed{*script->end_error});
                    *result = *script->end_error;
                    break;
                }
            }
            std::this_thread::sleep_for(script->linger);
            notifier.signal();
        });
        return StartedEncoder{control, std::make_unique<FakeEncoderJoin>(std::move(thread), std::move(done.waiter), result)};
    };
}

}  // namespace qm::media::testing
