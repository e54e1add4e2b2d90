/*
 * Routes packets between logged-in clients through two maps that mirror each other, clients_ by
 * connection and by_key_ by public key. Logging in and out must change both together: forwarding
 * finds a key in by_key_ and then fetches its client with at(), which throws if the entry is
 * missing. Output is only queued here, and the caller drains it. Nothing here locks, so calls must
 * not overlap.
 */
#include "p2p/relay/forwarder.hpp"

#include <algorithm>

namespace qm::p2p::relay {

LoginResult Forwarder::login(ClientId client, const PeerId& key, Time now) {
    LoginResult result;
    if (auto held = by_key_.find(key); held != by_key_.end() && held->second != client) {
        result.outcome = LoginOutcome::Replaced;
        result.replaced = held->second;
        clients_.erase(held->second);
        by_key_.erase(held);
    }
    if (auto existing = clients_.find(client); existing != clients_.end()) {
        // A connection logs in once; a second login on it changes nothing but the key it holds.
        by_key_.erase(existing->second.key);
        // The whole record goes, so the client added below starts with a fresh bucket, queue and
        // told list.
        clients_.erase(existing);
    }
    // Checked after the removals above, so a replacing login succeeds on a full relay: of 10,000
    // clients one was just erased, leaving room for its successor.
    if (clients_.size() >= limits_.max_clients) {
        result.outcome = LoginOutcome::Full;
        return result;
    }
    clients_.emplace(client, Client{key, TokenBucket(limits_.rate_bytes_per_second, limits_.burst_bytes, now),
                                    OutQueue(limits_.queue_bytes), {}});
    by_key_[key] = client;
    return result;
}

void Forwarder::logout(ClientId client) {
    auto it = clients_.find(client);
    // A replaced client is already gone from clients_, so its later logout stops here and leaves
    // the key's new holder registered.
    if (it == clients_.end()) return;
    if (auto held = by_key_.find(it->second.key); held != by_key_.end() && held->second == client) by_key_.erase(held);
    clients_.erase(it);
}

ForwardOutcome Forwarder::forward(ClientId from, const SendPacket& packet, Time now) {
    auto sender = clients_.find(from);
    if (sender == clients_.end()) return ForwardOutcome::NotLoggedIn;
    // Charged before the destination lookup, so packets to absent keys or full queues also use up
    // the sender's allowance.
    if (!sender->second.bucket.try_take(packet.packet.size(), now)) {
        ++counters_.rate_limited;
        return ForwardOutcome::RateLimited;
    }
    auto destination = by_key_.find(packet.destination);
    if (destination == by_key_.end()) {
        ++counters_.unknown_destination;
        auto& told = sender->second.unknown_told;
        if (std::find(told.begin(), told.end(), packet.destination) != told.end()) return ForwardOutcome::Unknown;
        if (told.size() >= limits_.unknown_told_per_client) told.pop_front();
        told.push_back(packet.destination);
        std::vector<std::uint8_t> frame;
        (void)encode_frame(PeerUnknown{packet.destination}, frame);
        sender->second.queue.push(std::move(frame));
        return ForwardOutcome::UnknownTold;
    }
    auto& receiver = clients_.at(destination->second);
    std::vector<std::uint8_t> frame;
    // The source is the key stored at login, not anything taken from the packet.
    if (!encode_frame(RecvPacket{sender->second.key, packet.packet}, frame)) return ForwardOutcome::DestinationFull;
    if (!receiver.queue.push(std::move(frame))) {
        ++counters_.destination_full;
        return ForwardOutcome::DestinationFull;
    }
    // A destination that comes back later must be told about again.
    if (!sender->second.unknown_told.empty()) std::erase(sender->second.unknown_told, packet.destination);
    ++counters_.forwarded_packets;
    // Counts the packet alone: 1200 bytes add 1200, though the frame takes 1235 with its header
    // and key.
    counters_.forwarded_bytes += packet.packet.size();
    return ForwardOutcome::Forwarded;
}

// False also covers a client that is not logged in and a frame that cannot be encoded.
bool Forwarder::queue_frame(ClientId client, const Frame& frame) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    std::vector<std::uint8_t> bytes;
    if (!encode_frame(frame, bytes)) return false;
    return it->second.queue.push(std::move(bytes));
}

std::vector<std::uint8_t> Forwarder::take_output(ClientId client, std::size_t max_bytes) {
    auto it = clients_.find(client);
    if (it == clients_.end()) return {};
    return it->second.queue.take(max_bytes);
}

bool Forwarder::has_output(ClientId client) const {
    auto it = clients_.find(client);
    return it != clients_.end() && !it->second.queue.empty();
}

std::optional<PeerId> Forwarder::key_of(ClientId client) const {
    auto it = clients_.find(client);
    if (it == clients_.end()) return std::nullopt;
    return it->second.key;
}

std::optional<ClientId> Forwarder::holder_of(const PeerId& key) const {
    auto it = by_key_.find(key);
    if (it == by_key_.end()) return std::nullopt;
    return it->second;
}

}  // namespace qm::p2p::relay
