#include "transport/admission/refusal_limiter.hpp"

#include <gtest/gtest.h>

#include "transport/admission/admission.hpp"

namespace qm::transport {
namespace {

const rt::Instant refusal_t0 = rt::Instant{} + 1000s;

SourceKey refusal_v6(std::uint8_t p48, std::uint8_t s64) {
    const std::array<std::uint8_t, 16> address{0x2a, 0x00, 0, p48, 0, 0, 0, s64, 0, 0, 0, 0, 0, 0, 0, 1};
    return SourceKey::ipv6_prefix(std::span<const std::uint8_t, 16>(address));
}

TEST(RefusalLimiter, OneWrittenRefusalPerSourceAndPerStrangersPrefixEachSecond) {
    RefusalLimiter limiter;
    const SourceKey a = SourceKey::ipv4({11, 0, 0, 1});
    const SourceKey b = SourceKey::ipv4({11, 0, 0, 2});
    struct Step {
        const char* what;
        SourceKey source;
        bool stranger;
        rt::Duration at;
        bool written;
    };
    const std::vector<Step> steps = {
        {"first refusal", a, true, 0s, true},
        {"again at once", a, true, 0s, false},
        {"again just short of a second", a, true, 1s - 1ns, false},
        {"another source", b, true, 1ns, true},
        {"a second later", a, true, 1s, true},
        {"a stranger's /64", refusal_v6(1, 1), true, 2s, true},
        {"another /64 of that /48", refusal_v6(1, 2), true, 2s, false},
        {"a known source in that /48 is not held by it", refusal_v6(1, 3), false, 2s, true},
        {"another /48", refusal_v6(2, 1), true, 2s, true},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(limiter.silent(s.source, s.stranger, refusal_t0 + s.at), !s.written) << s.what;
        EXPECT_EQ(limiter.may_write(s.source, s.stranger, refusal_t0 + s.at), s.written) << s.what;
    }
    EXPECT_EQ(limiter.written(), 6u);
    EXPECT_EQ(limiter.silenced(), 3u);
    EXPECT_FALSE(limiter.may_write(a, true, refusal_t0))
        << "a time behind the last refusal counts as age zero";
}

TEST(RefusalLimiter, TheAdmissionScreenSilencesOnlyWhatWouldBeRefusedAnyway) {
    auto admission = Admission::create(AdmissionLimits{});
    const SourceKey flooder = SourceKey::ipv4({11, 0, 0, 1});
    const SourceKey quiet = SourceKey::ipv4({11, 0, 0, 2});
    admission->penalize_source(flooder, refusal_t0);
    EXPECT_FALSE(admission->silences_attempt(flooder, refusal_t0)) << "no refusal written yet";
    EXPECT_TRUE(
        admission->with_state([&](AdmissionState& s) { return s.note_refusal(flooder, refusal_t0); }));
    EXPECT_TRUE(admission->silences_attempt(flooder, refusal_t0 + 500ms));
    EXPECT_FALSE(admission->silences_attempt(flooder, refusal_t0 + 1s))
        << "its next refusal is written again";

    // A source refused a moment ago that would now pass is let through to be accepted.
    EXPECT_TRUE(admission->with_state([&](AdmissionState& s) { return s.note_refusal(quiet, refusal_t0); }));
    EXPECT_FALSE(admission->silences_attempt(quiet, refusal_t0 + 1ms));
    // ... unless no permit is left for it.
    auto permits = admission->open_pool().try_acquire(admission->open_pool().available_permits());
    EXPECT_TRUE(admission->silences_attempt(quiet, refusal_t0 + 2ms));
    EXPECT_EQ(admission->with_state([](AdmissionState& s) { return s.per_source_entries(); }), 0u)
        << "the screen records no attempt";
    EXPECT_EQ(admission->with_state([](AdmissionState& s) { return s.refusals().silenced(); }), 2u);
}

}  // namespace
}  // namespace qm::transport
