// The NAT-PMP client against a gateway the test scripts, on the router of the lab's NAT: well-formed
// answers are used, and garbage, refusals and answers that do not fit the request become clean errors.
#include "p2p/portmap/natpmp_router.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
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
using Bytes = std::vector<std::uint8_t>;
// The datagrams the gateway sends back for one request.
using Script = std::function<std::vector<Bytes>(const Bytes& request)>;

// In hex this port is 0x9cbb, the byte pair that the expected requests below spell out.
constexpr std::uint16_t kLocalPort = 40123;

// Both helpers append in network byte order, high byte first: 50000 becomes 0xc3, 0x50.
void put16(Bytes& out, std::uint16_t v) { out.insert(out.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void put32(Bytes& out, std::uint32_t v) {
    out.insert(out.end(), {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}

// Builds the 12-byte reply to an address request. Opcode 128 is the request's 0 plus 128, and a
// nonzero result makes it a refusal while the rest of the layout stays the same.
Bytes address_answer(std::uint16_t result = 0) {
    Bytes out{0, 128};
    put16(out, result);
    put32(out, 1000);
    put32(out, (11u << 24) | (66u << 16) | 1u);  // 11.66.0.1
    return out;
}
// Builds the 16-byte reply to a mapping request, opcode 129. The fields are not checked against
// each other, so tests can combine values that a real gateway would not send.
Bytes mapping_answer(std::uint16_t internal, std::uint16_t external, std::uint32_t lifetime,
                     std::uint16_t result = 0) {
    Bytes out{0, 129};
    put16(out, result);
    put32(out, 1000);
    put16(out, internal);
    put16(out, external);
    put32(out, lifetime);
    return out;
}
// The size check guards the index. Whatever is not an address request is handled by gateway() as a
// mapping request.
bool asks_address(const Bytes& request) { return request.size() >= 2 && request[1] == 0; }

// A well-formed gateway, its mapping answers replaced by `mapping` when given.
Script gateway(std::function<std::vector<Bytes>(const Bytes&)> mapping = nullptr) {
    // The callback is captured by value because the returned script outlives this call and later
    // runs on the gateway's thread.
    return [mapping](const Bytes& request) -> std::vector<Bytes> {
        // Address requests are answered before the callback is consulted, so a replacement sees
        // only mapping requests and its effect is confined to the second step of map().
        if (asks_address(request)) return {address_answer()};
        if (mapping) return mapping(request);
        // Bytes 4 and 5 hold the internal port and bytes 8 to 11 the lifetime, so a request of at
        // least 12 bytes is needed here.
        const std::uint16_t internal = std::uint16_t(request[4] << 8 | request[5]);
        const std::uint32_t lifetime =
            std::uint32_t(request[8]) << 24 | std::uint32_t(request[9]) << 16 | std::uint32_t(request[10]) << 8 | request[11];
        // The internal port and lifetime are echoed. A lifetime of 0 is a removal and is answered
        // with external port 0; other requests get port 50000, which differs from the requested
        // 40123 so that a client ignoring the answer is noticed.
        return {mapping_answer(internal, lifetime == 0 ? 0 : 50000, lifetime)};
    };
}

// Runs a script on its own thread behind a UDP socket on the router's side and records what it
// receives. Only requests_ needs the mutex: script_ and fd_ are set before the thread starts.
class ScriptedGateway {
  public:
    ScriptedGateway(testing::RouterLab& lab, Script script) : script_(std::move(script)) {
        fd_ = testing::udp_socket_in(lab, Place::Router, testing::kRouterLan, 5351);
        if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedGateway() {
        // The order matters: the flag ends the loop, the join waits for the thread to leave it,
        // and only then is the descriptor closed, so serve() never uses a closed or reused one.
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    bool listening() const { return fd_ >= 0; }
    // Returns a copy made under the lock, so a test can inspect it while the thread goes on
    // appending.
    std::vector<Bytes> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }

  private:
    void serve() {
        while (!stop_) {
            Bytes request(64);
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const auto n = ::recvfrom(fd_, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
            // An empty or failed receive leads back to the loop condition, where stop_ is noticed.
            if (n <= 0) continue;
            // Trimmed to the received length so that tests can compare whole requests byte for
            // byte.
            request.resize(static_cast<std::size_t>(n));
            {
                // Recorded before anything is sent back, so a client that has its answer can rely
                // on requests() including the request. The lock is released before the script
                // runs.
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            for (const auto& answer : script_(request)) {
                ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
            }
        }
    }

    Script script_;
    int fd_{-1};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

class NatPmpGatewayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::require_lab_facilities();
        // A fatal failure or skip inside the helper only returns from the helper, so it has to be
        // checked here before the lab is built.
        if (HasFatalFailure() || IsSkipped()) return;
        lab_.emplace();
        ASSERT_EQ(lab_->failure(), "");
        ASSERT_TRUE(lab_->enter(Place::Lan));
    }
    std::optional<testing::RouterLab> lab_;
};

TEST_F(NatPmpGatewayTest, MapsWithTheGatewaysAnswerAndRemovesWithALifetimeOfZero) {
    ScriptedGateway gateway_(*lab_, gateway());
    ASSERT_TRUE(gateway_.listening());
    NatPmpRouter router({.answer_limit = 1000ms});
    EXPECT_THAT(router.map(kLocalPort, 3600s),
                HoldsValue(Lease{SocketAddr(asio::ip::make_address("11.66.0.1"), 50000), 3600s, Protocol::NatPmp}));
    // A renewal suggests the external port the gateway gave.
    EXPECT_THAT(router.map(kLocalPort, 3600s), HoldsValue());
    EXPECT_THAT(router.unmap(), HoldsValue());
    const auto requests = gateway_.requests();
    // Each map() asks for the address and then for the mapping, and unmap() sends one request: 2 +
    // 2 + 1.
    ASSERT_EQ(requests.size(), 5u);
    // Internal port 40123, the same port suggested as external, and a lifetime of 0x0e10, which is
    // 3600 seconds.
    EXPECT_EQ(requests[1], (Bytes{0, 1, 0, 0, 0x9c, 0xbb, 0x9c, 0xbb, 0, 0, 0x0e, 0x10}));
    // The suggested external port is now 0xc350, the 50000 from the first answer.
    EXPECT_EQ(requests[3], (Bytes{0, 1, 0, 0, 0x9c, 0xbb, 0xc3, 0x50, 0, 0, 0x0e, 0x10}));
    EXPECT_EQ(requests[4], (Bytes{0, 1, 0, 0, 0x9c, 0xbb, 0, 0, 0, 0, 0, 0}));
}

TEST_F(NatPmpGatewayTest, GarbageAndRefusalsAreCleanErrors) {
    struct Case {
        const char* name;
        Script script;
        PortmapError expected;
    };
    // Bare lambdas already spoil the address step, while those wrapped in gateway() let it succeed
    // and spoil the mapping. "Out of resources" carries port 0 and lifetime 0 as well, yet must
    // give Refused, so the result code has to take precedence over the field checks.
    const std::vector<Case> cases{
        {"two-byte answers", [](const Bytes&) { return std::vector<Bytes>{{0, 128}, {0, 129}}; },
         PortmapError::BadAnswer},
        {"answers one byte short", [](const Bytes& r) {
             auto a = asks_address(r) ? address_answer() : mapping_answer(kLocalPort, 50000, 3600);
             a.pop_back();
             return std::vector<Bytes>{a};
         }, PortmapError::BadAnswer},
        {"version 1", [](const Bytes&) {
             auto a = address_answer();
             a[0] = 1;
             return std::vector<Bytes>{a};
         }, PortmapError::BadAnswer},
        {"an address answer to the mapping request",
         gateway([](const Bytes&) { return std::vector<Bytes>{address_answer()}; }), PortmapError::BadAnswer},
        {"a mapping of another internal port",
         gateway([](const Bytes&) { return std::vector<Bytes>{mapping_answer(kLocalPort + 1, 50000, 3600)}; }),
         PortmapError::BadAnswer},
        {"external port 0", gateway([](const Bytes&) { return std::vector<Bytes>{mapping_answer(kLocalPort, 0, 3600)}; }),
         PortmapError::BadAnswer},
        {"lifetime 0", gateway([](const Bytes&) { return std::vector<Bytes>{mapping_answer(kLocalPort, 50000, 0)}; }),
         PortmapError::BadAnswer},
        {"not authorized", [](const Bytes&) { return std::vector<Bytes>{address_answer(2)}; }, PortmapError::Refused},
        {"out of resources",
         gateway([](const Bytes&) { return std::vector<Bytes>{mapping_answer(kLocalPort, 0, 0, 4)}; }),
         PortmapError::Refused},
        {"silence", [](const Bytes&) { return std::vector<Bytes>{}; }, PortmapError::NoRouter},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own gateway, destroyed at the end of the iteration, which frees port
        // 5351 for the next one.
        ScriptedGateway gateway_(*lab_, c.script);
        ASSERT_TRUE(gateway_.listening());
        NatPmpRouter router({.answer_limit = 800ms});
        EXPECT_THAT(router.map(kLocalPort, 3600s), HoldsError(c.expected));
        // Nothing was mapped, so there is nothing to remove.
        const auto asked = gateway_.requests().size();
        EXPECT_THAT(router.unmap(), HoldsValue());
        // Compared with the earlier count, not with zero, because the failed map() had already
        // sent requests.
        EXPECT_EQ(gateway_.requests().size(), asked);
    }
}

TEST_F(NatPmpGatewayTest, GarbageBeforeTheAnswerIsDroppedAndTheAnswerUsed) {
    ScriptedGateway gateway_(*lab_, [](const Bytes& request) {
        auto answers = gateway()(request);
        // The strays go out ahead of the real answer: one too short, one with an unknown opcode,
        // and a mapping for internal port 1. The last has the wrong opcode for the address step
        // and the wrong port for the mapping step. Alone, such an answer ends in BadAnswer;
        // followed by a fitting one, it must be skipped.
        answers.insert(answers.begin(), {Bytes{0xff}, Bytes{0, 130, 0, 0}, mapping_answer(1, 2, 3)});
        return answers;
    });
    ASSERT_TRUE(gateway_.listening());
    NatPmpRouter router({.answer_limit = 1000ms});
    EXPECT_THAT(router.map(kLocalPort, 3600s), HoldsValue());
}

}  // namespace
}  // namespace qm::p2p::portmap
