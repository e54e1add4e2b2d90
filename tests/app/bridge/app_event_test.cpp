// The application events' texts: the fixed examples byte for byte, and every variant read back by Python's
// json (key order, "type" first, the compact re-dump equal).
#include <gtest/gtest.h>

#include "app/bridge/app_event.hpp"
#include "app/support/log_lines.hpp"
#include "fake_app.hpp"
#include "json_oracle.hpp"

namespace qm::app::bridge {
namespace {

namespace u = portable::update;

// 17 is 0x11, so byte i is written as its hex digit twice: 0 gives "00", 1 gives "11", 15 gives
// 255 or "ff". Sixteen bytes therefore just fit the range, and a swapped or dropped byte shows at
// once in the text.
std::array<std::uint8_t, 16> counting_token() {
    std::array<std::uint8_t, 16> token{};
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 17);
    return token;
}

TEST(AppEventJson, TheFixedTexts) {
    struct Case {
        AppEvent event;
        const char* text;
    };
    const Case cases[] = {
        {app_event::UpdateProgressed{{u::UpdatePhase::Downloading, 1048576, 9437184}},
         R"({"type":"updateProgress","phase":"downloading","receivedBytes":1048576,"totalBytes":9437184})"},
        {app_event::UpdateProgressed{{u::UpdatePhase::Restarting, 0, 0}},
         R"({"type":"updateProgress","phase":"restarting","receivedBytes":0,"totalBytes":0})"},
        {app_event::HotkeyPause{true}, R"({"type":"hotkeyPause","paused":true})"},
        {app_event::UpdateFailed{u::UpdateFailure::DiskFull},
         R"({"type":"updateFailed","reason":"diskFull"})"},
        {app_event::UpdateAvailable{{"1.4.0", "2026-12-01", "Fixes \"x\"", u::ReleaseKey::Spare, true}},
         R"({"type":"updateAvailable","version":"1.4.0","published":"2026-12-01","notes":"Fixes \"x\"",)"
         R"("signedBy":"spare","required":true})"},
        // Nothing to remove: every key is still written, "offer" inside "firewall", the token's small bytes
        // with their leading zero.
        {app_event::RemovalReady{{}, counting_token()},
         R"({"type":"removalReady","preview":{"registry":[],"exeLeftovers":[],"dataFolders":[],)"
         R"("firewall":{"ownRules":0,"stalePaths":[],"staleMore":0,"offer":"manual"}},)"
         R"("token":"00112233445566778899aabbccddeeff"})"},
    };
    // EXPECT_EQ does not stop the test, so one wrong text does not hide the cases after it.
    for (const auto& c : cases) EXPECT_EQ(app_event_json(c.event), c.text);
}

TEST(AppEventJson, AFullRemovalPreviewReadsBackInPython) {
    RemovalPreview preview;
    // Four rows with a different action each, over two targets, so both targets repeat.
    preview.registry = {
        {RegistryTarget::LinkRegistration, removal::Delete{}},
        {RegistryTarget::StartupEntry, removal::DeleteStale{"D:\\Old\\quillmere.exe", true}},
        {RegistryTarget::LinkRegistration, removal::KeepOtherCopy{"C:\\Games\\quillmere.exe"}},
        {RegistryTarget::StartupEntry, removal::KeepForeign{}}};
    preview.exe_leftovers = {"C:\\Apps\\quillmere.exe.old"};
    // The two folders differ in every field, the second with a zero count and an empty list where
    // the first has values.
    preview.data_folders = {{"/home/a/.local/share/quillmere", true, 7, {"/home/a/notes.txt"}, 3, false},
                            {"/home/a/.quillmere", false, 0, {}, 0, true}};
    preview.firewall = {2, {"C:\\Old\\quillmere.exe"}, 5, ElevationOffer::ElevateAfterWarning};
    const std::string text = app_event_json(app_event::RemovalReady{preview, counting_token()});
    // The C++ literal above holds single backslashes; the raw string here shows them doubled, as
    // JSON has to escape them.
    EXPECT_NE(text.find(R"("path":"D:\\Old\\quillmere.exe","driveNotConnected":true})"), std::string::npos);
    EXPECT_NE(text.find(R"("staleMore":5,"offer":"elevateAfterWarning"})"), std::string::npos);
    std::vector<std::string> lines{text};
    // 4294967295 is the largest unsigned 32-bit value, and it exceeds the total of 1: the event
    // takes the two numbers without relating them.
    for (auto phase : {u::UpdatePhase::Downloading, u::UpdatePhase::Verifying, u::UpdatePhase::Restarting})
        lines.push_back(app_event_json(app_event::UpdateProgressed{{phase, 4294967295u, 1}}));
    // The notes mix a non-ASCII letter, a newline and angle brackets. The newline has to be
    // escaped, since Python's json refuses a raw one inside a string.
    lines.push_back(app_event_json(app_event::UpdateAvailable{{"0.1.0", "2026-01-01", "é\n<b>", {}, false}}));
    // All the texts go to Python in one call, and an empty result means it found no fault in any
    // of them.
    EXPECT_EQ(python_oracle("texts", lines), "");
}

TEST(AppEventEmit, SentToMainAsAppEventAndAFailureIsOneWarning) {
    // Created before the first emit, so that lines logged by either call are caught.
    app::testing::LogLines log;
    testing::FakeApp app;
    emit_app_event(app, app_event::HotkeyPause{false});
    EXPECT_EQ(
        app.take_emitted(),
        (std::vector<testing::Emitted>{{"main", "app-event", R"({"type":"hotkeyPause","paused":false})"}}));
    EXPECT_TRUE(log.lines("quillmere_app::app_api::glue").empty());
    // From here the application refuses the event. The emit must still return normally, and the
    // list is expected to be empty because the earlier take_emitted() already removed the first
    // event.
    app.fail_emits = true;
    emit_app_event(app, app_event::HotkeyPause{true});
    EXPECT_TRUE(app.take_emitted().empty());
    // The whole list is compared, so a second line would fail as well; the text after "error=" is
    // the reason the application gave.
    EXPECT_EQ(log.lines("quillmere_app::app_api::glue"),
              std::vector<std::string>{"app event not delivered error=no listener"});
    // The same failure must not also be logged under the bridge's own target.
    EXPECT_TRUE(log.lines("quillmere_app::bridge").empty());
}

}  // namespace
}  // namespace qm::app::bridge
