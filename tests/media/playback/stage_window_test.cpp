// The stage window under Xvfb: what xprop and xwininfo read of it, xdotool's clicks and keys, closing by
// the user and by the presenter's end, a server that goes away, the focus under a window manager, and what
// this process's own capture and source listing make of the window.
#include "media/linux/xcb_stage_window.hpp"

#include <xcb/xcb.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <thread>

#include "media/capture.hpp"
#include "media/capture_support/painter.hpp"
#include "media/excluded_windows.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/linux/x11_capture.hpp"
#include "media/linux/x11_sources.hpp"
#include "media/playback/caption_text.hpp"
#include "media/support/x_server.hpp"
#include "support/expected_matchers.hpp"

namespace qm::media {
namespace {

using namespace std::chrono_literals;
using testing::run_x_client;

TileSpec tile_of(std::string name) {
    return TileSpec{std::move(name), 0x0ABCDEF012345ULL, 1280, 720, 30, VideoCodec::H264, 100, 40};
}

class StageWindowTest : public ::testing::Test {
  protected:
    void start(testing::XServer& server) {
        auto events = rt::thread_channel<StageEvent>(kStageEventCapacity);
        auto [tx, rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
        commands.emplace(std::move(rx));
        stage =
            std::make_shared<StageShared>(std::move(events), std::move(tx), std::make_shared<WakeRecord>());
        engine_events.emplace(stage->subscribe());
        auto [report_tx, report_rx] = rt::thread_channel<std::expected<std::uint64_t, MediaError>>(1);
        thread = std::thread(
            [ctx = WindowThreadContext{stage, std::move(report_tx)}, display = server.display()]() mutable {
                stage_window_main(std::move(ctx), display);
            });
        auto reply = report_rx.recv_for(5s);
        ASSERT_TRUE(reply && *reply);
        window = **reply;
        ASSERT_TRUE(next_command_of<ResizeCommand>(5s));
    }
    void TearDown() override {
        if (!thread.joinable()) return;
        stage->close_stage(std::nullopt);
        stage->presenter_finished = true;
        (void)stage->post_window(kPresenterEndedMessage, 0);
        thread.join();
    }
    template <class C>
    std::optional<C> next_command_of(rt::Duration limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto command = commands->recv_for(deadline - std::chrono::steady_clock::now());
            if (!command) break;
            if (auto* wanted = std::get_if<C>(&*command)) return *wanted;
        }
        return std::nullopt;
    }
    // The engine's events within `limit` after the last one came.
    std::vector<StageEvent> events_within(rt::Duration limit) {
        std::vector<StageEvent> all;
        while (auto event = engine_events->recv_for(limit)) all.push_back(std::move(*event));
        return all;
    }
    // The engine's events up to the first that equals `last` (at most 5 s): for what has to wait for another
    // process, such as the window manager.
    std::vector<StageEvent> events_until(const StageEvent& last) {
        std::vector<StageEvent> all;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (all.empty() || all.back() != last) {
            auto event = engine_events->recv_for(deadline - std::chrono::steady_clock::now());
            if (!event) break;
            all.push_back(std::move(*event));
        }
        return all;
    }
    // Polls `done` every 20 ms until it holds (at most 5 s); whether it did.
    template <class Done>
    static bool eventually(Done done) {
        for (int i = 0; i < 250; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return done();
    }
    // Reads with `read` until the text holds `wanted` (at most 5 s); the last text read.
    template <class Read>
    static std::string holding(Read read, const std::string& wanted) {
        std::string value;
        eventually([&] { return (value = read()).find(wanted) != std::string::npos; });
        return value;
    }
    std::string prop_holding(testing::XServer& server, const char* name, const std::string& wanted) {
        return holding([&] { return prop(server, name); }, wanted);
    }
    std::string info_holding(testing::XServer& server, const std::string& wanted) {
        return holding([&] { return info(server); }, wanted);
    }
    // Until the window manager has taken the stage (WM_STATE) and shown it in its frame (viewable), at most
    // 5 s each: clicks sent before that can land on the frame or nowhere.
    void wait_until_managed(testing::XServer& server) {
        ASSERT_THAT(prop_holding(server, "WM_STATE", "Normal"), ::testing::HasSubstr("Normal")) << "managed";
        ASSERT_THAT(info_holding(server, "IsViewable"), ::testing::HasSubstr("IsViewable")) << "mapped";
    }
    std::string prop(testing::XServer& server, const char* name) {
        auto out = run_x_client(server, {"xprop", "-id", std::to_string(window), name});
        return out ? *out : out.error();
    }
    std::string info(testing::XServer& server) {
        auto out = run_x_client(server, {"xwininfo", "-id", std::to_string(window)});
        return out ? *out : out.error();
    }
    void xdotool(testing::XServer& server, std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        auto out = run_x_client(server, args);
        ASSERT_TRUE(out) << out.error();
    }

    std::shared_ptr<StageShared> stage;
    std::optional<rt::ThreadReceiver<StageCommand>> commands;
    std::optional<rt::ThreadReceiver<StageEvent>> engine_events;
    std::thread thread;
    std::uint64_t window{0};
};

TEST_F(StageWindowTest, StartsAt1280By720AndItsTitleFollowsTheOneVisibleTile) {
    QM_START_X_SERVER(x);
    start(*x);
    EXPECT_THAT(info(*x), ::testing::HasSubstr("Width: 1280"));
    EXPECT_THAT(info(*x), ::testing::HasSubstr("Height: 720"));
    EXPECT_THAT(prop(*x, "_NET_WM_NAME"), ::testing::HasSubstr("\"Quillmere\""));
    ASSERT_THAT(stage->add_tile(tile_of("Ali\u202Ece")), qm::testing::HoldsValue(1u));
    const std::string one = stage_title(TitleTile{"Ali\u202Ece", 0x0ABCDEF012345ULL});
    EXPECT_EQ(one.find('\xE2' + std::string("\x80\xAE")), std::string::npos)
        << "the override is gone from the name";
    std::string title;
    for (int i = 0; i < 50 && title.find(one) == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        title = prop(*x, "_NET_WM_NAME");
    }
    EXPECT_THAT(title, ::testing::HasSubstr("\"" + one + "\""));
    EXPECT_THAT(prop(*x, "WM_NAME"), ::testing::HasSubstr(one));
    ASSERT_THAT(stage->add_tile(tile_of("Bob")), qm::testing::HoldsValue(2u));
    for (int i = 0; i < 50 && title.find("\"Quillmere\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        title = prop(*x, "_NET_WM_NAME");
    }
    EXPECT_THAT(title, ::testing::HasSubstr("\"Quillmere\"")) << "two visible tiles";
}

TEST_F(StageWindowTest, TheUsersCloseClosesTheStageAndThePresentersEndDestroysTheWindow) {
    QM_START_X_SERVER(x);
    start(*x);
    ASSERT_THAT(stage->add_tile(tile_of("Alice")), qm::testing::HoldsValue(1u));
    xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
    auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t a = r->atom;
        std::free(r);
        return a;
    };
    xcb_client_message_event_t close{};
    close.response_type = XCB_CLIENT_MESSAGE;
    close.format = 32;
    close.window = static_cast<xcb_window_t>(window);
    close.type = atom("WM_PROTOCOLS");
    close.data.data32[0] = atom("WM_DELETE_WINDOW");
    // The round trip before the disconnect makes sure the server took the message: a client that hangs
    // up at once can be dropped, requests and all, before the server reads them.
    xcb_send_event(c, 0, close.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&close));
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    for (int i = 0; i < 50 && !stage->closed(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(stage->closed()) << "one WM_DELETE_WINDOW closes the stage";
    const auto events = events_within(1s);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], (StageEvent{StageTileEvent{1, TileEnded{}}}));
    EXPECT_EQ(events.back(), (StageEvent{StageClosedEvent{}}));
    EXPECT_TRUE(next_command_of<ShutdownCommand>(1s));
    EXPECT_THAT(info(*x), ::testing::HasSubstr("IsUnMapped")) << "hidden at once";
    (void)stage->post_window(kPresenterEndedMessage, 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_THAT(info(*x), ::testing::HasSubstr("IsUnMapped")) << "not destroyed while the presenter runs";
    stage->presenter_finished = true;
    ASSERT_TRUE(stage->post_window(kPresenterEndedMessage, 0));
    thread.join();
    EXPECT_EQ(stage->window.load(), 0u);
    EXPECT_FALSE(run_x_client(*x, {"xwininfo", "-id", std::to_string(window)})) << "the window is gone";
}

TEST_F(StageWindowTest, ClicksFocusADoubleClickShowsOneTileAloneAndEscapeLeaves) {
    QM_START_X_SERVER(x);
    start(*x);
    ASSERT_THAT(stage->add_tile(tile_of("Alice")), qm::testing::HoldsValue(1u));
    ASSERT_THAT(stage->add_tile(tile_of("Bob")), qm::testing::HoldsValue(2u));
    const auto grid = stage->layout();
    const std::string id = std::to_string(window);
    xdotool(*x, {"mousemove", "--window", id, "100", "100", "click", "1"});
    EXPECT_EQ(events_within(300ms), (std::vector<StageEvent>{FocusChangedEvent{1}}));
    std::this_thread::sleep_for(600ms);
    xdotool(*x, {"click", "1"});
    EXPECT_TRUE(events_within(300ms).empty()) << "the focused tile again";
    std::this_thread::sleep_for(600ms);
    xdotool(*x, {"mousemove", "--window", id, "1000", "100", "click", "--repeat", "2", "--delay", "80", "1"});
    const TileId both[] = {1, 2};
    const auto solo = *solo_layout(*grid_layout(both), 2);
    EXPECT_EQ(events_within(500ms), (std::vector<StageEvent>{FocusChangedEvent{2}, LayoutChangedEvent{solo},
                                                             StageTileEvent{2, TileSolo{true}}}));
    EXPECT_EQ(stage->layout(), solo);
    EXPECT_THAT(info_holding(*x, "Width: 1920"), ::testing::HasSubstr("Width: 1920"))
        << "over the whole screen";
    xdotool(*x, {"mousemove", "--window", id, "500", "500", "key", "Escape"});
    EXPECT_EQ(events_within(500ms),
              (std::vector<StageEvent>{LayoutChangedEvent{grid}, StageTileEvent{2, TileSolo{false}}}));
    EXPECT_THAT(info_holding(*x, "Width: 1280"), ::testing::HasSubstr("Width: 1280"));
    xdotool(*x, {"key", "Escape"});
    EXPECT_TRUE(events_within(300ms).empty()) << "Escape outside the solo view";
}

// The solo view's start and end reach the engine only once the window has changed for them. While this
// test holds the X server, the stage cannot change its window, so the report has to wait for the release.
TEST_F(StageWindowTest, TheSoloViewIsReportedOnlyOnceTheWindowHasChangedForIt) {
    QM_START_X_SERVER(x);
    start(*x);
    ASSERT_THAT(stage->add_tile(tile_of("Alice")), qm::testing::HoldsValue(1u));
    ASSERT_THAT(stage->add_tile(tile_of("Bob")), qm::testing::HoldsValue(2u));
    const auto grid = stage->layout();
    const TileId both[] = {1, 2};
    const auto solo = *solo_layout(*grid_layout(both), 2);
    xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
    const auto stage_window = static_cast<xcb_window_t>(window);
    auto sync = [&] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    auto width = [&] {
        auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, stage_window), nullptr);
        const std::uint32_t w = geometry ? geometry->width : 0;
        std::free(geometry);
        return w;
    };
    // Input sent to the window as the server would deliver it (SendEvent works while this client holds
    // the server; nothing else of the stage's does).
    auto send = [&](std::uint8_t type, std::uint8_t detail, xcb_timestamp_t time) {
        xcb_button_press_event_t e{};  // a key press has the same layout
        e.response_type = type;
        e.detail = detail;
        e.time = time;
        e.root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        e.event = stage_window;
        e.event_x = 1000;
        e.event_y = 100;
        e.same_screen = 1;
        xcb_send_event(c, 0, stage_window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&e));
    };
    const xcb_setup_t* setup = xcb_get_setup(c);
    auto* mapping = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(c, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    ASSERT_NE(mapping, nullptr);
    std::uint8_t escape = 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping) && escape == 0; ++i) {
        if (syms[i] == 0xff1b)
            escape = static_cast<std::uint8_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
    }
    std::free(mapping);
    ASSERT_NE(escape, 0);

    xcb_grab_server(c);
    send(XCB_BUTTON_PRESS, 1, 1000);
    send(XCB_BUTTON_PRESS, 1, 1080);
    sync();
    EXPECT_EQ(events_within(300ms), (std::vector<StageEvent>{FocusChangedEvent{2}, LayoutChangedEvent{solo}}))
        << "no solo view yet: the window could not go fullscreen";
    xcb_ungrab_server(c);
    sync();
    EXPECT_EQ(events_within(500ms), (std::vector<StageEvent>{StageTileEvent{2, TileSolo{true}}}));
    EXPECT_EQ(width(), 1920u);

    xcb_grab_server(c);
    send(XCB_KEY_PRESS, escape, 2000);
    sync();
    EXPECT_EQ(events_within(300ms), (std::vector<StageEvent>{LayoutChangedEvent{grid}}));
    xcb_ungrab_server(c);
    sync();
    EXPECT_EQ(events_within(500ms), (std::vector<StageEvent>{StageTileEvent{2, TileSolo{false}}}));
    EXPECT_EQ(width(), 1280u);
    xcb_disconnect(c);
}

TEST_F(StageWindowTest, UnderAWindowManagerTheSoloViewAsksForFullscreen) {
    QM_START_X_SERVER(x, {.window_manager = true});
    start(*x);
    ASSERT_THAT(stage->add_tile(tile_of("Alice")), qm::testing::HoldsValue(1u));
    const std::string id = std::to_string(window);
    wait_until_managed(*x);
    if (HasFatalFailure()) return;
    xdotool(*x, {"mousemove", "--window", id, "300", "300", "click", "--repeat", "2", "--delay", "80", "1"});
    // Reported once the window manager has made the window fullscreen.
    const auto events = events_until(StageTileEvent{1, TileSolo{true}});
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (StageEvent{StageTileEvent{1, TileSolo{true}}}));
    EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const StageEvent& e) {
        return std::holds_alternative<LayoutChangedEvent>(e);
    })) << "the only tile: no layout change";
    EXPECT_THAT(prop_holding(*x, "_NET_WM_STATE", "_NET_WM_STATE_FULLSCREEN"),
                ::testing::HasSubstr("_NET_WM_STATE_FULLSCREEN"));
    xdotool(*x, {"key", "--window", id, "Escape"});
    std::string state;
    EXPECT_TRUE(eventually([&] {
        state = prop(*x, "_NET_WM_STATE");
        return state.find("_NET_WM_STATE_FULLSCREEN") == std::string::npos;
    })) << state;
}

// Another program's window has the focus: the stage comes up beside it without taking it, and takes it
// when clicked. xprop reads whose window it is.
TEST_F(StageWindowTest, UnderAWindowManagerItIsShownWithoutTakingTheFocusAndSaysWhoseItIs) {
    QM_START_X_SERVER(x, {.window_manager = true});
    auto other = testing::spawn_x_client(*x, {"xmessage", "-geometry", "+1500+800", "another program"});
    ASSERT_TRUE(other) << other.error();
    auto first_line = [](const std::string& out) { return out.substr(0, out.find('\n')); };
    auto found = run_x_client(*x, {"xdotool", "search", "--sync", "--onlyvisible", "--class", "Xmessage"});
    ASSERT_TRUE(found) << found.error();
    const std::string other_id = first_line(*found);
    xdotool(*x, {"windowactivate", "--sync", other_id});
    // The X input focus, which the window manager sets (its own record of the active window may lag).
    auto focus = [&] {
        auto out = run_x_client(*x, {"xdotool", "getwindowfocus"});
        return out ? first_line(*out) : out.error();
    };
    ASSERT_EQ(focus(), other_id);

    start(*x);
    wait_until_managed(*x);
    if (HasFatalFailure()) return;
    // A request to the window manager after the map: once it is carried out, so is all it did for the map.
    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-i", "-r", other_id, "-b", "add,above"}));
    std::string other_state;
    for (int i = 0; i < 250 && other_state.find("_NET_WM_STATE_ABOVE") == std::string::npos; ++i) {
        std::this_thread::sleep_for(20ms);
        auto out = run_x_client(*x, {"xprop", "-id", other_id, "_NET_WM_STATE"});
        other_state = out ? *out : out.error();
    }
    ASSERT_THAT(other_state, ::testing::HasSubstr("_NET_WM_STATE_ABOVE"));
    EXPECT_EQ(focus(), other_id) << "the stage did not take the focus";
    EXPECT_THAT(prop(*x, "WM_CLASS"), ::testing::HasSubstr("\"quillmere\", \"QuillmereStage\""));
    EXPECT_THAT(prop(*x, "_NET_WM_PID"), ::testing::HasSubstr("= " + std::to_string(::getpid())));

    xdotool(*x, {"mousemove", "--window", std::to_string(window), "300", "300", "click", "1"});
    std::string now_focused;
    for (int i = 0; i < 250 && now_focused != std::to_string(window); ++i) {
        std::this_thread::sleep_for(20ms);
        now_focused = focus();
    }
    EXPECT_EQ(now_focused, std::to_string(window)) << "a click focuses it";
    testing::stop_process(*other);
}

// Our own capture and listing leave the stage out while it lives: it is not a window source, a capture of it
// is refused as our own, and a display capture shows black where it is (next to a window that is captured).
TEST_F(StageWindowTest, ThisProcesssCapturesLeaveTheStageOutWhileItLives) {
    QM_START_X_SERVER(x);
    start(*x);
    const auto xid = static_cast<std::uint32_t>(window);
    EXPECT_TRUE(is_window_excluded(xid));
    auto sources = linux_backend::list_x11_capture_sources(x->display());
    ASSERT_TRUE(sources) << sources.error().text_view();
    EXPECT_TRUE(std::none_of(sources->begin(), sources->end(),
                             [&](const CaptureSource& s) { return s.source == SourceId::window(window); }));
    const auto display = std::find_if(sources->begin(), sources->end(),
                                      [](const CaptureSource& s) { return s.kind == SourceKind::Display; });
    ASSERT_NE(display, sources->end());

    auto backend = X11CaptureBackend::connect(x->display());
    ASSERT_TRUE(backend);
    const CaptureDevice device{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0};
    EXPECT_THAT((*backend)->open({CaptureTargetKind::Window, window}, device.device),
                qm::testing::HoldsError(::testing::Field(&MediaError::kind, MediaErrorKind::InvalidConfig)));

    testing::Painter painter(x->display());
    ASSERT_TRUE(painter.ok());
    const auto beside = painter.window(100, 100, 1500, 100);  // outside the stage's 1280 columns
    painter.fill(beside, 0x3366CC, 0, 0, 100, 100);
    painter.fill(static_cast<xcb_window_t>(window), 0xC81E3C, 0, 0, 1280, 720);
    auto capture = CaptureHandle::start(**backend, {CaptureTargetKind::Display, display->source.value},
                                        device, std::chrono::steady_clock::now());
    ASSERT_TRUE(capture);
    const FrameSlot* frame = nullptr;
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         !frame && std::chrono::steady_clock::now() < deadline;) {
        (*capture)->frame_event().wait_for(10ms);
        const auto due = (*capture)->shared().deferred_due_us();
        if (due != kNoDeferredDue && (*capture)->shared().now_us() >= due) (*capture)->drain();
        const auto& slot = (*capture)->take_latest_frame();
        if (slot.kind != SlotKind::Empty) frame = &slot;
    }
    ASSERT_NE(frame, nullptr);
    const auto rgb = [&](std::uint32_t px, std::uint32_t py) {
        const std::uint8_t* p = frame->texture->plane(0) + py * frame->texture->stride(0) + px * 4;
        return (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    };
    EXPECT_EQ(rgb(1550, 150), 0x3366CCu) << "the window beside it";
    EXPECT_EQ(rgb(640, 360), 0u) << "the stage, painted red, is black";
    capture->reset();

    TearDown();
    EXPECT_FALSE(is_window_excluded(xid)) << "its id is free for another program's window";
}

TEST_F(StageWindowTest, HoldingCtrlShiftSTogglesTheOverlayOnce) {
    QM_START_X_SERVER(x);
    start(*x);
    const std::string id = std::to_string(window);
    xdotool(*x, {"mousemove", "--window", id, "200", "200", "keydown", "ctrl+shift+s", "sleep", "1.2",
                 "keyup", "ctrl+shift+s"});
    auto first = next_command_of<SetStatsVisibleCommand>(1s);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->visible);
    EXPECT_FALSE(next_command_of<SetStatsVisibleCommand>(300ms)) << "the repeats do not toggle";
    EXPECT_TRUE(stage->stats_visible.load());
    xdotool(*x, {"key", "ctrl+shift+alt+s", "s"});
    EXPECT_FALSE(next_command_of<SetStatsVisibleCommand>(300ms));
}

TEST_F(StageWindowTest, AnXServerThatGoesAwayClosesTheStage) {
    QM_START_X_SERVER(x);
    start(*x);
    ASSERT_THAT(stage->add_tile(tile_of("Alice")), qm::testing::HoldsValue(1u));
    x.reset();
    thread.join();
    const auto events = events_within(500ms);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), (StageEvent{StageClosedEvent{}}));
    EXPECT_EQ(stage->window.load(), 0u);
}

TEST(StageWindowStartTest, NoDisplayIsAStartError) {
    auto events = rt::thread_channel<StageEvent>(kStageEventCapacity);
    auto [tx, rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
    auto stage =
        std::make_shared<StageShared>(std::move(events), std::move(tx), std::make_shared<WakeRecord>());
    auto [report_tx, report_rx] = rt::thread_channel<std::expected<std::uint64_t, MediaError>>(1);
    stage_window_main(WindowThreadContext{stage, std::move(report_tx)}, ":9876");
    auto reply = report_rx.try_recv();
    ASSERT_TRUE(reply);
    EXPECT_THAT(*reply,
                qm::testing::HoldsError(::testing::Field(&MediaError::kind, MediaErrorKind::Hresult)));
}

}  // namespace
}  // namespace qm::media
