// Random texts through the relay URL parser: whatever it accepts serializes to a text that parses back to
// itself, with the host found inside that text, and the host rules never fail on any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "transport/endpoint/relay/relay_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::transport;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)relay_host_name(text);
    auto url = parse_relay_url(text);
    if (!url) return 0;
    auto again = parse_relay_url(url->text());
    if (!again || again->text() != url->text()) __builtin_trap();
    if (url->host().has_value() != again->host().has_value()) __builtin_trap();
    if (auto host = url->host(); host && url->text().find(*host) == std::string::npos) __builtin_trap();
    return 0;
}
