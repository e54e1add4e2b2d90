/*
 * Tests the check on what must be installed before the program can start. check_prerequisites gets
 * its lookups and its boxes as functions, and here these append a line to one list, so comparing
 * that list checks which steps ran, their order and those that were skipped. The runtime comes
 * first: if it is older than the build's, its box is shown and the codecs are not looked up. The
 * last test asks the real libavcodec instead.
 */
#include "app/startup_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::app {
namespace {

// The checks on presented versions and codecs, with what they showed recorded as lines.
TEST(StartupChecks, BoxesAnswersAndResults) {
    struct Case {
        const char* what;
        RuntimeVersion running;
        std::vector<std::string> missing;
        // The answer to whichever box is shown; it has no effect in the rows that show none.
        bool yes;
        std::vector<std::string> shown;
        // nullopt lets the start go on. Yes opens the page or shows the packages, but the result
        // is the same failure as after No.
        std::optional<std::string> result;
    };
    // Versions compare by major, then minor: 3.0 passes against 2.50 although 0 is below 50, and
    // 1.60 fails although 60 is above it.
    const RuntimeVersion built{2, 50};
    const std::string runtime_box = "ask " + std::string(kWebRuntimeBoxText);
    const std::string media_box = "ask " + std::string(kMediaBoxText);
    const Case cases[] = {
        {"the build's runtime and every codec", {2, 50}, {}, true, {"codecs looked up"}, std::nullopt},
        {"a newer runtime", {2, 52}, {}, true, {"codecs looked up"}, std::nullopt},
        {"a newer major with an older minor", {3, 0}, {}, true, {"codecs looked up"}, std::nullopt},
        {"an older minor, No", {2, 48}, {}, false, {runtime_box}, "WebView2 is not installed"},
        {"an older major, Yes",
         {1, 60},
         {},
         true,
         {runtime_box, "open " + std::string(kWebRuntimePage)},
         "WebView2 is not installed"},
        {"both missing: the runtime's box alone",
         {2, 40},
         {"libx264 encoder"},
         false,
         {runtime_box},
         "WebView2 is not installed"},
        {"codecs missing, No",
         {2, 50},
         {"libx264 encoder", "h264 decoder"},
         false,
         {"codecs looked up", media_box},
         "not installed: libx264 encoder, h264 decoder"},
        {"a codec missing, Yes",
         {2, 50},
         {"h264 decoder"},
         true,
         {"codecs looked up", media_box, "show " + std::string(kMediaPackagesText)},
         "not installed: h264 decoder"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> shown;
        // The runtime lookup leaves no line of its own; the codec lookup does, so that a row can
        // show it was skipped.
        const StartupLookups lookups{.web_runtime =
                                         [&] {
                                             return WebRuntimeVersions{c.running, built};
                                         },
                                     .missing_codecs =
                                         [&] {
                                             shown.push_back("codecs looked up");
                                             return c.missing;
                                         }};
        const StartupCheckPorts ports{
            .ask =
                [&](std::string_view text) {
                    // The whole text is recorded, so a row fails if the wrong box appears, not
                    // just if their number differs.
                    shown.push_back("ask " + std::string(text));
                    return c.yes;
                },
            .open_page = [&](std::string_view address) { shown.push_back("open " + std::string(address)); },
            .show_text = [&](std::string_view text) { shown.push_back("show " + std::string(text)); }};
        EXPECT_EQ(check_prerequisites(lookups, ports), c.result) << c.what;
        EXPECT_EQ(shown, c.shown) << c.what;
    }
}

TEST(StartupChecks, ThisLibavcodecHasTheCodecsTheProgramUses) {
    // Comparing with an empty list, rather than testing for emptiness, makes a failure print the
    // names of the missing codecs.
    EXPECT_EQ(missing_media_codecs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::app
