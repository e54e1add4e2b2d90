// The host and port a relay URL dials.
#include <gtest/gtest.h>

#include "p2p/relay/relay_url.hpp"

namespace qm::p2p::relay {
namespace {

// A nullopt in expected means the URL must be refused, not that the row leaves its result open.
struct Case {
    const char* url;
    std::optional<RelayHostPort> expected;
};

// Without a port the answer is 443; a written one must lie in 1 to 65535, so 65535 passes while 0
// and 65536 are refused. Leading zeros count against a port too: 000443 is refused although its
// value would fit. The host comes back in lower case, and an IPv6 address without its brackets.
TEST(RelayHostPort, ReadsHostAndPortOfHttpsUrls) {
    const Case cases[] = {
        {"https://relay.example.net", RelayHostPort{"relay.example.net", 443}},
        {"HTTPS://Relay.Example.NET/", RelayHostPort{"relay.example.net", 443}},
        {"https://relay.test:8443/path?q#f", RelayHostPort{"relay.test", 8443}},
        {"https://127.0.0.1:1", RelayHostPort{"127.0.0.1", 1}},
        {"https://[::1]:65535", RelayHostPort{"::1", 65535}},
        {"https://[2001:db8::7]", RelayHostPort{"2001:db8::7", 443}},
        {"http://relay.test", std::nullopt},
        {"relay.test", std::nullopt},
        {"https://", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://user@relay.test", std::nullopt},
        {"https://relay.test:", std::nullopt},
        {"https://relay.test:0", std::nullopt},
        {"https://relay.test:65536", std::nullopt},
        {"https://relay.test:123456", std::nullopt},
        {"https://relay.test:000443", std::nullopt},
        {"https://relay.test:99999999999999999999999", std::nullopt},
        {"https://relay.test:44x", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[]:1", std::nullopt},
        {"https://[::1]x", std::nullopt},
        {"https://[fe80::1%eth0]", std::nullopt},
        {"https://re lay.test", std::nullopt},
    };
    // EXPECT carries on after a mismatch, so one run reports every failing row, each with its URL.
    for (const auto& c : cases) EXPECT_EQ(relay_host_port(c.url), c.expected) << c.url;
}

}  // namespace
}  // namespace qm::p2p::relay
