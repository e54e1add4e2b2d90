/*
 * Runs one independent request schedule per STUN server and merges the answers into a single
 * address set. The owner sends what due() returns, sleeps until next_due(), passes answers to
 * on_message() and calls expire() to drop stale results. In each server's state, next_send says
 * whether the round is still sending, and sends together with id says which answer it will accept.
 */
#include "p2p/relay/reflexive_probe.hpp"

#include <algorithm>

namespace qm::p2p::relay {
namespace {

constexpr int kSendsPerRound = 4;
constexpr std::chrono::milliseconds kFirstResend{500};

// IPv4 sorts before IPv6, then by address, then by port; this total order puts equal endpoints
// side by side, which std::unique in addresses() relies on.
bool less_address(const asio::ip::udp::endpoint& a, const asio::ip::udp::endpoint& b) {
    if (a.address().is_v4() != b.address().is_v4()) return a.address().is_v4();
    if (a.address() != b.address()) return a.address() < b.address();
    return a.port() < b.port();
}

}  // namespace

ReflexiveProbe::ReflexiveProbe(std::vector<SocketAddr> servers, std::chrono::milliseconds refresh)
    : refresh_(refresh) {
    for (auto& s : servers) servers_.push_back(Server{s});
}

std::vector<ReflexiveProbe::Request> ReflexiveProbe::due(rt::Instant now, proto::RandomSource& random) {
    std::vector<Request> out;
    if (!started_) {
        for (auto& s : servers_) s.next_send = now;
        started_ = true;
    }
    for (auto& s : servers_) {
        if (!s.next_send && now >= s.round_start + refresh_) {
            s.sends = 0;
            s.next_send = now;
        }
        if (!s.next_send || now < *s.next_send) continue;
        // A round gets one fresh id, shared by its resends, so a late answer to an earlier send
        // still matches. If the random source fails, sends stays 0 and next_send stays in the
        // past, so the next call tries again.
        if (s.sends == 0) {
            if (!random.fill(s.id)) continue;
            s.round_start = now;
        }
        out.push_back(Request{s.address, stun::encode_binding_request(s.id)});
        ++s.sends;
        if (s.sends >= kSendsPerRound) {
            s.next_send.reset();  // the round gives up; the next starts a refresh period after this one did
        } else {
            // The waits double: sends go out at 0, 500, 1500 and 3500 ms when due() is called on
            // time.
            s.next_send = now + kFirstResend * (1 << (s.sends - 1));
        }
    }
    return out;
}

std::optional<rt::Instant> ReflexiveProbe::next_due() const {
    std::optional<rt::Instant> next;
    for (const auto& s : servers_) {
        rt::Instant at = s.next_send ? *s.next_send : s.round_start + refresh_;
        if (!started_) at = rt::Instant::min();
        if (!next || at < *next) next = at;
    }
    return next;
}

bool ReflexiveProbe::on_message(std::span<const std::uint8_t> message, const SocketAddr& from, rt::Instant now) {
    auto response = stun::decode_binding_response(message);
    if (!response) return false;
    for (auto& s : servers_) {
        // With sends at 0 the id belongs to no request of this round, so nothing can match it. A
        // round that has given up still accepts its answer until the next one begins.
        if (s.address != from || s.sends == 0 || response->id != s.id) continue;
        auto before = addresses();
        s.mapped = response->mapped;
        s.confirmed = now;
        s.next_send.reset();  // answered: nothing more this round
        // Compares the merged sets, so a second server reporting an address already known is no
        // change.
        return addresses() != before;
    }
    return false;
}

bool ReflexiveProbe::expire(rt::Instant now) {
    bool changed = false;
    for (auto& s : servers_) {
        // Measured from the last answer, not the last request: 75 s with the default refresh.
        if (s.mapped && now - s.confirmed >= 3 * refresh_) {
            auto before = addresses();
            s.mapped.reset();
            changed = changed || addresses() != before;
        }
    }
    return changed;
}

std::vector<ReflexiveProbe::SocketAddr> ReflexiveProbe::addresses() const {
    std::vector<SocketAddr> out;
    for (const auto& s : servers_)
        if (s.mapped) out.push_back(*s.mapped);
    std::sort(out.begin(), out.end(), less_address);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

}  // namespace qm::p2p::relay
