// Relay paths as addresses: stable per pair, distinct between pairs, never a real destination, and bounded.
#include <gtest/gtest.h>

#include <set>

#include "p2p/relay/relay_addresses.hpp"

namespace qm::p2p::relay {
namespace {

using udp = asio::ip::udp;

proto::PeerId key(std::uint8_t n) {
    proto::PeerId id;
    id.bytes.fill(n);
    return id;
}

TEST(RelayAddressBook, OneStableAddressPerRelayAndPeer) {
    RelayAddressBook book;
    auto a = book.address_for("https://one.test", key(1));
    EXPECT_EQ(book.address_for("https://one.test", key(1)), a);
    // The set merges equal endpoints, so a size of 3 shows that changing only the peer key or only
    // the relay URL yields a new address.
    std::set<udp::endpoint> distinct = {a, book.address_for("https://one.test", key(2)),
                                        book.address_for("https://two.test", key(1))};
    EXPECT_EQ(distinct.size(), 3u);
    for (const auto& address : distinct) EXPECT_TRUE(RelayAddressBook::is_relay_address(address));
    EXPECT_EQ(book.lookup(a), (RelayedPeer{"https://one.test", key(1)}));
}

TEST(RelayAddressBook, RealAddressesAreNeverRelayPaths) {
    RelayAddressBook book;
    // fd51:6d2c:7278::1 differs from the relay prefix, fd51:6d2c:7279, only in the last digit of
    // its third group, so a check that compares too few bits would accept it.
    for (const char* text : {"127.0.0.1", "::1", "fd00::1", "fd51:6d2c:7278::1", "2001:db8::5", "::ffff:10.0.0.1"}) {
        udp::endpoint address(asio::ip::make_address(text), 1);
        EXPECT_FALSE(RelayAddressBook::is_relay_address(address)) << text;
        EXPECT_FALSE(book.lookup(address)) << text;
    }
    // Inside the prefix but never handed out, or with another port: no pair.
    auto given = book.address_for("https://one.test", key(1));
    EXPECT_FALSE(book.lookup(udp::endpoint(asio::ip::make_address("fd51:6d2c:7279::ffff"), 1)));
    // The address is one that was handed out and only the port differs, so lookup has to match the
    // whole endpoint.
    EXPECT_FALSE(book.lookup(udp::endpoint(given.address(), 2)));
}

TEST(RelayAddressBook, EvictsTheLeastRecentlyUsedPairAndNeverReusesItsAddress) {
    // With room for two pairs, the third one added below forces an eviction.
    RelayAddressBook book(2);
    auto first = book.address_for("https://r.test", key(1));
    auto second = book.address_for("https://r.test", key(2));
    // lookup counts as a use. Without this call first would be the older pair, and adding key 3
    // would evict it instead of second.
    ASSERT_TRUE(book.lookup(first));  // first is now the more recent
    auto third = book.address_for("https://r.test", key(3));
    EXPECT_EQ(book.size(), 2u);
    EXPECT_TRUE(book.lookup(first));
    EXPECT_FALSE(book.lookup(second));
    EXPECT_TRUE(book.lookup(third));
    // The evicted pair gets a fresh address, and the old one stays unknown even though its pair is
    // back in the book. Whoever still holds the old address therefore finds no pair rather than a
    // different one.
    auto again = book.address_for("https://r.test", key(2));
    EXPECT_NE(again, second);
    EXPECT_FALSE(book.lookup(second));
}

}  // namespace
}  // namespace qm::p2p::relay
