// A page's application command as JSON text: the reader never crashes or leaks, and a saved layout it
// accepts is already valid (name, rectangles inside the stage, slots a permutation of 0..size).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "app/api/app_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    auto command = qm::app::api::read_app_command(value);
    if (!command) return 0;
    if (const auto* save = std::get_if<qm::app::api::app_cmd::SaveLayout>(&command->fields)) {
        const auto& layout = save->layout;
        if (!qm::portable::check_layout_name(layout.name) ||
            !qm::portable::check_layout_slots(layout.size, layout.tiles))
            std::abort();
        for (const auto& t : layout.tiles)
            if (!qm::portable::check_tile_rect(t.slot, t.x, t.y, t.w, t.h, t.z, t.visible)) std::abort();
    }
    return 0;
}
