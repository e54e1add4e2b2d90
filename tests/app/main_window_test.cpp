/*
 * Checks how the main window is described, built and shown, using a shell that records calls
 * instead of opening windows. The window specification carries the page address and the callbacks
 * that decide which navigations are allowed. Building goes in a fixed order, build, handle, show,
 * and the handle is used to exclude the window from capture. A failed build stops there, while a
 * failed exclusion adds a notice and goes on. Excluded windows are kept in state that outlives a
 * test, so tests that exclude one include it again.
 */
#include "app/main_window.hpp"

#include <gtest/gtest.h>

#include "media/excluded_windows.hpp"
#include "recording_shell.hpp"

namespace qm::app {
namespace {

using testing::RecordingShell;

TEST(MainWindow, TheConfigurationAndItsOriginRule) {
    std::vector<std::string> loaded;
    // A claimed address is refused as a navigation although its origin is right, because the hook
    // takes it over.
    SmokeHooks hooks{.claims_navigation = [](std::string_view uri) { return uri == "qmapp://app/claimed"; },
                     .page_loaded = [&](std::string_view uri) { loaded.emplace_back(uri); }};
    const WindowSpec window_spec = main_window_spec("/data", hooks, false);
    EXPECT_EQ(window_spec.label, "main");
    EXPECT_EQ(window_spec.title, "Quillmere");
    EXPECT_EQ(window_spec.page_url, "qmapp://app/index.html");
    EXPECT_EQ(window_spec.width, 480);
    EXPECT_EQ(window_spec.height, 760);
    EXPECT_EQ(window_spec.web_data_folder, "/data/WebView2");
    EXPECT_EQ(window_spec.background, (std::array<std::uint8_t, 4>{28, 31, 38, 255}));
    EXPECT_NE(window_spec.init_script.find("dataset.backdrop = \"solid\";"), std::string::npos);

    struct Case {
        const char* uri;
        bool allowed;
    };
    // Scheme and host are compared without regard to case, while a port or a user part makes it a
    // different origin.
    const Case cases[] = {
        {"qmapp://app/index.html", true},    {"QMAPP://APP/x", true},      {"qmapp://app/claimed", false},
        {"qmapp://other/index.html", false}, {"qmapp://app:8080/", false}, {"http://127.0.0.1:1420/", false},
        {"https://example.com/", false},     {"qmapp://user@app/", false}, {"about:blank", false},
    };
    for (const auto& c : cases) EXPECT_EQ(window_spec.navigation_allowed(c.uri), c.allowed) << c.uri;
    // Both loads are reported, but the hook must hear of the app's own page alone.
    window_spec.page_loaded("https://example.com/");
    window_spec.page_loaded("qmapp://app/index.html");
    EXPECT_EQ(loaded, (std::vector<std::string>{"qmapp://app/index.html"}));
}

TEST(MainWindow, BuiltExcludedAndShown) {
    RecordingShell shell;
    PendingNotices pending;
    ASSERT_TRUE(build_main_window(shell, "/data", {}, pending));
    EXPECT_EQ(shell.calls, (std::vector<std::string>{"build main", "handle main", "show main"}));
    EXPECT_TRUE(media::is_window_excluded(0x400001));
    EXPECT_TRUE(pending.notices.empty());
    // Undoes the exclusion so that later tests using the same handle start clean.
    media::include_window(0x400001);
}

TEST(MainWindow, FailuresAndWhatGoesOn) {
    {
        RecordingShell shell;
        shell.build_error = "no web view";
        PendingNotices pending;
        auto built = build_main_window(shell, "/data", {}, pending);
        ASSERT_FALSE(built);
        EXPECT_EQ(built.error(), "no web view");
        EXPECT_EQ(shell.calls, (std::vector<std::string>{"build main"}));
    }
    // Both ways to lose the exclusion, no handle or an unusable one, end alike: one line on
    // stderr, one notice for the page, and the window is still shown.
    for (const bool handle_fails : {true, false}) {
        RecordingShell shell;
        if (handle_fails)
            shell.handle_error = "the window has no X11 window";
        else
            shell.handle = 0;  // a handle the exclusion cannot take
        PendingNotices pending;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(build_main_window(shell, "/data", {}, pending));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  handle_fails ? "Quillmere: the window has no X11 window\n"
                               : "Quillmere: the window could not be excluded from screen capture\n");
        EXPECT_EQ(pending.notices, (std::vector<std::string>{"captureExclusionFailed"}));
        EXPECT_EQ(shell.calls.back(), "show main");
    }
    {
        RecordingShell shell;
        shell.show_error = "not mapped";
        PendingNotices pending;
        ::testing::internal::CaptureStderr();
        // A window that can't be shown still counts as built: the failure is handled inside, by a
        // message box and an exit request with code 1, and not by the return value.
        ASSERT_TRUE(build_main_window(shell, "/data", {}, pending));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: panel show: not mapped\n");
        EXPECT_EQ(shell.calls, (std::vector<std::string>{
                                   "build main", "handle main", "show main",
                                   "box Quillmere could not open its window and will close.", "exit 1"}));
        media::include_window(0x400001);
    }
}

TEST(MainWindow, DisplayAffinityValues) {
    // 0x11 excludes the window and 0 includes it again, and the exclusion list is checked after
    // each to show that the call had its effect.
    EXPECT_TRUE(set_window_display_affinity(0x500002, 0x11));
    EXPECT_TRUE(media::is_window_excluded(0x500002));
    EXPECT_FALSE(set_window_display_affinity(0x500002, 1));  // monitor-only has no X11 form
    EXPECT_TRUE(set_window_display_affinity(0x500002, 0));
    EXPECT_FALSE(media::is_window_excluded(0x500002));
    EXPECT_FALSE(set_window_display_affinity(0, 0x11));
    // This is 2^32, one more than 32 bits can hold; cutting it down would turn it into handle 0.
    EXPECT_FALSE(set_window_display_affinity(0x1'0000'0000ULL, 0x11));  // no X11 id is that wide
}

}  // namespace
}  // namespace qm::app
