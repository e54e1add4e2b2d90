// A page's settings patch as JSON text: the reader never crashes or leaks, and what it accepts is within the
// settings' rules (game volume at most 100, at most 4 relay URLs).
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/api/app_command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto value = nlohmann::json::parse(data, data + size, nullptr, false);
    if (value.is_discarded()) return 0;
    auto patch = qm::app::api::read_settings_patch(value);
    if (!patch) return 0;
    if (patch->game_volume && *patch->game_volume > 100) std::abort();
    if (patch->relay_urls && patch->relay_urls->size() > 4) std::abort();
    if (patch->name && *patch->name && (*patch->name)->size() > 64) std::abort();
    return 0;
}
