#pragma once
// A router whose answers the test scripts, recording when it was asked (on the clock the test drives) and how
// often its mapping was removed. Shared state, so the test keeps reading it after the mapper took the router.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "p2p/portmap/router.hpp"
#include "rt/clock.hpp"

namespace qm::p2p::portmap::testing {

struct RouterScript {
    std::mutex mutex;
    std::condition_variable released;
    std::deque<PortmapResult<Lease>> answers;  // taken in order
    PortmapResult<Lease> otherwise{std::unexpected(PortmapError::NoRouter)};  // once they run out
    bool held{false};                           // map() waits while true
    int waiting{0};                             // map() calls waiting for release
    std::vector<rt::Instant> requests;
    int removals{0};

    std::size_t request_count() {
        std::lock_guard lock(mutex);
        return requests.size();
    }
    int waiting_count() {
        std::lock_guard lock(mutex);
        return waiting;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        released.notify_all();
    }
};

class ScriptedRouter final : public Router {
  public:
    ScriptedRouter(std::shared_ptr<RouterScript> script, std::shared_ptr<rt::Clock> clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}

    PortmapResult<Lease> map(std::uint16_t, std::chrono::seconds) override {
        std::unique_lock lock(script_->mutex);
        ++script_->waiting;
        script_->released.wait(lock, [&] { return !script_->held; });
        --script_->waiting;
        script_->requests.push_back(clock_->now());
        if (script_->answers.empty()) return script_->otherwise;
        auto answer = script_->answers.front();
        script_->answers.pop_front();
        return answer;
    }
    PortmapResult<void> unmap() override {
        std::lock_guard lock(script_->mutex);
        ++script_->removals;
        return {};
    }

  private:
    std::shared_ptr<RouterScript> script_;
    std::shared_ptr<rt::Clock> clock_;
};

}  // namespace qm::p2p::portmap::testing
