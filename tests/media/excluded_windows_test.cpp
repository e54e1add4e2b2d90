// The process's list of windows kept out of its captures: the display-affinity switch and the exclusions
// held while a window lives, which count, so that one window's end does not let another with the same id
// (on another X display) into the captures.
#include "media/excluded_windows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

namespace qm::media {
namespace {

std::size_t listed(std::uint32_t xid) {
    const auto all = excluded_windows();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), xid));
}

TEST(ExcludedWindowsTest, TheSwitchAndEachHeldExclusionKeepAWindowOutUntilAllAreUndone) {
    constexpr std::uint32_t kId = 0x7A0001;
    {
        const WindowExclusion first(kId);
        std::optional<WindowExclusion> second(kId);
        exclude_window(kId);
        EXPECT_TRUE(is_window_excluded(kId));
        include_window(kId);
        EXPECT_TRUE(is_window_excluded(kId)) << "the switch off leaves the held exclusions";
        second.reset();
        EXPECT_TRUE(is_window_excluded(kId)) << "one of two holders gone";
        EXPECT_EQ(listed(kId), 1u);
    }
    EXPECT_FALSE(is_window_excluded(kId));
    exclude_window(kId);
    { const WindowExclusion held(kId); }
    EXPECT_TRUE(is_window_excluded(kId)) << "a holder's end leaves the switch";
    include_window(kId);
    EXPECT_FALSE(is_window_excluded(kId));
    EXPECT_EQ(listed(kId), 0u);
}

}  // namespace
}  // namespace qm::media
