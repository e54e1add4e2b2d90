#pragma once
// What the start-up asks of the system: whether one program's sound can be captured (game audio) and
// whether a translucent backdrop exists (never on X11).
//
// `build_equiv` is what the engine's configuration compares against the capture threshold: 20348 when a
// sound server answers and can record one program's sound, else 0. It never reaches 22000, so the window's
// backdrop is always "solid".

#include <cstdint>
#include <functional>

namespace qm::app {

inline constexpr std::uint32_t kGameAudioBuild = 20348;

struct PlatformFacts {
    bool ok{false};  // the sound server answered
    bool per_app_audio{false};
    bool translucent_backdrop{false};
    std::uint32_t build_equiv{0};
};

// `capability` answers as media's pulse_capture_capability does: 20348, 20347 or -1.
PlatformFacts platform_facts(const std::function<std::int64_t()>& capability);
PlatformFacts platform_facts();

}  // namespace qm::app
