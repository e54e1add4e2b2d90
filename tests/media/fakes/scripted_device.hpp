#pragma once
// A CPU image device whose queries, processor and failures follow a script, for the cases a CPU device
// never produces: queries that signal late or never, reads that fail, a refused colour conversion, blits
// and creations that fail. Images, copies and clears are the real CpuDevice's.
//
// Time: the device owns a VirtualClock; every read of a pending query moves it on by `read_step`, so a
// wait loop on that clock ends without real waiting.

#include <deque>
#include <memory>
#include <optional>

#include "media/linux/cpu_device.hpp"
#include "rt/clock.hpp"

namespace qm::media::testing {

enum class QueryScript : std::uint8_t { Immediate, Delayed, Never, FailRead };

class ScriptedDevice final : public CpuDevice {
  public:
    struct ScriptedQuery final : Query {
        QueryScript script{QueryScript::Immediate};
        std::chrono::microseconds delay{0};
        std::optional<rt::Instant> signals_at;  // set by end() for Delayed
        int flushing_reads{0};
    };

    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    std::chrono::microseconds read_step{50};

    // What the next queries ended do: popped one per end(); Immediate when empty.
    std::deque<std::pair<QueryScript, std::chrono::microseconds>> next_ends;
    std::optional<std::uint32_t> fail_create_query;  // code of the failure
    bool bt709_supported{true};
    std::optional<MediaError> fail_blit;              // every blit fails with it while set
    int blits{0};
    int processors_created{0};

    void script_next(QueryScript script, std::chrono::microseconds delay = {}) {
        next_ends.emplace_back(script, delay);
    }

    std::expected<QueryRef, MediaError> create_query() override {
        if (fail_create_query) return std::unexpected(capture_failure("CreateQuery", *fail_create_query));
        return std::make_shared<ScriptedQuery>();
    }
    void end(Query& query) noexcept override {
        auto& q = static_cast<ScriptedQuery&>(query);
        q.script = QueryScript::Immediate;
        q.delay = {};
        if (!next_ends.empty()) {
            std::tie(q.script, q.delay) = next_ends.front();
            next_ends.pop_front();
        }
        q.signals_at = clock->now() + q.delay;
    }
    QueryState read(Query& query, bool flush) noexcept override {
        auto& q = static_cast<ScriptedQuery&>(query);
        if (flush) ++q.flushing_reads;
        QueryState state = QueryState::Pending;
        switch (q.script) {
            case QueryScript::Immediate: state = QueryState::Signalled; break;
            case QueryScript::FailRead: state = QueryState::Failed; break;
            case QueryScript::Never: break;
            case QueryScript::Delayed:
                if (q.signals_at && clock->now() >= *q.signals_at) state = QueryState::Signalled;
                break;
        }
        if (state == QueryState::Pending) clock->advance(read_step);
        return state;
    }
    bool supports_bt709_nv12() const noexcept override { return bt709_supported; }

    std::expected<std::unique_ptr<VideoProcessor>, MediaError> create_video_processor(ImageSize input,
                                                                                      ImageSize output) override {
        auto real = CpuDevice::create_video_processor(input, output);
        if (!real) return real;
        ++processors_created;
        return std::unique_ptr<VideoProcessor>(new Processor(*this, std::move(*real)));
    }

  private:
    struct Processor final : VideoProcessor {
        Processor(ScriptedDevice& owner, std::unique_ptr<VideoProcessor> real) : owner(owner), real(std::move(real)) {}
        std::expected<void, MediaError> blit(const Image& source, Image& target) override {
            if (owner.fail_blit) return std::unexpected(*owner.fail_blit);
            ++owner.blits;
            return real->blit(source, target);
        }
        ScriptedDevice& owner;
        std::unique_ptr<VideoProcessor> real;
    };
};

}  // namespace qm::media::testing
