/*
 * Holds the engine's life cycle behind one reader-writer lock and turns it into the words the page
 * reads. State reads and command sends share the lock, while storing, failing and taking hold it
 * alone, so a handle cannot be moved out while a send is using it. A stored handle and a failed
 * start both act only on a slot that is still starting, so whichever comes first settles it.
 * Taking the handle ends the slot from any state.
 */
#include "app/bridge/engine_state.hpp"

#include <cctype>
#include <mutex>

namespace qm::app {

const char* engine_state_name(EngineState state) noexcept {
    switch (state) {
        case EngineState::Starting:
            return "starting";
        case EngineState::Ready:
            return "ready";
        case EngineState::Unavailable:
            return "unavailable";
    }
    // Reached only by a value outside the enumerators.
    return "unavailable";
}

namespace bridge {

void write_engine_state(portable::store::JsonWriter& writer, EngineState state) {
    writer.value(engine_state_name(state));
}

std::expected<std::string, std::string> engine_state_json(EngineState state) {
    portable::store::JsonWriter writer(portable::store::JsonLayout::Compact);
    write_engine_state(writer, state);
    return std::move(writer).take();
}

}  // namespace bridge

EngineState EngineSlot::current() const {
    std::shared_lock lock(mutex_);
    // The numbers follow the order of the variant's alternatives, so reordering those changes the
    // answers without a compile error. Index 2 (Unavailable) and index 3 (Stopped) both read as
    // Unavailable.
    switch (state_.index()) {
        case 0:
            return EngineState::Starting;
        case 1:
            return EngineState::Ready;
        default:
            return EngineState::Unavailable;
    }
}

bool EngineSlot::mark_unavailable() {
    std::unique_lock lock(mutex_);
    if (!std::holds_alternative<Starting>(state_)) return false;
    state_ = Unavailable{};
    return true;
}

std::optional<bridge::EngineHandle> EngineSlot::store(bridge::EngineHandle handle) {
    std::unique_lock lock(mutex_);
    // If the exit path has already taken the slot, the new engine's handle goes back to the
    // caller, who then owns it again.
    if (!std::holds_alternative<Starting>(state_)) return handle;
    state_ = std::move(handle);
    return std::nullopt;
}

std::optional<bridge::EngineHandle> EngineSlot::take() {
    std::optional<bridge::EngineHandle> taken;
    std::unique_lock lock(mutex_);
    // The move leaves an emptied handle in the variant, so the state must become Stopped under the
    // same lock. A second call then finds no handle and returns nothing.
    if (auto* running = std::get_if<bridge::EngineHandle>(&state_)) taken.emplace(std::move(*running));
    state_ = Stopped{};
    return taken;
}

std::expected<void, node::NodeErrorKind> EngineSlot::send(node::NodeCommand command) {
    std::optional<node::NodeErrorKind> refused;
    {
        std::shared_lock lock(mutex_);
        if (auto* running = std::get_if<bridge::EngineHandle>(&state_)) {
            // The pointer into the variant holds only while the lock does, so the send happens
            // inside it.
            auto sent = running->node.commands.try_send(std::move(command));
            if (sent) return {};
            // Moved back into the parameter so that a refused command is destroyed after the lock
            // is released, not under it.
            command = std::move(sent.error().value);
            refused = sent.error().error == rt::RtError::Full ? node::NodeErrorKind::Busy
                                                              : node::NodeErrorKind::Internal;
        } else if (std::holds_alternative<Starting>(state_)) {
            refused = node::NodeErrorKind::Busy;
        } else if (std::holds_alternative<Unavailable>(state_)) {
            refused = node::NodeErrorKind::NetworkUnavailable;
        } else {
            refused = node::NodeErrorKind::Internal;
        }
    }
    // Every branch that gets here has set a reason, so the dereference is valid.
    return std::unexpected(*refused);
}

EngineState current_engine_state(const EngineSlot& slot) {
    return slot.current();
}
std::optional<bridge::EngineHandle> take_engine_handle(EngineSlot& slot) {
    return slot.take();
}
std::expected<void, node::NodeErrorKind> send_node_command(EngineSlot& slot, node::NodeCommand command) {
    return slot.send(std::move(command));
}

std::string node_error_log_name(node::NodeErrorKind kind) {
    // The JSON word with its first letter raised: "networkUnavailable" is "NetworkUnavailable".
    std::string name(node::node_error_kind_name(kind));
    // The cast to unsigned char matters because toupper is undefined for negative char values.
    if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

}  // namespace qm::app
