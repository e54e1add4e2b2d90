/*
 * Maps (relay, peer) pairs to made-up IPv6 endpoints and back by numbering the pairs and writing
 * the number into the address. Three containers describe the same entries and must change
 * together: by_pair_ finds the number, by_index_ holds the pair, and recency_ orders the numbers
 * for eviction. address_for() and lookup() both move the entry they find to the front of that
 * order.
 */
#include "p2p/relay/relay_addresses.hpp"

#include <algorithm>

namespace qm::p2p::relay {
namespace {

// fd51:6d2c:7279::/48, a unique-local prefix chosen at random, and a port no real path uses.
constexpr std::array<std::uint8_t, 6> kPrefix = {0xfd, 0x51, 0x6d, 0x2c, 0x72, 0x79};
constexpr std::uint16_t kPort = 1;

// The number fills the last 8 bytes, high byte first: 258 gives 1 in byte 14 and 2 in byte 15.
// Bytes 6 and 7 stay zero.
asio::ip::udp::endpoint encode(std::uint64_t index) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(kPrefix.begin(), kPrefix.end(), bytes.begin());
    for (int i = 0; i < 8; ++i) bytes[8 + i] = static_cast<std::uint8_t>(index >> (56 - 8 * i));
    return {asio::ip::address_v6(bytes), kPort};
}

std::optional<std::uint64_t> decode(const asio::ip::udp::endpoint& address) {
    if (!RelayAddressBook::is_relay_address(address)) return std::nullopt;
    auto bytes = address.address().to_v6().to_bytes();
    std::uint64_t index = 0;
    for (int i = 0; i < 8; ++i) index = (index << 8) | bytes[8 + i];
    return index;
}

}  // namespace

// At least 1, because address_for() evicts from recency_ when the book is full, and with a
// capacity of 0 that list would be empty.
RelayAddressBook::RelayAddressBook(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool RelayAddressBook::is_relay_address(const asio::ip::udp::endpoint& address) noexcept {
    if (!address.address().is_v6()) return false;
    auto bytes = address.address().to_v6().to_bytes();
    return std::equal(kPrefix.begin(), kPrefix.end(), bytes.begin());
}

// Number 0 is free for this because next_index_ starts at 1.
asio::ip::udp::endpoint RelayAddressBook::local_address() noexcept { return encode(0); }

void RelayAddressBook::touch(Entry& entry) {
    // splice relinks the node without invalidating iterators, so entry.recency stays good.
    recency_.splice(recency_.begin(), recency_, entry.recency);
}

asio::ip::udp::endpoint RelayAddressBook::address_for(const std::string& relay_url, const proto::PeerId& peer) {
    auto key = std::make_pair(relay_url, peer);
    if (auto found = by_pair_.find(key); found != by_pair_.end()) {
        touch(by_index_.at(found->second));
        return encode(found->second);
    }
    if (by_index_.size() >= capacity_) {
        auto oldest = recency_.back();
        recency_.pop_back();
        // gone refers into by_index_, so the pair must be erased from by_pair_ before the entry
        // itself goes.
        auto& gone = by_index_.at(oldest);
        by_pair_.erase({gone.pair.relay_url, gone.pair.peer});
        by_index_.erase(oldest);
    }
    // Numbers are not reused after eviction, so an old address cannot come to mean another peer.
    // With capacity 2, holding 1 and 2 and having just used 1, a new pair evicts 2 and gets 3.
    auto index = next_index_++;
    recency_.push_front(index);
    by_index_.emplace(index, Entry{RelayedPeer{relay_url, peer}, recency_.begin()});
    by_pair_.emplace(std::move(key), index);
    return encode(index);
}

std::optional<RelayedPeer> RelayAddressBook::lookup(const asio::ip::udp::endpoint& address) {
    auto index = decode(address);
    // decode() looks only at the address, so the port is checked here.
    if (!index || address.port() != kPort) return std::nullopt;
    auto found = by_index_.find(*index);
    if (found == by_index_.end()) return std::nullopt;
    touch(found->second);
    return found->second.pair;
}

}  // namespace qm::p2p::relay
