#pragma once
// Two home networks and the internet between them, made of network namespaces:
//
//   LAN A 10.1.0.2 -- 10.1.0.1 ROUTER A 11.1.0.2 -- 11.1.0.1 PUBLIC 11.2.0.1 -- 11.2.0.2 ROUTER B 10.2.0.1 -- 10.2.0.2 LAN B
//                                                 11.0.0.1 (the relay)
//
// Each router masquerades what leaves toward the public side (nftables, which keeps the source port when
// it is free) and, like a home router, drops what arrives there unasked: a packet from outside passes only
// as the answer to one sent out (conntrack), or through a port mapping of its miniupnpd. Dropping the
// unasked packet before conntrack confirms it keeps an early probe from the other side from taking the
// port the router's own mapping needs. PUBLIC forwards between the routers and holds the relay's address
// on its loopback. The public addresses lie outside the private and reserved ranges, which miniupnpd
// refuses as external addresses; nothing has a route beyond the lab. Everything is removed when the lab
// goes, also when the test fails; namespaces a killed run left behind go when a lab with the same process
// id is made.

#include <filesystem>
#include <functional>
#include <string>

#include "support/netns/namespaces.hpp"

namespace qm::p2p::nat::testing {

// What the lab needs of the machine; the caller checks HasFatalFailure() || IsSkipped() afterwards.
inline void require_lab_facilities() { qm::testing::netns::require_namespace_facilities(); }

inline constexpr const char* kLanA = "10.1.0.2";
inline constexpr const char* kLanB = "10.2.0.2";
inline constexpr const char* kPublicA = "11.1.0.2";  // router A's public address
inline constexpr const char* kPublicB = "11.2.0.2";
inline constexpr const char* kRelayAddress = "11.0.0.1";

enum class Place { LanA, RouterA, Public, RouterB, LanB };

class NatLab {
  public:
    NatLab();
    ~NatLab();
    NatLab(const NatLab&) = delete;
    NatLab& operator=(const NatLab&) = delete;

    // Empty when the lab was made; otherwise what went wrong.
    const std::string& failure() const { return failure_; }

    // Drops UDP between the two routers' public addresses on the public side; the relay's TCP and STUN,
    // which end in PUBLIC itself, still pass. Empty on success, else what went wrong.
    std::string block_udp_between_routers();

    // Makes router B pick a random public port for each new flow instead of keeping the source port: a
    // symmetric NAT, under which the address a STUN server reports is of no use to any other peer. Empty on
    // success, else what went wrong.
    std::string randomise_ports_of_router_b();

    // Starts miniupnpd (UPnP IGD and NAT-PMP) on router B for LAN B and waits until NAT-PMP listens. Empty on
    // success, else what went wrong.
    std::string start_port_mapper_b();
    void stop_port_mapper_b();

    // Runs `body` with the calling thread inside `place`'s namespace, then returns it to the namespace it
    // was in. Sockets made inside belong there.
    bool inside(Place place, const std::function<void()>& body);
    // Moves the calling thread into `place` for good: for threads of the test's own that run an endpoint.
    bool enter(Place place);

    // `command` run in `place`'s namespace; its standard output and error.
    std::string run_in(Place place, const std::string& command);

  private:
    std::string name(Place place) const;

    std::string prefix_;
    std::filesystem::path folder_;
    std::string failure_;
    qm::testing::netns::MiniupnpdProcess port_mapper_b_;
};

}  // namespace qm::p2p::nat::testing
