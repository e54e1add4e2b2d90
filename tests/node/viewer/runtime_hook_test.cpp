// The runtime with this viewer as its side: its commands reach the viewer task and its answers the page.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "node/runtime.hpp"
#include "node/viewer/task.hpp"
#include "proto/signer.hpp"
#include "rt/runtime.hpp"

namespace qm::node {
namespace {

using namespace std::chrono_literals;

TEST(ViewerRuntimeHook, TheViewerSideAnswersWatchCommands) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 3;
    auto signer = std::make_shared<proto::Ed25519Signer>(seed);
    NodeParts parts;
    parts.identity = signer;
    parts.host_a = std::make_shared<MediaHost>(std::thread::id());
    parts.blocking = std::make_shared<rt::BlockingPool>("media-call", 2);
    NodeConfig config;
    config.display_name = "Ann";
    config.own_public_key = signer->public_key();
    auto node = make_node_start(std::move(parts), std::move(config));
    // Subscribed before the task is spawned, so no error it publishes can come ahead of the
    // subscription.
    auto events = node.handle.events.subscribe();
    auto runtime = std::move(*rt::Runtime::start("node-rt", std::make_shared<rt::VirtualClock>()));
    runtime->handle().spawn_detached(
        node_runtime_task(std::move(node.inputs), RuntimeOptions{.sides = viewer::with_viewer_side({})}));

    // The text does not parse as an invite, so the answer is InvalidInvite and no watch is added;
    // removing w0 next therefore answers UnknownWatch.
    ASSERT_TRUE(send_node_command(node.handle, NodeCommand{cmd::AddWatch{proto::ZeroizingText("no invite")}})
                    .has_value());
    ASSERT_TRUE(send_node_command(node.handle, NodeCommand{cmd::RemoveWatch{WatchId{"w0"}}}).has_value());
    std::vector<NodeErrorKind> errors;
    // Taken from the real steady clock: the runtime runs on a virtual one, and this thread polls
    // from outside it.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Ends at two errors or after 5 s; on a timeout the vector stays short and the comparison
    // below fails instead of the test hanging.
    while (errors.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        auto event = events.try_recv();
        if (!event) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        // Events of other kinds are consumed and skipped, so only the errors and their order
        // count.
        if (auto* e = std::get_if<ErrorEvent>(&*event)) errors.push_back(e->kind);
    }
    EXPECT_EQ(errors,
              (std::vector<NodeErrorKind>{NodeErrorKind::InvalidInvite, NodeErrorKind::UnknownWatch}));
    // The handle gives up its command end before the runtime is shut down.
    node.handle.commands = {};
    runtime->shutdown();
}

}  // namespace
}  // namespace qm::node
