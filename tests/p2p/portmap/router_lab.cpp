/*
 * Builds a throwaway home network from three network namespaces joined by two veth pairs, runs
 * miniupnpd in the middle one and gives tests UDP sockets on either side. The constructor does the
 * network setup through shell commands and keeps an error as text, so failure() has to be read
 * before the lab is used. start_router() then writes a configuration that names the interfaces and
 * nftables chains made there, and waits until the daemon serves. Namespaces, interfaces and the
 * work folder share one prefix, by which the destructor finds them again.
 */
#include "p2p/portmap/router_lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>

#include <array>
#include <fstream>

namespace qm::p2p::portmap::testing {

namespace {

using qm::testing::netns::shell;

}  // namespace

// The process id keeps test processes apart, but two labs alive in one process would share their
// names. The prefix must stay short, as Linux allows 15 characters for an interface name: process
// id 4194303 gives qmpm4194303rl, which is 13.
RouterLab::RouterLab() : prefix_("qmpm" + std::to_string(::getpid())) {
    // Taken before enter() can move the thread, so the destructor has a namespace to return to.
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    folder_ = std::filesystem::temp_directory_path() / (prefix_ + "-lab");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    std::filesystem::create_directories(folder_, ignored);
    const std::string L = name(Place::Lan), R = name(Place::Router), W = name(Place::Wan);
    // Namespaces of an earlier process with the same id that did not end cleanly go first.
    const std::string script =
        "for n in " + L + " " + R + " " + W + "; do ip netns del $n 2>/dev/null; done; "
        "set -e; ip netns add " + L + "; ip netns add " + R + "; ip netns add " + W + "; " +
        "ip link add " + prefix_ + "l type veth peer name " + prefix_ + "rl; " +
        "ip link set " + prefix_ + "l netns " + L + "; ip link set " + prefix_ + "rl netns " + R + "; " +
        "ip link add " + prefix_ + "w type veth peer name " + prefix_ + "rw; " +
        "ip link set " + prefix_ + "w netns " + W + "; ip link set " + prefix_ + "rw netns " + R + "; " +
        "for n in " + L + " " + R + " " + W + "; do ip -n $n link set lo up; done; " +
        "ip -n " + L + " addr add 10.66.0.2/24 dev " + prefix_ + "l; ip -n " + L + " link set " + prefix_ + "l up; " +
        "ip -n " + L + " route add default via 10.66.0.1; " +
        "ip -n " + R + " addr add 10.66.0.1/24 dev " + prefix_ + "rl; ip -n " + R + " link set " + prefix_ + "rl up; " +
        "ip -n " + R + " addr add 11.66.0.1/24 dev " + prefix_ + "rw; ip -n " + R + " link set " + prefix_ + "rw up; " +
        "ip -n " + W + " addr add 11.66.0.2/24 dev " + prefix_ + "w; ip -n " + W + " link set " + prefix_ + "w up; " +
        "ip netns exec " + R + " sysctl -q -w net.ipv4.ip_forward=1; " +
        // Nothing in the lab may route beyond it.
        "test -z \"$(ip -n " + R + " route show default)\"; test -z \"$(ip -n " + W + " route show default)\"";
    if (home_ < 0 || !shell(script)) {
        failure_ = "the lab's namespaces could not be made (ip netns, veth)";
        return;
    }
    // The chains miniupnpd fills, and the masquerade of a home router.
    const auto rules = folder_ / "nat.nft";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // when nft reads it below. Table and chain names must match those start_router() writes for
    // miniupnpd.
    std::ofstream(rules) << "table inet filter {\n"
                            "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
                            "  chain miniupnpd { }\n"
                            "}\n"
                            "table inet nat {\n"
                            "  chain prerouting { type nat hook prerouting priority -100; policy accept;"
                            " jump prerouting_miniupnpd; }\n"
                            "  chain postrouting { type nat hook postrouting priority 100; policy accept;"
                            " jump postrouting_miniupnpd; oifname \""
                         << prefix_ << "rw\" masquerade; }\n"
                                       "  chain prerouting_miniupnpd { }\n"
                                       "  chain postrouting_miniupnpd { }\n"
                                       "}\n";
    if (!shell("ip netns exec " + R + " nft -f " + rules.string())) failure_ = "nft could not load the router's rules";
}

RouterLab::~RouterLab() {
    // Comes first because the `ip link del` commands below act on the namespace of the calling
    // thread. setns moves just that thread, so the lab must be destroyed on the thread that called
    // enter().
    if (entered_) (void)::setns(home_, CLONE_NEWNET);
    // A process still running in a namespace would keep it alive after its name is deleted. The
    // link deletions that follow catch veth ends left here when the constructor's script stopped
    // before moving them.
    stop_router();
    (void)shell("for n in " + name(Place::Lan) + " " + name(Place::Router) + " " + name(Place::Wan) +
                "; do ip netns del $n 2>/dev/null; done; ip link del " + prefix_ + "l 2>/dev/null; ip link del " +
                prefix_ + "w 2>/dev/null; true");
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    if (home_ >= 0) ::close(home_);
}

// Namespaces end in a capital and interfaces in lower case: with process id 4321, qmpm4321L is the
// LAN namespace and qmpm4321l its interface.
std::string RouterLab::name(Place place) const {
    switch (place) {
        case Place::Lan: return prefix_ + "L";
        case Place::Router: return prefix_ + "R";
        case Place::Wan: return prefix_ + "W";
    }
    return prefix_;
}

std::string RouterLab::start_router(const RouterConfig& config) {
    const auto conf = folder_ / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=" << prefix_ << "rw\n"
                        << "listening_ip=" << prefix_ << "rl\n"
                        << "port=0\n"
                        << "enable_natpmp=" << (config.nat_pmp ? "yes" : "no") << "\n"
                        << "enable_upnp=" << (config.upnp ? "yes" : "no") << "\n"
                        << "secure_mode=yes\n"
                        << "upnp_table_name=filter\nupnp_nat_table_name=nat\n"
                        << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "uuid=3a4c2f1e-7d7b-4c55-9a86-5b0c0f6e1a01\n"
                        << (config.allow_lan ? "allow 1024-65535 10.66.0.0/24 1024-65535\n" : "")
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    // Ready once it says it listens for what it serves.
    return router_.start(name(Place::Router), conf, folder_ / "miniupnpd.log", [&](const std::string& log) {
        // A protocol that is switched off counts as ready, as its log line would never come.
        const bool http = !config.upnp || log.find("HTTP listening on port") != std::string::npos;
        const bool pmp = !config.nat_pmp || log.find("Listening for NAT-PMP") != std::string::npos;
        // The search stands last so that it runs only once the log lines are there; each try can
        // wait for answers.
        return http && pmp && (!config.upnp || answers_search());
    });
}

// miniupnpd opens its SSDP socket after it logs the HTTP port: UPnP is ready once a search from the LAN is
// answered.
bool RouterLab::answers_search() {
    // Stays false when the LAN namespace cannot be entered, which then reads as not ready yet.
    bool answered = false;
    inside(Place::Lan, [&] {
        int error = 0;
        // Waits up to 100 ms for answers, over IPv4 with a TTL of 2.
        UPNPDev* found = upnpDiscoverDevice("urn:schemas-upnp-org:device:InternetGatewayDevice:1", 100, nullptr,
                                            nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &error);
        answered = found != nullptr;
        freeUPNPDevlist(found);
    });
    return answered;
}

void RouterLab::stop_router() { router_.stop(); }

std::string RouterLab::router_log() const { return qm::testing::netns::read_text(folder_ / "miniupnpd.log"); }

bool RouterLab::inside(Place place, const std::function<void()>& body) {
    return qm::testing::netns::run_inside(name(place), body);
}

bool RouterLab::enter(Place place) {
    if (!qm::testing::netns::enter(name(place))) return false;
    // Set only after a successful move. One flag is enough for several moves, since the destructor
    // goes back to home_ and not to the previous place.
    entered_ = true;
    return true;
}

std::string RouterLab::run_in(Place place, const std::string& command) {
    return qm::testing::netns::run_in(name(place), command);
}

// A socket stays in the namespace it was created in, so the caller can use it after its thread has
// returned. The caller owns the descriptor.
int udp_socket_in(RouterLab& lab, Place place, const char* address, std::uint16_t port) {
    int fd = -1;
    lab.inside(place, [&] {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &bound.sin_addr);
        // Half a second, after which receive_text() returns nothing instead of blocking the test.
        timeval limit{.tv_sec = 0, .tv_usec = 500000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0) {
            ::close(fd);
            // Keeps the caller from getting a descriptor that is already closed.
            fd = -1;
        }
    });
    return fd;
}

// Tells which port the kernel chose after a bind to port 0. If getsockname fails, the zeroed
// address gives 0.
std::uint16_t local_port_of(int socket) {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
}

// True means the kernel took the whole datagram, not that it arrived.
bool send_text(int socket, const char* address, std::uint16_t port, const std::string& text) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    return ::sendto(socket, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(text.size());
}

// A datagram longer than 2048 bytes is cut to that size. An empty one gives an empty string, while
// a timeout or error gives nullopt.
std::optional<std::pair<std::string, std::string>> receive_text(int socket) {
    std::array<char, 2048> buffer{};
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n = ::recvfrom(socket, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    std::array<char, INET_ADDRSTRLEN> text{};
    ::inet_ntop(AF_INET, &from.sin_addr, text.data(), text.size());
    return std::pair{std::string(buffer.data(), static_cast<std::size_t>(n)),
                     std::string(text.data()) + ":" + std::to_string(ntohs(from.sin_port))};
}

}  // namespace qm::p2p::portmap::testing
