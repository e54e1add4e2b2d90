#pragma once
// The four relay servers the application hands the engine when the user has configured none, all on one
// domain; a relay whose host lies outside that domain is a custom relay, which a viewer is asked about
// before it dials through it. The transport itself never adds them: it uses exactly the list it is given.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace qm::transport {

inline constexpr std::string_view kDefaultRelayDomain = "relay.quillmere.net";

inline constexpr std::array<std::string_view, 4> kDefaultRelayUrls = {
    "https://eu1.relay.quillmere.net/",
    "https://eu2.relay.quillmere.net/",
    "https://us1.relay.quillmere.net/",
    "https://ap1.relay.quillmere.net/",
};

// The built-in URLs that pass the relay URL rules, in their built-in order.
std::vector<std::string> default_relay_urls();

// Whether a relay URL's host (compared in normal form) is the default domain or a name under it.
bool is_default_relay_domain(std::string_view relay_url);

}  // namespace qm::transport
