#include <gtest/gtest.h>

#include <string>

#include "proto/relay_url.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::ErrorOfKind;
using ::qm::testing::HoldsError;

std::string outcome(const std::string& url) {
    auto result = validate_relay_url(url);
    if (!result) {
        EXPECT_THAT(result, HoldsError(ErrorOfKind(ErrorKind::RelayUrlRejected)));
        return std::string(result.error().field_text());
    }
    EXPECT_EQ(*result, url) << "an accepted URL comes back unchanged";
    return "ok";
}

TEST(ValidateRelayUrl, AcceptsPlainHttpsOriginsOnPort443) {
    for (const char* url :
         {"https://relay.example.com", "https://relay.example.com:443", "https://relay.example.com/",
          "https://relay.example.com:443/", "https://Relay.Example.COM/", "https://a-b.example.com",
          "https://relay.ex.0xg1", "https://1.2.3.4.example"}) {
        EXPECT_EQ(outcome(url), "ok") << url;
    }
}

TEST(ValidateRelayUrl, NamesTheFirstBrokenRule) {
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    struct Case {
        std::string url;
        const char* component;
    };
    const Case cases[] = {
        {"https://relay.example.com:8443/", "port"},
        {"https://relay.example.com:/", "port"},
        {"https://[2a00::1]/", "port"},
        {"https://[2a00::1]:443/", "port"},
        {"HTTPS://relay.example.com/", "scheme"},
        {"http://relay.example.com/", "scheme"},
        {"relay.example.com", "scheme"},
        {"https://relay/", "host"},
        {"https://relay.local/", "host"},
        {"https://relay.LOCALHOST", "host"},
        {"https://relay.example.internal", "host"},
        {"https://1.2.3.4/", "host"},
        {"https://relay.0x1f", "host"},
        {"https://relay.0X", "host"},
        {"https://relay.123", "host"},
        {"https://relay..example.com", "host"},
        {"https://relay.example.com./", "host"},
        {"https://.example.com", "host"},
        {"https://-relay.example.com", "host"},
        {"https://relay-.example.com", "host"},
        {"https://rel_ay.example.com", "host"},
        {"https://r\xC3\xA9lay.example.com", "host"},
        {"https://", "host"},
        {"https://:443", "host"},
        {"https://" + label64 + ".com", "host"},
        {"https://user@relay.example.com/", "userinfo"},
        {"https://relay.example.com/?x=1", "query"},
        {"https://relay.example.com/#top", "fragment"},
        {"https://relay.example.com/?a#b", "fragment"},
        {"https://relay.example.com/relay", "path"},
        {"https://relay.example.com//", "path"},
        {"https://relay.example.com:443@evil.com/", "userinfo"},
        // the rules in their order: each URL breaks this one and every later one
        {"https://relay.example.com/x#y", "fragment"},
        {"https://user@relay/x?y", "query"},
        {"https://user@relay:80/x", "userinfo"},
        {"https://relay:80/x", "path"},
        {"https://relay:80", "port"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c.url), c.component) << c.url;
    EXPECT_EQ(outcome("https://" + label63 + ".com"), "ok");
}

TEST(ValidateRelayUrl, LengthIsCheckedBeforeAnythingElse) {
    // "https://" + host + "/" with a host of labels of at most 63 bytes.
    auto url_of_length = [](std::size_t length, const std::string& scheme = "https://") {
        std::string host = std::string(63, 'a') + ".";
        host += std::string(length - scheme.size() - host.size() - 5, 'b') + ".com/";
        return scheme + host;
    };
    const std::string exact = url_of_length(128);
    ASSERT_EQ(exact.size(), 128u);
    EXPECT_EQ(outcome(exact), "ok");
    EXPECT_EQ(outcome(url_of_length(129)), "length");
    EXPECT_EQ(outcome(url_of_length(129, "ftp://x")), "length");
}

TEST(RelayUrlHost, CutsSchemePortAndPath) {
    EXPECT_EQ(relay_url_host("https://relay.example.com:443/"), "relay.example.com");
    EXPECT_EQ(relay_url_host("https://relay.example.com"), "relay.example.com");
    EXPECT_EQ(relay_url_host("relay.example.com:443/x"), "relay.example.com");
    EXPECT_EQ(relay_url_host("HTTPS://relay.example.com"), "HTTPS");
    EXPECT_EQ(relay_url_host("https://"), "");
    EXPECT_EQ(relay_url_host(""), "");
}

}  // namespace
}  // namespace qm::proto
