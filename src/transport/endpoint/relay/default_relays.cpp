/*
 * Filters the built-in relay URLs through the wire rules, and tests whether a URL's host belongs
 * to the built-in domain.
 */
#include "transport/endpoint/relay/default_relays.hpp"

#include "proto/relay_url.hpp"
#include "transport/endpoint/relay/relay_url.hpp"

namespace qm::transport {

std::vector<std::string> default_relay_urls() {
    std::vector<std::string> urls;
    for (auto url : kDefaultRelayUrls) {
        if (auto valid = proto::validate_relay_url(url)) urls.push_back(std::move(*valid));
    }
    return urls;
}

bool is_default_relay_domain(std::string_view relay_url) {
    const std::string host = relay_host_name(relay_url);
    if (host == kDefaultRelayDomain) return true;
    // The dot must sit right before the domain: "eu1.relay.quillmere.net" passes,
    // "myrelay.quillmere.net" does not.
    return host.size() > kDefaultRelayDomain.size() + 1 && host.ends_with(kDefaultRelayDomain) &&
           host[host.size() - kDefaultRelayDomain.size() - 1] == '.';
}

}  // namespace qm::transport
