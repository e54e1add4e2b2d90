/*
 * Checks how the engine slot answers commands in each state, which events and notices reach the
 * page, how repeated notices are held back, how the panel is raised and how clock time becomes
 * whole seconds. FakeApp stands in for the application and records emitted events and window
 * requests. Reading the emitted events also empties the record, so each check sees what came after
 * the previous one, and the steps within a test depend on their order.
 */
#include <gtest/gtest.h>

#include "app/bridge/engine_state.hpp"
#include "app/bridge/notices.hpp"
#include "fake_app.hpp"

namespace qm::app::bridge {
namespace {

using namespace std::chrono_literals;
using node::NodeCommand;
using node::NodeErrorKind;
using testing::Emitted;
using testing::FakeApp;

// Nothing in the test reads from the inputs, so sent commands pile up until the channel is full or
// the test closes it.
struct RunningEngine {
    EngineHandle handle;
    node::RuntimeInputs inputs;  // the engine task's ends, held by the test
};

RunningEngine running_engine() {
    auto start = node::make_node_start({}, {});
    EngineHandle handle;
    handle.node = std::move(start.handle);
    return RunningEngine{std::move(handle), std::move(start.inputs)};
}

NodeCommand command() {
    return NodeCommand{node::cmd::SetGameVolume{40}};
}

TEST(EngineSlotTest, EachStateAnswersCommandsByItsRule) {
    EngineSlot slot;
    EXPECT_EQ(current_engine_state(slot), EngineState::Starting);
    EXPECT_EQ(send_node_command(slot, command()), std::unexpected(NodeErrorKind::Busy));

    auto engine = running_engine();
    // An empty result means the slot took the handle; a filled one means it was refused.
    EXPECT_FALSE(slot.store(std::move(engine.handle)).has_value());
    EXPECT_EQ(current_engine_state(slot), EngineState::Ready);
    EXPECT_FALSE(slot.mark_unavailable());  // a running engine stays running
    EXPECT_EQ(current_engine_state(slot), EngineState::Ready);
    // Exactly kCommandCapacity commands fit; the next gets Busy, the same answer as before the
    // engine started.
    for (std::size_t i = 0; i < node::kCommandCapacity; ++i) ASSERT_TRUE(send_node_command(slot, command()));
    EXPECT_EQ(send_node_command(slot, command()), std::unexpected(NodeErrorKind::Busy));
    // The queue is still full here, yet the answer changes to Internal: a closed channel is
    // reported ahead of a full one.
    engine.inputs.commands.close();  // the engine task has ended
    EXPECT_EQ(send_node_command(slot, command()), std::unexpected(NodeErrorKind::Internal));

    auto taken = take_engine_handle(slot);
    EXPECT_TRUE(taken.has_value());
    EXPECT_EQ(current_engine_state(slot), EngineState::Unavailable);
    EXPECT_EQ(send_node_command(slot, NodeCommand{node::cmd::AddWatch{}}),
              std::unexpected(NodeErrorKind::Internal));
    EXPECT_FALSE(take_engine_handle(slot).has_value());
    // Once stopped, a handle is never stored again.
    auto late = running_engine();
    EXPECT_TRUE(slot.store(std::move(late.handle)).has_value());
    EXPECT_EQ(current_engine_state(slot), EngineState::Unavailable);

    EngineSlot failed;
    EXPECT_TRUE(failed.mark_unavailable());
    EXPECT_FALSE(failed.mark_unavailable());
    // Unavailable alone doesn't decide the error: a slot that never had an engine answers
    // NetworkUnavailable, one whose handle was taken answers Internal.
    EXPECT_EQ(send_node_command(failed, command()), std::unexpected(NodeErrorKind::NetworkUnavailable));
}

TEST(EngineStateEvent, BareStringsToMainAndOneFailureLine) {
    EXPECT_EQ(engine_state_json(EngineState::Starting), "\"starting\"");
    FakeApp app;
    mark_engine_unavailable(app);
    mark_engine_unavailable(app);  // already unavailable: nothing more
    EXPECT_EQ(app.take_emitted(), (std::vector<Emitted>{{"main", "engine-state", "\"unavailable\""}}));
    // The given state is sent as it is, even though this app was just marked unavailable.
    emit_engine_state(app, EngineState::Ready);
    EXPECT_EQ(app.take_emitted(), (std::vector<Emitted>{{"main", "engine-state", "\"ready\""}}));

    app.fail_emits = true;
    ::testing::internal::CaptureStderr();
    emit_engine_state(app, EngineState::Ready);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: engine state not delivered: no listener\n");

    FakeApp without_state;
    without_state.state = nullptr;
    mark_engine_unavailable(without_state);
    EXPECT_TRUE(without_state.take_emitted().empty());
}

TEST(AppNoticeTest, WordsAndNamesOfTheThirteenKinds) {
    EXPECT_EQ(app_notice_word(AppNotice::NewIdentity), "newIdentity");
    EXPECT_EQ(app_notice_word(AppNotice::InvalidInviteLink), "invalidInviteLink");
    EXPECT_EQ(app_notice_log_name(AppNotice::SaveFailed), "SaveFailed");
    // The casts need the enumerators to run from 0 without gaps up to kAppNoticeKinds - 1.
    for (std::size_t i = 0; i < kAppNoticeKinds; ++i) {
        const auto kind = static_cast<AppNotice>(i);
        EXPECT_EQ(app_notice_from_word(app_notice_word(kind)), kind);
    }
    FakeApp app;
    ASSERT_TRUE(emit_app_notice_event(app, AppNotice::HotkeyUnavailable));
    EXPECT_EQ(app.take_emitted(), (std::vector<Emitted>{{"main", "app-notice", "\"hotkeyUnavailable\""}}));
}

TEST(AppNoticeTest, ThrottleCountsWholeSecondsPerKind) {
    FakeApp app;
    RecentNotices recent;
    const rt::Instant t0{std::chrono::hours(1)};
    auto sent = [&app] { return app.take_emitted().size(); };
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0);
    EXPECT_EQ(sent(), 1u);
    emit_app_notice(app, recent, AppNotice::LinkHandOffUnavailable, t0 + 1ms);  // another kind
    EXPECT_EQ(sent(), 1u);
    // 9999 ms counts as 9 whole seconds and is held back; 10000 ms makes 10 and goes through.
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 + 9999ms);
    EXPECT_EQ(sent(), 0u);
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 - 1ms);  // before the last send
    EXPECT_EQ(sent(), 0u);
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 + 10000ms);
    EXPECT_EQ(sent(), 1u);
    // The unthrottled senders go through right after.
    emit_app_notice_now(app, AppNotice::InvalidInviteLink);
    // The app lives on the stack, so the shared pointer gets a deleter that does nothing.
    UiEventSink(std::shared_ptr<AppHandle>(&app, [](AppHandle*) {
    })).raise_notice(AppNotice::InvalidInviteLink);
    EXPECT_EQ(sent(), 2u);

    // A failed send writes its line and still starts a new window.
    app.fail_emits = true;
    ::testing::internal::CaptureStderr();
    // This is 10 s after the last send, so it is tried and fails; the one at 25 s is held back and
    // logs nothing.
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 + 20s);
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 + 25s);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: notice InvalidInviteLink not delivered: no listener\n");
    app.fail_emits = false;
    // Only 9 s after the failed try at 20 s. Counted from the last delivered notice, at 10 s, it
    // would have been 19 s and gone out.
    emit_app_notice(app, recent, AppNotice::InvalidInviteLink, t0 + 29s);
    EXPECT_EQ(sent(), 0u);
    // One entry per kind, however often that kind was sent.
    EXPECT_EQ(recent.size(), 2u);
}

TEST(BringPanelForward, ThreeRequestsEvenAfterAFailureAndNothingWithoutAWindow) {
    FakeApp app;
    // A refused request is logged, and the two after it are still made.
    app.failing_request = "unminimize";
    ::testing::internal::CaptureStderr();
    bring_panel_forward(app);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Quillmere: bring panel forward: unminimize refused\n");
    EXPECT_EQ(app.window_requests, (std::vector<std::string>{"unminimize", "show", "focus"}));

    FakeApp no_window;
    no_window.window = false;
    ::testing::internal::CaptureStderr();
    bring_panel_forward(no_window);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(no_window.window_requests.empty());
}

TEST(UnixNowSecs, WholeSecondsAndZeroBefore1970) {
    const auto epoch = rt::SystemTime{};
    // An hour before the epoch gives 0 instead of wrapping round to a huge unsigned number.
    EXPECT_EQ(unix_now_secs(rt::VirtualClock(rt::Instant{}, epoch - 1h)), 0u);
    EXPECT_EQ(unix_now_secs(rt::VirtualClock(rt::Instant{}, epoch + 1999ms)), 1u);
}

}  // namespace
}  // namespace qm::app::bridge
