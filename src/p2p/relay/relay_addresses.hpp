#pragma once
// Addresses that stand for relay paths. The QUIC library knows paths only as UDP addresses, so each pair of
// (relay, peer key) is given an address of its own in a unique-local IPv6 prefix that this layer keeps for
// itself: a packet ngtcp2 writes to such an address goes to that peer through that relay, and a packet the
// relay delivers from that peer is read as coming from it.
//
// Guarantees:
// - The same pair always maps to the same address while it is in the book; different pairs never share one.
// - `is_relay_address` is true for every address of the prefix, in the book or not, so that such an address is
//   never sent to as a real UDP destination.
// - The book holds at most `capacity` pairs: adding one beyond evicts the pair used least recently. Packets to
//   an evicted address are dropped; the pair gets a fresh address when it is next used.

#include <cstdint>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include <asio/ip/udp.hpp>

#include "proto/ids.hpp"

namespace qm::p2p::relay {

struct RelayedPeer {
    std::string relay_url;
    proto::PeerId peer;
    friend bool operator==(const RelayedPeer&, const RelayedPeer&) = default;
};

class RelayAddressBook {
public:
    static constexpr std::size_t kDefaultCapacity = 4096;
    explicit RelayAddressBook(std::size_t capacity = kDefaultCapacity);

    static bool is_relay_address(const asio::ip::udp::endpoint& address) noexcept;
    // The local side of every relay path: an address of the prefix that the book never hands out, so that a
    // move between a relay path and a direct path always changes the local address, as QUIC's migration
    // expects.
    static asio::ip::udp::endpoint local_address() noexcept;

    // The address of the pair, made on first use; counts as a use.
    asio::ip::udp::endpoint address_for(const std::string& relay_url, const proto::PeerId& peer);
    // The pair behind an address in the book; counts as a use.
    std::optional<RelayedPeer> lookup(const asio::ip::udp::endpoint& address);
    std::size_t size() const noexcept { return by_index_.size(); }

private:
    struct Entry {
        RelayedPeer pair;
        std::list<std::uint64_t>::iterator recency;
    };
    void touch(Entry& entry);

    std::size_t capacity_;
    std::uint64_t next_index_{1};
    std::unordered_map<std::uint64_t, Entry> by_index_;
    std::map<std::pair<std::string, proto::PeerId>, std::uint64_t> by_pair_;
    std::list<std::uint64_t> recency_;  // most recent first
};

}  // namespace qm::p2p::relay
