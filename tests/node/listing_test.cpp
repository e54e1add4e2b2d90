// listSources end to end: the runtime's listing job on the blocking pool, the media host's gate, the X11
// listing of a real server, and the page's sources event.
#include <xcb/xcb.h>

#include <thread>

#include <gtest/gtest.h>

#include "media/linux/x11_sources.hpp"
#include "media/support/x_server.hpp"
#include "node/runtime.hpp"
#include "proto/signer.hpp"
#include "rt/runtime.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;

TEST(ListingThroughTheRuntimeTest, ARealServersWindowsAndDisplaysReachThePage) {
    QM_START_X_SERVER(x, {.width = 1280, .height = 720});
    // A window owned by a process that is not ours (pid 1), so that it is not excluded.
    xcb_connection_t* c = xcb_connect(x->display().c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto atom = [&](std::string_view name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(r);
        return a;
    };
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    const std::string title = "Game\tof the\x01 year";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                        static_cast<std::uint32_t>(title.size()), title.data());
    const std::uint32_t pid = 1;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c, w);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    std::array<std::uint8_t, 32> seed{};
    auto signer = std::make_shared<proto::Ed25519Signer>(seed);
    NodeParts parts;
    parts.identity = signer;
    parts.host_a = std::make_shared<MediaHost>(std::this_thread::get_id());  // this thread plays the UI thread
    parts.blocking = std::make_shared<rt::BlockingPool>("media-call", 4);
    parts.media.x_display = x->display();  // the runtime lists this engine's display, not $DISPLAY
    NodeConfig config;
    config.own_public_key = signer->public_key();
    auto node = make_node_start(std::move(parts), std::move(config));
    auto events = node.handle.events.subscribe();
    auto runtime = std::move(*rt::Runtime::start("node-rt"));
    runtime->handle().spawn_detached(node_runtime_task(std::move(node.inputs)));
    ASSERT_TRUE(send_node_command(node.handle, NodeCommand{cmd::ListSources{}}).has_value());

    std::optional<SourcesEvent> sources;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sources && std::chrono::steady_clock::now() < deadline) {
        auto event = events.try_recv();
        if (event && std::holds_alternative<SourcesEvent>(*event)) sources = std::get<SourcesEvent>(*event);
        if (!event) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(sources.has_value());
    ASSERT_EQ(sources->sources.size(), 2u);
    EXPECT_EQ(sources->sources[0], (SourceEntry{"window:" + std::to_string(w), "Game of the year", "window"}));
    EXPECT_EQ(sources->sources[1].kind, "display");
    EXPECT_EQ(sources->sources[1].name, "Display 1 (1280\u00D7720)");  // Xvfb sets no primary output
    xcb_disconnect(c);
    node.handle.commands = {};
    EXPECT_TRUE(node.done.wait_for(5s));
}

}  // namespace
}  // namespace qm::node
