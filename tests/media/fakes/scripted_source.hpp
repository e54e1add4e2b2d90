#pragma once
// A capture source whose frames, sizes and failures a test scripts: frames are queued by `deliver`, which
// calls FrameArrived on the calling thread (a test may deliver from two threads at once). Pool buffers are
// real images of the pool size; frames are FakeFrames that record their closing in a ledger.
//
// Like a real back end, it keeps the stop rule: `stop_delivery` waits for handlers running on other threads,
// and no handler starts once it has returned. Every handler call goes through `raise`, so a test thread that
// delivers while the pacer thread stops the capture never runs a handler whose state is being torn down.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "fake_frame.hpp"
#include "media/capture.hpp"

namespace qm::media::testing {

class ScriptedSource final : public CaptureSession {
  public:
    struct Script {
        std::shared_ptr<FrameLedger> ledger = std::make_shared<FrameLedger>();
        SourceSize size{640, 480};
        bool minimised{false};
        std::optional<MediaError> fail_recreate;
        std::optional<MediaError> fail_start;
        std::vector<ImageSize> recreated;
        std::chrono::microseconds min_interval{0};
        std::function<void()> on_pool_empty;  // runs once when try_get_next_frame finds the pool empty
        bool throw_on_next_frame{false};      // try_get_next_frame throws, as a failing back end might
        Handlers handlers;  // guarded by delivery_mutex; called only through raise
        bool delivering{false};
        std::mutex delivery_mutex;
        std::condition_variable delivery_idle;
        int handlers_running{0};
        bool closed{false};
        ImageSize pool_size{};
        std::mutex mutex;
        std::deque<FramePtr> queue;
        int next_id{1};
        CaptureSession* source{nullptr};

        // Queues a frame of the given content size (the pool size when not given) stamped `stamp` (100 ns).
        int queue_frame(std::int64_t stamp, std::optional<SourceSize> content = std::nullopt) {
            std::lock_guard lock(mutex);
            const int id = next_id++;
            auto surface = pool_size.width && pool_size.height
                               ? std::make_shared<Image>(pool_size, PixelFormat::Bgra, kBindShaderResource)
                               : nullptr;
            queue.push_back(std::make_unique<FakeFrame>(ledger, id, std::move(surface), content.value_or(size), stamp));
            return id;
        }
        // Queues a frame and raises FrameArrived on this thread.
        int deliver(std::int64_t stamp, std::optional<SourceSize> content = std::nullopt) {
            const int id = queue_frame(stamp, content);
            raise([](Handlers& h) { h.frame_arrived(); });
            return id;
        }
        void raise_closed() {
            raise([](Handlers& h) { h.closed(); });
        }
        void raise_failed(MediaError error) {
            raise([&](Handlers& h) { h.failed(error); });
        }
        bool is_delivering() {
            std::lock_guard lock(delivery_mutex);
            return delivering;
        }

        // Runs `call` on the handlers unless delivery has stopped; stop_delivery waits until it returns.
        // Handlers on several threads run at once, as a free-threaded pool's do.
        template <class Call>
        void raise(Call&& call) {
            {
                std::lock_guard lock(delivery_mutex);
                if (!delivering) return;
                ++handlers_running;
            }
            struct Leave {
                Script& script;
                ~Leave() {
                    std::lock_guard lock(script.delivery_mutex);
                    if (--script.handlers_running == 0) script.delivery_idle.notify_all();
                }
            } leave{*this};
            call(handlers);
        }
    };

    explicit ScriptedSource(std::shared_ptr<Script> script) : script_(std::move(script)) { script_->source = this; }

    std::expected<SourceSize, MediaError> size() override { return script_->size; }
    bool minimised() override { return script_->minimised; }
    FramePtr try_get_next_frame() override {
        if (script_->throw_on_next_frame) throw std::runtime_error("scripted failure");
        std::unique_lock lock(script_->mutex);
        if (script_->queue.empty()) {
            lock.unlock();
            if (script_->on_pool_empty) std::exchange(script_->on_pool_empty, nullptr)();
            return nullptr;  // without looking again: what came meanwhile waits for the next pass
        }
        auto frame = std::move(script_->queue.front());
        script_->queue.pop_front();
        return frame;
    }
    std::expected<void, MediaError> recreate(ImageSize size) override {
        if (script_->fail_recreate) return std::unexpected(*script_->fail_recreate);
        std::lock_guard lock(script_->mutex);
        script_->recreated.push_back(size);
        script_->pool_size = size;
        return {};
    }
    std::expected<void, MediaError> set_min_update_interval(std::chrono::microseconds interval) override {
        script_->min_interval = interval;
        return {};
    }
    std::expected<void, MediaError> start(Handlers handlers) override {
        if (script_->fail_start) return std::unexpected(*script_->fail_start);
        std::lock_guard lock(script_->delivery_mutex);
        script_->handlers = std::move(handlers);
        script_->delivering = true;
        return {};
    }
    // Must not be called from a handler (it would wait for itself), as with a real back end's worker.
    void stop_delivery() noexcept override {
        std::unique_lock lock(script_->delivery_mutex);
        script_->delivering = false;
        script_->delivery_idle.wait(lock, [&] { return script_->handlers_running == 0; });
        script_->handlers = {};
    }
    // Closing the pool releases the frames still in it.
    void close() noexcept override {
        script_->closed = true;
        std::deque<FramePtr> left;
        std::lock_guard lock(script_->mutex);
        left.swap(script_->queue);
    }

  private:
    std::shared_ptr<Script> script_;
};

class ScriptedBackend final : public CaptureBackend {
  public:
    std::shared_ptr<ScriptedSource::Script> script = std::make_shared<ScriptedSource::Script>();
    std::optional<MediaError> fail_open;

    std::expected<std::unique_ptr<CaptureSession>, MediaError> open(CaptureTarget,
                                                                   const std::shared_ptr<ImageDevice>&) override {
        if (fail_open) return std::unexpected(*fail_open);
        return std::make_unique<ScriptedSource>(script);
    }
};

}  // namespace qm::media::testing
