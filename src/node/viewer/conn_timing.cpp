#include "node/viewer/conn_timing.hpp"

#include <algorithm>

namespace qm::node::viewer {

namespace {

using namespace std::chrono_literals;

// r × num / den on whole seconds and nanoseconds, so that large values neither overflow nor lose the
// nanoseconds; held below a day, far above any limit used here.
rt::Duration scaled(rt::Duration r, std::int64_t num, std::int64_t den) {
    const rt::Duration capped = std::min<rt::Duration>(r, std::chrono::hours(24));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(capped);
    const rt::Duration rest = capped - seconds;
    return rt::Duration((seconds.count() / den) * num * 1'000'000'000LL +
                        ((seconds.count() % den) * num * 1'000'000'000LL) / den + (rest.count() / den) * num);
}

}  // namespace

ConnTiming conn_timing(rt::Duration rtt, bool was_high_rtt) noexcept {
    const rt::Duration r = std::max(rtt, rt::Duration::zero());
    const rt::Duration base = std::clamp<rt::Duration>(scaled(r, 9, 4) + 40ms - 150ms, 0ms, 300ms);
    ConnTiming t;
    t.first_deadline = base + 150ms;
    t.second_deadline = base + 300ms;
    t.wait_limit = std::clamp<rt::Duration>(scaled(r, 9, 8) + 40ms, 100ms, t.first_deadline);
    t.high_rtt = r >= 40ms || (was_high_rtt && r >= 30ms);
    t.playout_candidate = t.high_rtt ? std::min<rt::Duration>(t.first_deadline, 300ms) : 0ms;
    return t;
}

}  // namespace qm::node::viewer
