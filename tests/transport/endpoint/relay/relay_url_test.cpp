/*
 * Pins down, with tables of literal inputs, how relay URLs are parsed and written back and what is
 * derived from them: host names, the relay host to report, whether an address is global and
 * whether a URL lies on the default relay domain. parse_relay_url gives either a RelayUrl, read
 * here through text(), host() and port(), or a TransportError, which parse_failure turns into one
 * matcher. The tests share no state and can run in any order. Most loops label a failure with the
 * input, since the line number alone would not tell which row broke.
 */
#include "transport/endpoint/relay/relay_url.hpp"
#include "transport/endpoint/relay/default_relays.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/expected_matchers.hpp"

namespace qm::transport {
namespace {

using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::Field;

// Fixes kind and what and leaves just the cause to vary, so a row passes only if the error went
// through the same wrapping as the others. The matcher keeps a view of the cause, not its own
// copy: pass text that outlives it, as the literals here do.
auto parse_failure(std::string_view cause) {
    return HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                            Field(&TransportError::what, kParsingRelayUrl),
                            Field(&TransportError::cause, cause)));
}

TEST(ParseRelayUrl, SerializesAsTheStandardRulesDo) {
    struct Case {
        const char* input;
        const char* text;
        const char* host;
    };
    const Case cases[] = {
        {"https://Relay.Example.COM", "https://relay.example.com/", "relay.example.com"},
        {"https://relay.example.com:443/", "https://relay.example.com/", "relay.example.com"},
        {"https://Relay.Example.com.:8443/a/./b/../c", "https://relay.example.com.:8443/a/c",
         "relay.example.com."},
        {"  https://relay.example.com/\t\n ", "https://relay.example.com/", "relay.example.com"},
        {"HTTPS:\\\\relay.example.com\\x", "https://relay.example.com/x", "relay.example.com"},
        {"https://user:pw@relay.example.com/", "https://user:pw@relay.example.com/", "relay.example.com"},
        {"https://relay%2Eexample.com/", "https://relay.example.com/", "relay.example.com"},
        {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1"},
        {"https://3232235777/", "https://192.168.1.1/", "192.168.1.1"},
        {"https://0300.0250.1.1./", "https://192.168.1.1/", "192.168.1.1"},
        {"https://[2001:DB8:0:0:1:0:0:1]:443", "https://[2001:db8::1:0:0:1]/", "[2001:db8::1:0:0:1]"},
        {"https://[::ffff:10.0.0.1]/", "https://[::ffff:a00:1]/", "[::ffff:a00:1]"},
        {"https://relay.example.com/a b?q=\"x\"#f<g>", "https://relay.example.com/a%20b?q=%22x%22#f%3Cg%3E",
         "relay.example.com"},
        {"https://relay.example.com/%2e%2E/x/%2e", "https://relay.example.com/x/", "relay.example.com"},
        {"https://relay.example.com:/", "https://relay.example.com/", "relay.example.com"},
        {"https:///relay.example.com", "https://relay.example.com/", "relay.example.com"},
    };
    for (const auto& c : cases) {
        auto url = parse_relay_url(c.input);
        // Reading text() or host() needs a value, so a failed parse ends the whole test here and
        // the later rows are not run.
        ASSERT_THAT(url, HoldsValue()) << c.input;
        EXPECT_EQ(url->text(), c.text) << c.input;
        // Wrapping the expected host in an optional makes a missing host a mismatch instead of a
        // bad dereference, and the string_view compares characters, not pointers.
        EXPECT_EQ(url->host(), std::optional<std::string_view>(c.host)) << c.input;
    }
}

// Outside the special schemes such as https the parser changes much less: no lower-casing of the
// host and no demand that there be one. Callers must therefore expect a successful parse whose
// host() is empty.
TEST(ParseRelayUrl, UrlsWithoutHostOrOfOtherSchemes) {
    auto mail = parse_relay_url("mailto:someone@example.com");
    ASSERT_THAT(mail, HoldsValue());
    EXPECT_EQ(mail->text(), "mailto:someone@example.com");
    EXPECT_EQ(mail->host(), std::nullopt);
    auto other = parse_relay_url("quic://Relay.Example.com:4433/x");
    ASSERT_THAT(other, HoldsValue());
    EXPECT_EQ(other->text(), "quic://Relay.Example.com:4433/x")
        << "a host of an unknown scheme keeps its case";
    EXPECT_EQ(other->port(), 4433);
    // Removing the dot segment must not remove the slash before it, so "/." ends as "/" and not as
    // an empty path.
    auto root = parse_relay_url("quic://host/.");
    ASSERT_THAT(root, HoldsValue());
    EXPECT_EQ(root->text(), "quic://host/") << "the path keeps its one empty segment";
}

// The causes are compared as whole strings, so rewording one in the parser breaks its rows here.
TEST(ParseRelayUrl, RefusalsNameTheParsersReason) {
    struct Case {
        const char* input;
        const char* cause;
    };
    // Percent escapes in a host are decoded before the characters are judged: %25 turns into a
    // percent sign, which a domain may not hold, and %C3%A9 is refused for the same reason as the
    // raw bytes. %80 alone is not valid UTF-8 but still gets the international-name cause. A host
    // whose last label is all digits is taken as IPv4, which is why relay.09 fails as an address
    // and not as a domain.
    const Case cases[] = {
        {"", "not an absolute URL"},
        {"relay.example.com", "not an absolute URL"},
        {"//relay.example.com/", "not an absolute URL"},
        {"1https://relay.example.com", "not an absolute URL"},
        {"https://", "empty host"},
        {"https://?q", "empty host"},
        {"https://user@/", "empty host"},
        {"https://relay.example.com:65536/", "invalid port number"},
        {"https://relay.example.com:44a/", "invalid port number"},
        {"https://relay.exa mple.com/", "invalid domain character"},
        {"https://relay%25example.com/", "invalid domain character"},
        {"https://relay<x>.com/", "invalid domain character"},
        {"https://1.2.3.256/", "invalid IPv4 address"},
        {"https://256.1.1.1/", "invalid IPv4 address"},
        {"https://1.2.3.4.5/", "invalid IPv4 address"},
        {"https://relay.09/", "invalid IPv4 address"},
        {"https://[::1/", "invalid IPv6 address"},
        {"https://[1:2:3:4:5:6:7:8:9]/", "invalid IPv6 address"},
        {"https://[fe80::1%25eth0]/", "invalid IPv6 address"},
        {"https://r\xc3\xa9lay.example.com/", "international domain names are not supported"},
        {"file:///etc/hosts", "file URLs are not supported"},
        {"FILE:@//x?", "file URLs are not supported"},
        {"https://r%C3%A9lay.example.com/", "international domain names are not supported"},
        {"https://relay%80.example.com/", "international domain names are not supported"},
    };
    // EXPECT rather than ASSERT: nothing is dereferenced, so one wrong row does not hide the rest.
    for (const auto& c : cases) EXPECT_THAT(parse_relay_url(c.input), parse_failure(c.cause)) << c.input;
}

// One bad entry fails the whole list, even with a good URL before it, so a caller never has to
// deal with a partly parsed list.
TEST(ParseRelayUrl, ListFormReturnsAllOrNothing) {
    auto both =
        parse_relay_url(std::vector<std::string>{"https://a.example.com", "https://b.example.com:443/"});
    ASSERT_THAT(both, HoldsValue());
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ((*both)[1].text(), "https://b.example.com/");
    EXPECT_THAT(parse_relay_url(std::vector<std::string>{"https://a.example.com", "not a url", "also bad"}),
                parse_failure("not an absolute URL"));
    // An empty list is a success with no URLs, not an error.
    EXPECT_THAT(parse_relay_url(std::vector<std::string>{}), HoldsValue(::testing::IsEmpty()));
}

TEST(ParseRelayUrl, CopiesShareOneParsedText) {
    auto url = parse_relay_url("https://relay.example.com");
    ASSERT_THAT(url, HoldsValue());
    const RelayUrl copy = *url;
    // Equal data pointers prove that the copy refers to the same buffer; equal text alone would
    // also hold for a deep copy.
    EXPECT_EQ(copy.text().data(), url->text().data());
    EXPECT_EQ(copy, *url);
}

TEST(HostNames, NormalFormAndRelayHostName) {
    struct Case {
        std::string_view input;
        std::string_view normal;
    };
    // Just one trailing dot goes, so "a.." keeps the other, and only ASCII letters are lowered:
    // the two bytes of the non-ASCII capital stay as they are. The literal is split before B
    // because B is a hex digit and would otherwise be read as part of the \x84 escape.
    const Case normal[] = {
        {"Host.Name.", "host.name"},
        {"a..", "a."},
        {".", ""},
        {"", ""},
        {"\xc3\x84"
         "B",
         "\xc3\x84"
         "b"},
    };
    for (const auto& c : normal) EXPECT_EQ(normalize_host_name(c.input), c.normal) << c.input;

    const Case relay[] = {
        {"https://Relay.Host:443/", "relay.host"},
        {"https://relay.host", "relay.host"},
        {"https://relay.host./", "relay.host"},
        {"https://Relay.Host.:8443/some/path", "relay.host"},
        {"HTTPS://relay.host/", "https"},
        {"https:/", "https"},
        {"https://", ""},
    };
    for (const auto& c : relay) EXPECT_EQ(relay_host_name(c.input), c.normal) << c.input;
}

TEST(FirstRelayHost, PrefersTheFirstConnectedRelay) {
    using p2p::RelayState;
    auto status = [](std::string url, RelayState state) {
        return p2p::RelayStatus{std::move(url), state, std::nullopt};
    };
    // With no relays there is nothing to choose, which is told apart from a relay that is merely
    // not connected.
    EXPECT_EQ(first_relay_host({}), std::nullopt);
    EXPECT_EQ(first_relay_host({status("https://a.example", RelayState::Connecting),
                                status("https://B.example:443/", RelayState::Connected)}),
              (FirstRelayHost{"b.example", true}));
    // With none connected the first entry wins by position alone: the disconnected a.example comes
    // before the connecting b.example, and the flag is false.
    EXPECT_EQ(first_relay_host({status("https://a.example", RelayState::Disconnected),
                                status("https://b.example", RelayState::Connecting)}),
              (FirstRelayHost{"a.example", false}));
    // The brackets of an IPv6 host are part of the name, while the port is not.
    EXPECT_EQ(first_relay_host({status("https://[2001:db8::1]:8443", RelayState::Connected)}),
              (FirstRelayHost{"[2001:db8::1]", true}));
    // The chosen relay has no host: none, and the next one is not tried.
    EXPECT_EQ(first_relay_host({status("mailto:x", RelayState::Connecting),
                                status("https://b.example", RelayState::Connecting)}),
              std::nullopt);
}

TEST(IsGlobalIp, BlocksAndEmbeddedIpv4) {
    struct Case {
        const char* address;
        bool global;
    };
    const Case cases[] = {
        {"100.63.255.255", true},
        {"100.128.0.1", true},
        {"100.64.0.1", false},
        {"100.127.255.255", false},
        {"192.0.0.9", false},
        {"192.0.2.1", false},
        {"192.0.1.1", true},
        {"172.32.0.1", true},
        {"172.31.255.255", false},
        {"172.16.0.0", false},
        {"198.20.0.1", true},
        {"198.18.0.1", false},
        {"198.19.255.255", false},
        {"198.51.100.7", false},
        {"203.0.113.7", false},
        {"223.255.255.255", true},
        {"224.0.0.1", false},
        {"255.255.255.255", false},
        {"0.1.2.3", false},
        {"10.1.1.1", false},
        {"127.0.0.1", false},
        {"169.254.1.1", false},
        {"192.168.1.1", false},
        {"8.8.8.8", true},
        {"::ffff:11.22.33.44", true},
        {"64:ff9b::11.22.33.44", true},
        {"::ffff:10.0.0.1", false},
        {"64:ff9b::a00:1", false},
        {"64:ff9b:0:0:1::b16:212c", false},
        {"2002:b16:212c::", true},
        {"2002:c0a8:101::", false},
        {"3fff:fff::1", false},
        {"3fff:1000::1", true},
        {"2001::1", false},
        {"2001:1::1", true},
        {"2001:2::1", false},
        {"2001:2:1::1", true},
        {"2001:10::1", false},
        {"2001:2f::1", false},
        {"2001:30::1", true},
        {"2001:db8::1", false},
        {"2a01:4::1", true},
        {"3fff:ffff::1", true},
        {"4000::1", false},
        {"fc00::1", false},
        {"fe80::1", false},
        {"ff02::1", false},
        {"::1", false},
        {"::", false},
        {"::11.22.33.44", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_global_ip(asio::ip::make_address(c.address)), c.global) << c.address;
}

}  // namespace
}  // namespace qm::transport

namespace qm::transport {
namespace {

// Ties the function's result to the constant table, entry by entry and in order, and holds every
// default to the domain check.
TEST(DefaultRelays, AllFourPassTheRelayRulesOnTheOneDomain) {
    const auto urls = default_relay_urls();
    // Must stop the test on a mismatch, because the loop indexes both lists with the one bound.
    ASSERT_EQ(urls.size(), kDefaultRelayUrls.size());
    for (std::size_t i = 0; i < urls.size(); ++i) {
        EXPECT_EQ(urls[i], kDefaultRelayUrls[i]);
        EXPECT_TRUE(is_default_relay_domain(urls[i])) << urls[i];
    }
    // A match needs the domain itself or a dot before it, after case and a trailing dot are evened
    // out. A longer label that merely ends in the same letters fails, and so does the domain
    // followed by further labels.
    const std::pair<const char*, bool> hosts[] = {
        {"https://EU1.Relay.Quillmere.net./", true},
        {"https://relay.quillmere.net/", true},
        {"https://evilrelay.quillmere.net/", false},
        {"https://relay.quillmere.net.example.com/", false},
        {"https://custom.example.org/", false},
    };
    for (const auto& [url, on_domain] : hosts) EXPECT_EQ(is_default_relay_domain(url), on_domain) << url;
}

}  // namespace
}  // namespace qm::transport
