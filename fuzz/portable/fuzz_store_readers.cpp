// Every typed reader of the store files over arbitrary bytes: a record or a reading error, never a crash;
// whatever reads back is written and read again to the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "portable/created_files.hpp"
#include "portable/layouts.hpp"
#include "portable/peers.hpp"
#include "portable/seen_viewers.hpp"
#include "portable/settings/settings_file.hpp"

namespace {

template <class Read, class Encode>
void round_trip(std::string_view bytes, Read read, Encode encode) {
    auto first = read(bytes);
    if (!first) return;
    const auto again = read(encode(*first));
    if (!again || !(*again == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::portable;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    round_trip(bytes, settings::read_settings_v2, settings::encode_settings);
    (void)settings::read_settings_v1(bytes);
    round_trip(bytes, read_layouts_file, encode_layouts);
    round_trip(bytes, read_seen_viewers_file, [](const SeenViewerList& l) { return encode_seen_viewers(l); });
    round_trip(bytes, read_created_file, encode_created_file);
    (void)read_known_streamers_file(bytes);
    (void)read_blocklist_file(bytes);
    return 0;
}
