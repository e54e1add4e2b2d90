// A page's "cmd" as JSON text: the reader never crashes or leaks, and what it accepts lies within the
// command's bounds (texts by their byte limits, at most 16 placements, watch ids in their one form).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/api/node_command.hpp"

namespace {

using namespace qm;

void check_watch(const node::WatchId& id) {
    const std::string& t = id.text;
    if (t.size() < 2 || t.size() > 21 || t[0] != 'w' || (t.size() > 2 && t[1] == '0')) std::abort();
}

void check(const node::NodeCommand& command) {
    namespace cmd = node::cmd;
    if (const auto* add = command.get<cmd::AddWatch>(); add && add->invite.size() > 640) std::abort();
    if (const auto* name = command.get<cmd::SetName>(); name && name->name.size() > 256) std::abort();
    if (const auto* confirm = command.get<cmd::ConfirmWatch>()) {
        check_watch(confirm->watch_id);
        if (confirm->custom_relay_consent && confirm->custom_relay_consent->size() > 128) std::abort();
    }
    if (const auto* layout = command.get<cmd::SetLayout>()) {
        if (layout->layout.tiles.size() > 16 || layout->layout.tiles.capacity() > 16) std::abort();
        for (const auto& tile : layout->layout.tiles) check_watch(tile.watch_id);
    }
    if (const auto* focus = command.get<cmd::FocusTile>(); focus && focus->watch_id)
        check_watch(*focus->watch_id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    auto command = qm::app::api::read_node_command(value);
    if (command) check(*command);
    return 0;
}
