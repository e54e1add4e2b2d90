// The UPnP client against an Internet gateway device the test scripts (SSDP answers and an HTTP server on the
// router of the lab's NAT): what a well-behaved device says is used, and faults, garbage and unusable values
// become clean errors.
#include "p2p/portmap/upnp_router.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/portmap/router_lab.hpp"
#include "support/expected_matchers.hpp"

namespace qm::p2p::portmap {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::Place;

// Each test runs a scripted device on the router's side of the lab's NAT and the client under test
// on the LAN side, then checks the client's result and, in some tests, the control requests the
// device recorded. The device has its own thread: its SSDP answer leads the client to its HTTP
// port, where a GET fetches the root description and other requests carry control actions. The
// test's Script is asked first about each HTTP request, and an empty string falls back to the
// well-behaved answer, so a test spells out only what deviates. The recorded requests are shared
// between the two threads under a mutex.
constexpr std::uint16_t kLocalPort = 40123;
// Discovery waits this long after the last answer; generous, so that a loaded machine answers in time.
constexpr std::chrono::milliseconds kDiscoveryWait{1000};
// The same service type stands in kRootDescription, in reply() and in the search for the action in
// answer_http(). If they drift apart, the action is read as empty and scripts that match on its
// name no longer fire.
constexpr const char* kService = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The length is computed from the body, so even a garbage body arrives as a correctly framed HTTP
// message and the fault lies in the content alone. "Connection: close" matches answer_http(),
// which closes after one response.
std::string http(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
std::string envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}
// With no fields this is a well-formed success without output values, which is how the missing
// external address is scripted.
std::string reply(const std::string& action, const std::string& fields = "") {
    return http("200 OK", envelope("<u:" + action + "Response xmlns:u=\"" + kService + "\">" + fields + "</u:" +
                                   action + "Response>"));
}
// The HTTP status is 500 whatever the code, as SOAP faults over HTTP have it, so only the
// errorCode element tells one refusal from another.
std::string fault(int code) {
    return http("500 Internal Server Error",
                envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                         "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                         std::to_string(code) + "</errorCode><errorDescription>no</errorDescription></UPnPError>"
                                                "</detail></s:Fault>"));
}

// The WANIPConnection service sits two device levels below the root, so the client has to walk the
// nested lists to find it. The control URLs are paths only and resolve against the address in
// LOCATION; answer_http() ignores the path and goes by the action.
const std::string kRootDescription = http(
    "200 OK",
    "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
    "<minor>0</minor></specVersion><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1"
    "</deviceType><friendlyName>lab</friendlyName><deviceList><device><deviceType>"
    "urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList><service><serviceType>"
    "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANCommonIFC1</serviceId><controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>"
    "/evt/CmnIfCfg</eventSubURL><SCPDURL>/WANCfg.xml</SCPDURL></service></serviceList><deviceList><device>"
    "<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType><serviceId>"
    "urn:upnp-org:serviceId:WANIPConn1</serviceId><controlURL>/ctl/IPConn</controlURL><eventSubURL>"
    "/evt/IPConn</eventSubURL><SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
    "</device></deviceList></device></root>");

// What the device answers to one control action (its name and the request body), or to "GET" for its root
// description; empty: the well-behaved answer.
using Script = std::function<std::string(const std::string& action, const std::string& body)>;

std::string well_behaved(const std::string& action, const std::string&) {
    if (action == "GetStatusInfo") {
        return reply(action, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>"
                             "ERROR_NONE</NewLastConnectionError><NewUptime>100</NewUptime>");
    }
    if (action == "GetExternalIPAddress") return reply(action, "<NewExternalIPAddress>11.66.0.1</NewExternalIPAddress>");
    if (action == "AddAnyPortMapping") return reply(action, "<NewReservedPort>50000</NewReservedPort>");
    return reply(action);
}

struct Request {
    std::string action, body;
};

class ScriptedIgd {
  public:
    // Only the sockets are opened inside the router's place; the thread starts afterwards and just
    // uses the descriptors. If either socket fails, no thread starts and serving() stays false,
    // which tests can assert before relying on the device.
    ScriptedIgd(testing::RouterLab& lab, Script script) : script_(std::move(script)) {
        lab.inside(Place::Router, [&] { open_sockets(); });
        if (ssdp_ >= 0 && http_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the thread is joined before the descriptors are closed, so serve() never
    // polls a closed or reused one. When idle the thread notices stop_ within one poll timeout of
    // 50 ms.
    ~ScriptedIgd() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int fd : {ssdp_, http_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    bool serving() const { return thread_.joinable(); }
    // Returns a copy taken under the lock, so the test can walk it while the device's thread goes
    // on recording.
    std::vector<Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    // Sets a descriptor to -1 on failure and stops there. A failed socket() needs no check of its
    // own, because bind() on -1 fails too and ends in the same branch.
    void open_sockets() {
        ssdp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(ssdp_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Bound to the wildcard address because searches are addressed to the multicast group; a
        // socket bound to the router's own address would not receive them on Linux.
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(1900);
        // Membership is joined on the interface that holds the router's LAN address, the side from
        // which the client searches.
        ip_mreq group{};
        ::inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        ::inet_pton(AF_INET, testing::kRouterLan, &group.imr_interface);
        if (::bind(ssdp_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
            ::setsockopt(ssdp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            ::close(ssdp_);
            // Keeps the destructor from closing the descriptor a second time and the constructor
            // from starting the thread.
            ssdp_ = -1;
            return;
        }
        http_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, testing::kRouterLan, &local.sin_addr);
        socklen_t length = sizeof local;
        // The port was left at 0, so the kernel picks a free one at bind() and getsockname() reads
        // it back for the LOCATION header.
        if (::bind(http_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(http_, 8) != 0 ||
            ::getsockname(http_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            ::close(http_);
            http_ = -1;
            return;
        }
        http_port_ = ntohs(local.sin_port);
    }

    // Handles one datagram or connection at a time, so script calls never overlap. A timeout and a
    // poll error both just go round again and recheck stop_.
    void serve() {
        while (!stop_) {
            pollfd watched[2] = {{ssdp_, POLLIN, 0}, {http_, POLLIN, 0}};
            if (::poll(watched, 2, 50) <= 0) continue;
            if (watched[0].revents & POLLIN) answer_search();
            if (watched[1].revents & POLLIN) answer_http();
        }
    }

    void answer_search() {
        char buffer[1500];
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const auto n = ::recvfrom(ssdp_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
        // Other traffic to the group, such as announcements, is ignored. The search target is not
        // examined: each search gets the same gateway device answer, sent straight back to the
        // asker.
        if (n <= 0 || std::string_view(buffer, static_cast<std::size_t>(n)).find("M-SEARCH") != 0) return;
        const std::string answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
                                   "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                   "USN: uuid:3a4c2f1e-7d7b-4c55-9a86-5b0c0f6e1a02::"
                                   "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nEXT:\r\n"
                                   "SERVER: lab/1 UPnP/1.1 lab/1\r\nLOCATION: http://" +
                                   std::string(testing::kRouterLan) + ":" + std::to_string(http_port_) +
                                   "/rootDesc.xml\r\n\r\n";
        ::sendto(ssdp_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }

    // Reads one request, records it if it is not a GET, sends the scripted or default answer and
    // closes the connection.
    void answer_http() {
        const int client = ::accept4(http_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        // Bounds each recv(), so a client that stops halfway through a request cannot hold the
        // thread, and with it the destructor's join, forever.
        timeval limit{.tv_sec = 2, .tv_usec = 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string request;
        char chunk[4096];
        // The largest value stands for "length not known yet" and keeps the loop reading until the
        // end of the header has been seen.
        std::size_t wanted = std::string::npos;
        while (request.size() < wanted) {
            const auto n = ::recv(client, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            request.append(chunk, static_cast<std::size_t>(n));
            const auto head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos && wanted == std::string::npos) {
                std::size_t body = 0;
                // The search is case-sensitive, hence the three spellings. Requiring the match
                // before head_end keeps text in the body from being taken for the header.
                for (const char* name : {"Content-Length:", "CONTENT-LENGTH:", "content-length:"}) {
                    if (const auto at = request.find(name); at != std::string::npos && at < head_end) {
                        body = std::stoul(request.substr(at + std::strlen(name)));
                    }
                }
                // The total is header, blank line and body: with head_end at 200 and a
                // Content-Length of 300, reading stops once 504 bytes are in.
                wanted = head_end + 4 + body;
            }
        }
        std::string response;
        if (request.rfind("GET ", 0) == 0) {
            response = script_("GET", "");
            if (response.empty()) response = kRootDescription;
        } else {
            // The action is the name after the service type in the SOAPAction header.
            const auto at = request.find(std::string(kService) + "#");
            // For a header value ending in "WANIPConnection:1#AddPortMapping" followed by a quote,
            // start lands on the "A" and end on the quote, or on the carriage return if the value
            // is unquoted. When the service type is absent, npos is carried through and the action
            // is empty.
            const auto start = at == std::string::npos ? at : at + std::strlen(kService) + 1;
            const auto end = start == std::string::npos ? start : request.find_first_of("\"\r", start);
            const std::string action = start == std::string::npos ? "" : request.substr(start, end - start);
            const auto head_end = request.find("\r\n\r\n");
            const std::string body = head_end == std::string::npos ? "" : request.substr(head_end + 4);
            {
                // Recorded before the answer goes out, so once the client's call has returned, its
                // requests are already visible to the test. The lock is released before the script
                // runs.
                std::lock_guard lock(mutex_);
                requests_.push_back({action, body});
            }
            response = script_(action, body);
            if (response.empty()) response = well_behaved(action, body);
        }
        std::size_t sent = 0;
        while (sent < response.size()) {
            // send() may take only part of the response, hence the loop. Without MSG_NOSIGNAL, a
            // client that hangs up early would raise SIGPIPE and end the whole test process.
            const auto n = ::send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(client);
    }

    // Called on the device's thread, so a script that captured changing test state would need its
    // own locking.
    Script script_;
    int ssdp_{-1}, http_{-1};
    std::uint16_t http_port_{0};
    // Written by the destructor on the test's thread and read by serve() on the device's thread,
    // hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::thread thread_;
};

class UpnpGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::require_lab_facilities();
        // A skip or fatal failure inside a helper only returns from that helper, so SetUp has to
        // check for it before building the lab.
        if (HasFatalFailure() || IsSkipped()) return;
        lab_.emplace();
        ASSERT_EQ(lab_->failure(), "");
        ASSERT_TRUE(lab_->enter(Place::Lan));
    }
    // Optional so that the lab is built only after the facilities check has passed.
    std::optional<testing::RouterLab> lab_;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(UpnpGatewayTest, MapsForThisHostRenewsTheSamePortAndRemovesIt) {
    ScriptedIgd igd(*lab_, [](const std::string&, const std::string&) { return std::string(); });
    ASSERT_TRUE(igd.serving());
    UpnpRouter router({.discovery_wait = kDiscoveryWait});
    EXPECT_THAT(router.map(kLocalPort, 3600s),
                HoldsValue(Lease{SocketAddr(asio::ip::make_address("11.66.0.1"), kLocalPort), 3600s, Protocol::Upnp}));
    // The second call is the renewal. It has to send another AddPortMapping for the same external
    // port, which the count of two and the loop below confirm.
    EXPECT_THAT(router.map(kLocalPort, 3600s), HoldsValue());
    EXPECT_THAT(router.unmap(), HoldsValue());
    std::vector<Request> adds, deletes;
    for (const auto& r : igd.requests()) {
        if (r.action == "AddPortMapping") adds.push_back(r);
        if (r.action == "DeletePortMapping") deletes.push_back(r);
    }
    ASSERT_EQ(adds.size(), 2u);
    for (const auto& add : adds) {
        EXPECT_TRUE(contains(add.body, "<NewExternalPort>40123</NewExternalPort>")) << add.body;
        EXPECT_TRUE(contains(add.body, "<NewProtocol>UDP</NewProtocol>")) << add.body;
        EXPECT_TRUE(contains(add.body, "<NewInternalClient>10.66.0.2</NewInternalClient>")) << add.body;
        EXPECT_TRUE(contains(add.body, "<NewLeaseDuration>3600</NewLeaseDuration>")) << add.body;
    }
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_TRUE(contains(deletes[0].body, "<NewExternalPort>40123</NewExternalPort>")) << deletes[0].body;
}

TEST_F(UpnpGatewayTest, WhatTheRouterInsistsOnIsFollowed) {
    // A router that only keeps permanent mappings.
    {
        ScriptedIgd igd(*lab_, [](const std::string& action, const std::string& body) {
            // Each finite lease is refused with 725, so the client must ask again with duration 0
            // and report a lease of 0s. The "<" after the 0 makes the match cover the whole value.
            return action == "AddPortMapping" && !contains(body, "<NewLeaseDuration>0<") ? fault(725) : std::string();
        });
        UpnpRouter router({.discovery_wait = kDiscoveryWait});
        EXPECT_THAT(router.map(kLocalPort, 3600s),
                    HoldsValue(Lease{SocketAddr(asio::ip::make_address("11.66.0.1"), kLocalPort), 0s, Protocol::Upnp}));
    }
    // Another host holds the port: the router picks one.
    {
        // The first device went away with its block, so only this one answers searches. It refuses
        // each AddPortMapping with 718, and the client has to turn to AddAnyPortMapping, whose
        // default answer is port 50000.
        ScriptedIgd igd(*lab_, [](const std::string& action, const std::string&) {
            return action == "AddPortMapping" ? fault(718) : std::string();
        });
        UpnpRouter router({.discovery_wait = kDiscoveryWait});
        EXPECT_THAT(router.map(kLocalPort, 3600s),
                    HoldsValue(Lease{SocketAddr(asio::ip::make_address("11.66.0.1"), 50000), 3600s, Protocol::Upnp}));
    }
}

TEST_F(UpnpGatewayTest, RemovingAMappingTheRouterNoLongerHoldsSucceeds) {
    // The router restarted and forgot the mapping: there is nothing left to remove.
    ScriptedIgd igd(*lab_, [](const std::string& action, const std::string&) {
        return action == "DeletePortMapping" ? fault(714) : std::string();
    });
    ASSERT_TRUE(igd.serving());
    UpnpRouter router({.discovery_wait = kDiscoveryWait});
    // The mapping must exist first: without one, unmap() succeeds without sending a deletion, and
    // the 714 answer would go untested.
    ASSERT_THAT(router.map(kLocalPort, 3600s), HoldsValue());
    EXPECT_THAT(router.unmap(), HoldsValue());
}

TEST_F(UpnpGatewayTest, FaultsAndGarbageAreCleanErrors) {
    struct Case {
        const char* name;
        Script script;
        PortmapError expected;
    };
    // Replaces the answer to one action, or to "GET" for the root description, and leaves the rest
    // well-behaved. The strings are captured by value because the Script outlives this call.
    auto on = [](std::string which, std::string answer) {
        return Script([which, answer](const std::string& action, const std::string&) {
            return action == which ? answer : std::string();
        });
    };
    // Another host holds the port, and the port the router picks instead is `text`.
    auto chosen_port = [](std::string text) {
        return Script([text](const std::string& action, const std::string&) {
            if (action == "AddPortMapping") return fault(718);
            if (action == "AddAnyPortMapping") return reply(action, "<NewReservedPort>" + text + "</NewReservedPort>");
            return std::string();
        });
    };
    // The expected errors follow the stage that fails: a device that does not count as connected
    // gives NoRouter, a refused mapping gives Refused, and an unreadable description or an
    // unusable port gives BadAnswer.
    const std::vector<Case> cases{
        {"mapping not authorized", on("AddPortMapping", fault(606)), PortmapError::Refused},
        // miniupnpc itself asks for the external address while it looks for a usable device, and counts one
        // without a well-formed address as not connected: no router that can forward from the internet.
        {"external address is not an address",
         on("GetExternalIPAddress", reply("GetExternalIPAddress", "<NewExternalIPAddress>eleven</NewExternalIPAddress>")),
         PortmapError::NoRouter},
        {"external address missing", on("GetExternalIPAddress", reply("GetExternalIPAddress")), PortmapError::NoRouter},
        {"garbage instead of SOAP", on("GetExternalIPAddress", http("200 OK", "<<<\x01\x02 not xml")),
         PortmapError::NoRouter},
        {"the router's chosen port is not a port", chosen_port("99999"), PortmapError::BadAnswer},
        {"the router's chosen port is 0", chosen_port("0"), PortmapError::BadAnswer},
        {"the router's chosen port has more after it", chosen_port("500x"), PortmapError::BadAnswer},
        {"a root description that is not one", on("GET", http("200 OK", "<root><device>\x01<<")), PortmapError::BadAnswer},
        {"not connected to its WAN",
         on("GetStatusInfo", reply("GetStatusInfo", "<NewConnectionStatus>Disconnected</NewConnectionStatus>")),
         PortmapError::NoRouter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new device for each case, destroyed at the end of the iteration, so neither its script
        // nor its recorded requests reach the next case.
        ScriptedIgd igd(*lab_, c.script);
        ASSERT_TRUE(igd.serving());
        UpnpRouter router({.discovery_wait = kDiscoveryWait});
        EXPECT_THAT(router.map(kLocalPort, 3600s), HoldsError(c.expected));
        EXPECT_THAT(router.unmap(), HoldsValue());
        // After a failed map() there is nothing of ours to remove. A deletion sent anyway could
        // hit a mapping that belongs to another host, as in the 718 cases.
        for (const auto& r : igd.requests()) EXPECT_NE(r.action, "DeletePortMapping");
    }
}

}  // namespace
}  // namespace qm::p2p::portmap
