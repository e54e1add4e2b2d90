// The streamer task as the engine runtime's streamer side, on a real runtime thread with a virtual clock.
#include <gtest/gtest.h>

#include <thread>

#include "node/runtime.hpp"
#include "node/streamer/mod.hpp"
#include "proto/signer.hpp"
#include "rt/runtime.hpp"

namespace qm::node::streamer {
namespace {

using namespace std::chrono_literals;

// One command tests the whole route: Pause goes in through the node's command channel, is refused
// because nothing is live, and the refusal comes back as an error event.
TEST(StreamerSide, TheRuntimePassesCommandsToTheStreamerTaskAndStopsIt) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 9;
    auto signer = std::make_shared<proto::Ed25519Signer>(seed);
    NodeParts parts;
    parts.identity = signer;
    parts.host_a = std::make_shared<MediaHost>(std::thread::id());
    parts.blocking = std::make_shared<rt::BlockingPool>("media-call", 2);
    NodeConfig config;
    config.display_name = "Ann";
    config.own_public_key = signer->public_key();
    auto node = make_node_start(std::move(parts), std::move(config));
    // Subscribed before the runtime task is spawned, so the answer cannot be published before the
    // test listens.
    auto events = node.handle.events.subscribe();
    auto runtime = std::move(*rt::Runtime::start("node-rt", std::make_shared<rt::VirtualClock>()));
    RuntimeOptions options;
    options.sides = streamer_side_tasks();
    runtime->handle().spawn_detached(node_runtime_task(std::move(node.inputs), std::move(options)));

    ASSERT_TRUE(send_node_command(node.handle, NodeCommand{cmd::Pause{}}));
    std::optional<NodeErrorKind> error;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // The wait is measured in real time, since the runtime works on its own thread under a virtual
    // clock. An empty channel costs a 1 ms sleep, and events other than errors are passed over.
    while (!error && std::chrono::steady_clock::now() < deadline) {
        auto event = events.try_recv();
        if (!event) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        if (auto* e = std::get_if<ErrorEvent>(&*event)) error = e->kind;
    }
    // A timeout leaves the optional empty, so it fails here just as a wrong kind would.
    EXPECT_EQ(error, NodeErrorKind::NotLive);
    // Closing the command channel ends the streamer and then the runtime (its done signal).
    node.handle.commands = {};
    EXPECT_TRUE(node.done.wait_for(5s));
    runtime->shutdown();
}

}  // namespace
}  // namespace qm::node::streamer
