/*
 * Derives the start-up facts from one capability number, supplied by a caller's function or by the
 * PulseAudio query.
 */
#include "app/platform_facts.hpp"

#include "media/linux/pulse_capture.hpp"

namespace qm::app {

PlatformFacts platform_facts(const std::function<std::int64_t()>& capability) {
    const std::int64_t answer = capability ? capability() : -1;
    PlatformFacts facts;
    facts.ok = answer >= 0;
    // With 20347, `ok` is true but this is false, so `build_equiv` stays 0.
    facts.per_app_audio = answer >= kGameAudioBuild;
    facts.build_equiv = facts.per_app_audio ? kGameAudioBuild : 0;
    return facts;
}

PlatformFacts platform_facts() {
    return platform_facts([] { return media::pulse_capture_capability(); });
}

}  // namespace qm::app
