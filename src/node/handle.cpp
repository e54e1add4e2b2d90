/*
 * Creates the channels that join the application to the runtime task, deals their ends out to two
 * records, and queues commands without waiting.
 */
#include "node/handle.hpp"

namespace qm::node {

NodeStart make_node_start(NodeParts parts, NodeConfig config) {
    auto [command_tx, command_rx] = rt::channel<NodeCommand>(kCommandCapacity);
    auto events = rt::broadcast<NodeEvent>(kEventSlots);
    {
        auto first = std::move(events.receiver);  // released at once
    }
    auto [invite_tx, invite_rx] = rt::watch<CurrentInvite>(nullptr);
    auto done = rt::done_signal();
    // The event sender is copied here and moved into the inputs below; the other order would copy
    // a moved-from sender.
    NodeHandle handle{std::move(command_tx), events.sender, std::move(invite_rx)};
    RuntimeInputs inputs{std::move(command_rx), std::move(events.sender), std::move(invite_tx), std::move(parts),
                         std::move(config), std::move(done.notifier)};
    return NodeStart{std::move(handle), std::move(inputs), std::move(done.waiter)};
}

std::expected<void, NodeErrorKind> send_node_command(NodeHandle& handle, NodeCommand command) {
    auto sent = handle.commands.try_send(std::move(command));
    if (sent) return {};
    // Every refusal other than a full channel is reported as Internal.
    return std::unexpected(sent.error().error == rt::RtError::Full ? NodeErrorKind::Busy : NodeErrorKind::Internal);
}

}  // namespace qm::node
