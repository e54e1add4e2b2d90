#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "proto/socket_addr.hpp"
#include "support/proto_matchers.hpp"

namespace qm::proto {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;

IpAddress ip(const std::string& text) {
    std::uint8_t bytes[16] = {};
    if (inet_pton(AF_INET, text.c_str(), bytes) == 1)
        return IpAddress::v4(std::span<const std::uint8_t, 4>(bytes, 4));
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), bytes), 1) << text;
    return IpAddress::v6(std::span<const std::uint8_t, 16>(bytes, 16));
}

std::string class_of(const std::string& text, bool loopback_allowed = false) {
    auto cls = ip_address_class(ip(text), loopback_allowed);
    return cls ? address_class_text(*cls) : "";
}

TEST(IpAddressClass, FollowsTheSpecialPurposeTablesInOrder) {
    struct Case {
        const char* address;
        const char* cls;  // "" for an ordinary address
    };
    const Case cases[] = {
        {"0.0.0.0", "unspecified"},
        {"0.1.2.3", "reserved"},
        {"127.0.0.1", "loopback"},
        {"127.255.255.254", "loopback"},
        {"224.0.0.1", "multicast"},
        {"239.255.255.255", "multicast"},
        {"255.255.255.255", "broadcast"},
        {"240.0.0.1", "reserved"},
        {"255.255.255.254", "reserved"},
        {"169.254.10.1", "link-local"},
        {"100.64.0.1", "cgnat"},
        {"100.100.0.1", "cgnat"},
        {"100.127.255.255", "cgnat"},
        {"100.128.0.1", ""},
        {"192.0.2.5", "documentation"},
        {"198.51.100.5", "documentation"},
        {"203.0.113.5", "documentation"},
        {"198.18.0.1", "benchmarking"},
        {"198.19.255.255", "benchmarking"},
        {"198.20.0.1", ""},
        {"192.0.0.8", "reserved"},
        {"192.88.99.1", "reserved"},
        {"10.1.2.3", ""},
        {"172.16.0.1", ""},
        {"192.168.1.10", ""},
        {"11.0.0.1", ""},
        {"8.8.8.8", ""},
        // just outside each range
        {"1.0.0.0", ""},
        {"126.255.255.255", ""},
        {"128.0.0.0", ""},
        {"223.255.255.255", ""},
        {"169.253.255.255", ""},
        {"169.255.0.0", ""},
        {"100.63.255.255", ""},
        {"192.0.1.255", ""},
        {"192.0.3.0", ""},
        {"198.17.255.255", ""},
        {"192.88.98.255", ""},
        {"::", "unspecified"},
        {"::1", "loopback"},
        {"ff02::1", "multicast"},
        {"fe80::1", "link-local"},
        {"febf::1", "link-local"},
        {"fec0::1", "reserved"},
        {"::ffff:1.2.3.4", "v4-mapped"},
        {"64:ff9b::1.2.3.4", "v4-embedded"},
        {"64:ff9b:1::1", "v4-embedded"},
        {"64:ff9b:2::1", "reserved"},
        {"2002::1", "v4-embedded"},
        {"::1.2.3.4", "v4-embedded"},
        {"2001::1", "v4-embedded"},
        {"3fff::1", "documentation"},
        {"3fff:0fff::1", "documentation"},
        {"3fff:1000::1", ""},
        {"2001:db8::1", "documentation"},
        {"2001:2::1", "benchmarking"},
        {"2001:2:1::1", ""},
        {"2001:10::1", "reserved"},
        {"2001:2f::1", "reserved"},
        {"2001:30::1", ""},
        {"2001:4860::8888", ""},
        {"2a00::1", ""},
        {"fd00::1", ""},
        {"fc00::1", ""},
        {"4000::1", "reserved"},
        {"1::1", "reserved"},
        {"::1:0:0", "reserved"},         // outside both ::/96 and ::ffff:0:0/96
        {"64:ff9b::1:0:0", "reserved"},  // outside 64:ff9b::/96
        {"2001:0:ffff::1", "v4-embedded"},
        {"2001:1::1", ""},
        {"2001:db9::1", ""},
        {"2002:ffff::1", "v4-embedded"},
        {"2003::1", ""},
        {"3ffe::1", ""},
        {"fe7f::1", "reserved"},
        {"fbff::1", "reserved"},
        {"fe00::1", "reserved"},
    };
    for (const Case& c : cases) EXPECT_EQ(class_of(c.address), c.cls) << c.address;
}

TEST(IpAddressClass, LoopbackHasNoClassWhenAllowed) {
    EXPECT_EQ(class_of("127.0.0.1", true), "");
    EXPECT_EQ(class_of("::1", true), "");
    EXPECT_EQ(class_of("0.0.0.0", true), "unspecified");
}

TEST(CheckSocketAddr, RefusesPortZeroSpecialClassesAndRepeats) {
    struct Case {
        const char* address;
        std::uint16_t port;
        const char* rule;  // "" for accepted
    };
    const Case cases[] = {
        {"10.1.2.3", 5000, ""},
        {"192.168.1.10", 5000, ""},
        {"127.0.0.1", 5000, "loopback"},
        {"100.100.0.1", 5000, "cgnat"},
        {"192.0.0.8", 1, "reserved"},
        {"1.2.3.4", 0, "port 0"},
        {"::ffff:1.2.3.4", 5000, "v4-mapped"},
        {"2001:db8::1", 5000, "documentation"},
        {"fd00::1", 5000, ""},
        {"2a00::1", 5000, ""},
        {"fec0::1", 5000, "reserved"},
        {"127.0.0.1", 0, "port 0"},  // the port is checked first
    };
    for (const Case& c : cases) {
        auto result = check_socket_addr({ip(c.address), c.port}, {});
        if (*c.rule == '\0') {
            EXPECT_THAT(result, HoldsValue()) << c.address;
        } else {
            EXPECT_THAT(result, HoldsError(ProtoError::socket_addr_rejected(c.rule))) << c.address;
        }
    }
}

TEST(CheckSocketAddr, ADuplicateIsTheSameFamilyAddressPortAndForIpv6FlowAndScope) {
    const std::vector<SocketAddr> earlier = {{ip("11.0.0.1"), 5000}, {ip("2a00::1"), 5000, 7, 2}};
    EXPECT_THAT(check_socket_addr({ip("11.0.0.1"), 5000}, earlier),
                HoldsError(ProtoError::socket_addr_rejected("duplicate")));
    EXPECT_TRUE(check_socket_addr({ip("11.0.0.1"), 5001}, earlier));
    EXPECT_THAT(check_socket_addr({ip("2a00::1"), 5000, 7, 2}, earlier),
                HoldsError(ProtoError::socket_addr_rejected("duplicate")));
    EXPECT_TRUE(check_socket_addr({ip("2a00::1"), 5000, 0, 2}, earlier));
    EXPECT_TRUE(check_socket_addr({ip("2a00::1"), 5000, 7, 0}, earlier));
    // An IPv6 address whose first bytes match an earlier IPv4 entry is another address.
    EXPECT_FALSE((SocketAddr{ip("11.0.0.1"), 5000} == SocketAddr{ip("b00:1::"), 5000}));
}

TEST(SocketAddrWireForm, WritesTagAddressAndPortAndReadsThemBack) {
    SocketAddr v6{ip("2a00::1:2"), 0x1F90, 7, 3};  // flow information and scope are not written
    const SocketAddr v4{ip("11.0.0.1"), 0x1388};
    std::vector<std::uint8_t> out;
    ByteWriter writer(out, 32);
    write_socket_addr(writer, v4);
    write_socket_addr(writer, v6);
    std::vector<std::uint8_t> expected = {4, 11, 0, 0, 1, 0x13, 0x88, 6, 0x2a, 0};
    expected.resize(expected.size() + 11, 0);
    expected.insert(expected.end(), {1, 0, 2, 0x1F, 0x90});
    EXPECT_EQ(out, expected);

    ByteReader reader(out);
    EXPECT_THAT(read_socket_addr(reader), HoldsValue(v4));
    v6.flow_info = 0;
    v6.scope_id = 0;
    EXPECT_THAT(read_socket_addr(reader), HoldsValue(v6));
    EXPECT_TRUE(reader.rest().empty());

    struct Case {
        std::vector<std::uint8_t> bytes;
        ProtoError error;
    };
    const Case cases[] = {
        {{}, ProtoError::truncated(1)},
        {{5, 1, 2, 3, 4, 0, 80}, ProtoError::invalid_value("address tag", 5)},
        {{4, 1, 2, 3}, ProtoError::truncated(4)},
        {{6, 1, 2, 3, 4}, ProtoError::truncated(16)},
        {{4, 1, 2, 3, 4, 0}, ProtoError::truncated(2)},
    };
    for (const Case& c : cases) {
        ByteReader cut(c.bytes);
        auto result = read_socket_addr(cut);
        EXPECT_THAT(result, HoldsError(c.error)) << c.bytes.size();
    }
}

}  // namespace
}  // namespace qm::proto
