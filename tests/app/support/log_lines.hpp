#pragma once
// What a test program's code logged, read back from the process's diagnostics ring: the real receiver,
// installed on first use (setup's back office, made in the same program, gets the same ring). A `LogLines`
// marks where it began with a line of its own, so it reads only what was logged after it.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "portable/diagnostics/ring_sink.hpp"
#include "sys/log.hpp"

namespace qm::app::testing {

inline std::shared_ptr<portable::diagnostics::DiagnosticsRing> test_log_ring() {
    static const auto ring = portable::diagnostics::install_diagnostics_log();
    return ring;
}

class LogLines {
  public:
    LogLines() : ring_(test_log_ring()) {
        static std::atomic<int> next{0};
        marker_ = "log lines from here: " + std::to_string(++next);
        log().info(marker_);
    }

    // The lines ("<message> <fields>") logged at `level` under `target` since this object was made.
    std::vector<std::string> lines(std::string_view target, sys::LogLevel level = sys::LogLevel::warn) const {
        std::vector<std::string> found;
        if (!ring_) return found;
        const auto entries = ring_->snapshot();
        std::size_t first = entries.size();
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (entries[i].target == kMarkerTarget && entries[i].text == marker_) {
                first = i + 1;
                break;
            }
        }
        for (std::size_t i = first; i < entries.size(); ++i)
            if (entries[i].target == target && entries[i].level == level) found.push_back(entries[i].text);
        return found;
    }

  private:
    static constexpr std::string_view kMarkerTarget = "quillmere_app::test_log_marker";
    static const sys::Log& log() {
        static const sys::Log marker_log{kMarkerTarget};
        return marker_log;
    }
    std::shared_ptr<portable::diagnostics::DiagnosticsRing> ring_;
    std::string marker_;
};

}  // namespace qm::app::testing
