/*
 * Builds a small internet out of five network namespaces: a LAN behind a masquerading router on
 * each side, and a public side that forwards between the routers. The constructor makes the
 * namespaces and links first and then loads each router's rules, since those run inside the
 * namespaces. A failing step leaves its text in failure_ and skips the rest. The functions that
 * change rules later write an nft file into the lab's folder and load it in one namespace,
 * returning an empty string on success.
 */
#include "p2p/nat/nat_lab.hpp"

#include <fstream>

namespace qm::p2p::nat::testing {

namespace {

using qm::testing::netns::shell;

// A home router's rules: masquerade toward the public side, nothing from there unless it answers what went
// out or a mapping of miniupnpd (whose chains these are) lets it in.
std::string router_rules(const std::string& wan, const char* masquerade = "masquerade") {
    // Order decides here. Answers are accepted before the drop, and the jump to miniupnpd precedes
    // it too, because an accept rule placed there by a mapping must be reached first. Likewise its
    // postrouting chain comes before the general masquerade, as the first NAT rule that applies
    // settles the flow.
    return "table inet filter {\n"
           "  chain input { type filter hook input priority 0; policy accept;\n"
           "    iifname \"" + wan + "\" ct state established,related accept; iifname \"" + wan + "\" drop; }\n"
           "  chain forward { type filter hook forward priority 0; policy accept;\n"
           "    ct state established,related accept; jump miniupnpd; iifname \"" + wan + "\" drop; }\n"
           "  chain miniupnpd { }\n"
           "}\n"
           "table inet nat {\n"
           "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
           "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
           "    jump postrouting_miniupnpd; oifname \"" + wan + "\" " + masquerade + "; }\n"
           "  chain prerouting_miniupnpd { }\n"
           "  chain postrouting_miniupnpd { }\n"
           "}\n";
}

}  // namespace

// The process id keeps labs of concurrent test processes apart. The prefix must stay short: Linux
// allows 15 characters for an interface name, and a seven-digit id with "qmnt" and "ra" already
// takes 13.
NatLab::NatLab() : prefix_("qmnt" + std::to_string(::getpid())) {
    folder_ = std::filesystem::temp_directory_path() / (prefix_ + "-lab");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_, ignored);
    const std::string la = name(Place::LanA), ra = name(Place::RouterA), pub = name(Place::Public),
                      rb = name(Place::RouterB), lb = name(Place::LanB), p = prefix_;
    const std::string all = la + " " + ra + " " + pub + " " + rb + " " + lb;
    using qm::testing::netns::veth_pair;
    const std::string script =
        "for n in " + all + "; do ip netns del $n 2>/dev/null; done; set -e; "
        "for n in " + all + "; do ip netns add $n; ip -n $n link set lo up; done; " +
        veth_pair(la, p + "a", "10.1.0.2/24", ra, p + "ra", "10.1.0.1/24") +
        veth_pair(ra, p + "wa", "11.1.0.2/24", pub, p + "pa", "11.1.0.1/24") +
        veth_pair(lb, p + "b", "10.2.0.2/24", rb, p + "rb", "10.2.0.1/24") +
        veth_pair(rb, p + "wb", "11.2.0.2/24", pub, p + "pb", "11.2.0.1/24") +
        "ip -n " + pub + " addr add " + kRelayAddress + "/32 dev lo; " +
        "ip -n " + la + " route add default via 10.1.0.1; ip -n " + lb + " route add default via 10.2.0.1; " +
        "ip -n " + ra + " route add default via 11.1.0.1; ip -n " + rb + " route add default via 11.2.0.1; " +
        "for n in " + ra + " " + pub + " " + rb + "; do ip netns exec $n sysctl -q -w net.ipv4.ip_forward=1; done; " +
        // Nothing in the lab may route beyond it.
        "test -z \"$(ip -n " + pub + " route show default)\"";
    // Returning rather than throwing leaves the object constructed, so the destructor still
    // removes whatever a half-finished script made.
    if (!shell(script)) {
        failure_ = "the lab's namespaces could not be made (ip netns, veth)";
        return;
    }
    for (const auto& [router, wan] : {std::pair{ra, p + "wa"}, std::pair{rb, p + "wb"}}) {
        const auto rules = folder_ / (router + ".nft");
        // The temporary stream closes at the end of this statement, so the file is complete before
        // nft reads it.
        std::ofstream(rules) << router_rules(wan);
        if (!shell("ip netns exec " + router + " nft -f " + rules.string())) {
            failure_ = "nft could not load the rules of " + router;
            return;
        }
    }
}

NatLab::~NatLab() {
    // Stopped first because a process still inside a namespace keeps it alive after its name is
    // deleted.
    stop_port_mapper_b();
    std::string all;
    for (auto place : {Place::LanA, Place::RouterA, Place::Public, Place::RouterB, Place::LanB})
        all += " " + name(place);
    (void)shell("for n in" + all + "; do ip netns del $n 2>/dev/null; done; true");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

std::string NatLab::name(Place place) const {
    switch (place) {
        case Place::LanA: return prefix_ + "LA";
        case Place::RouterA: return prefix_ + "RA";
        case Place::Public: return prefix_ + "P";
        case Place::RouterB: return prefix_ + "RB";
        case Place::LanB: return prefix_ + "LB";
    }
    return prefix_;
}

// Matches the routers' public addresses, as masquerading has already replaced the LAN ones. The
// relay address belongs to the public namespace itself, so traffic to it passes the input hook and
// escapes this forward chain.
std::string NatLab::block_udp_between_routers() {
    const auto rules = folder_ / "block.nft";
    std::ofstream(rules) << "table inet block {\n"
                            "  chain forward { type filter hook forward priority -10; policy accept;\n"
                            "    ip saddr " << kPublicA << " ip daddr " << kPublicB << " meta l4proto udp drop;\n"
                            "    ip saddr " << kPublicB << " ip daddr " << kPublicA << " meta l4proto udp drop; }\n"
                            "}\n";
    if (!shell("ip netns exec " + name(Place::Public) + " nft -f " + rules.string()))
        return "nft could not load the public side's block";
    return {};
}

std::string NatLab::randomise_ports_of_router_b() {
    const auto rules = folder_ / "symmetric.nft";
    // Without the flush the new rules would be appended behind the old ones, and the plain
    // masquerade would still match first. It also empties miniupnpd's chains, losing any mappings
    // made before.
    std::ofstream(rules) << "flush ruleset\n" << router_rules(prefix_ + "wb", "masquerade fully-random");
    if (!shell("ip netns exec " + name(Place::RouterB) + " nft -f " + rules.string()))
        return "nft could not load router B's symmetric rules";
    return {};
}

std::string NatLab::start_port_mapper_b() {
    if (!std::filesystem::exists("/usr/sbin/miniupnpd")) return "miniupnpd is not installed";
    const auto conf = folder_ / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << prefix_ << "wb\n"
                        << "listening_ip=" << prefix_ << "rb\n"
                        << "port=0\nenable_natpmp=yes\nenable_upnp=yes\nsecure_mode=yes\n"
                        << "upnp_table_name=filter\nupnp_nat_table_name=nat\n"
                        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "uuid=3a4c2f1e-7d7b-4c55-9a86-5b0c0f6e1a02\n"
                        << "allow 1024-65535 10.2.0.0/24 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    // Ready only once both lines are in the log, since either alone leaves the other protocol
    // possibly not listening yet.
    return port_mapper_b_.start(name(Place::RouterB), conf, folder_ / "miniupnpd.log", [](const std::string& log) {
        return log.find("HTTP listening on port") != std::string::npos &&
               log.find("Listening for NAT-PMP") != std::string::npos;
    });
}

void NatLab::stop_port_mapper_b() { port_mapper_b_.stop(); }

bool NatLab::inside(Place place, const std::function<void()>& body) {
    return qm::testing::netns::run_inside(name(place), body);
}

bool NatLab::enter(Place place) { return qm::testing::netns::enter(name(place)); }

std::string NatLab::run_in(Place place, const std::string& command) {
    return qm::testing::netns::run_in(name(place), command);
}

}  // namespace qm::p2p::nat::testing
