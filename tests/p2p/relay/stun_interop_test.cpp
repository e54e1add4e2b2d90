// Our STUN messages against an independent implementation: coturn's server answers our binding request
// with the address we sent from, and coturn's client reads the address our responder tells it.
#include <gtest/gtest.h>

#include <thread>

#include <asio/ip/udp.hpp>

#include "p2p/relay/stun.hpp"
#include "p2p/wire_capture.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"

namespace qm::p2p::stun {
namespace {

using qm::p2p::testing::wire::Child;
using qm::p2p::testing::wire::TempDir;
using qm::testing::HoldsValue;
using udp = asio::ip::udp;

// The shell's command -v exits with 0 when it finds the program. The name goes into the command
// line unquoted, so pass a plain program name without spaces or shell characters.
bool installed(const char* program) {
    return qm::testing::debian_system(std::string("command -v ") + program + " >/dev/null 2>&1") == 0;
}

// Binding to port 0 lets the kernel choose a free port. The probe closes when the function
// returns, which leaves the number for turnserver to bind.
unsigned short free_udp_port(asio::io_context& io) {
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// Receives with a deadline; nullopt when nothing came.
std::optional<std::vector<std::uint8_t>> receive(udp::socket& socket, std::chrono::milliseconds wait,
                                                 udp::endpoint* from = nullptr) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    std::vector<std::uint8_t> buffer(2048);
    while (std::chrono::steady_clock::now() < deadline) {
        asio::error_code ec;
        udp::endpoint sender;
        // Callers must have set the socket non-blocking: with nothing queued this then returns at
        // once with an error, whereas a blocking socket would wait here past the deadline. Any
        // error counts as nothing received yet and is tried again.
        std::size_t n = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
        if (!ec) {
            // The decoders take the whole vector as the message, so the unused rest of the 2048
            // bytes has to go.
            buffer.resize(n);
            if (from) *from = sender;
            return buffer;
        }
        // Pausing keeps the loop from spinning; the wait can overrun its deadline by about this
        // much.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::nullopt;
}

TEST(StunInterop, CoturnAnswersOurRequest) {
    QM_REQUIRE_FACILITY("coturn's turnserver", installed("turnserver"), qm::testing::package("coturn"));
    // Declared before the server, the folder object is destroyed after it, so the database and pid
    // file paths handed to turnserver belong to a folder that outlives the Child.
    auto dir = TempDir::create();
    ASSERT_TRUE(dir) << dir.error();
    asio::io_context io;
    auto port = free_udp_port(io);
    auto server = Child::spawn({"turnserver", "-n", "--listening-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(port), "--stun-only", "--no-cli", "--no-tls",
                                "--no-dtls", "--log-file=stdout", "--simple-log",
                                "--db=" + (dir->path() / "turndb").string(),
                                "--pidfile=" + (dir->path() / "turn.pid").string()});
    ASSERT_TRUE(server) << server.error();

    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socket.non_blocking(true);
    TransactionId id{};
    // Bytes 0xA0, 0xA1 and so on all differ, so an id that came back shifted or reordered would
    // not compare equal.
    for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
    auto request = encode_binding_request(id);
    // The server needs a moment to bind: ask again until it answers, for at most 10 s.
    std::optional<std::vector<std::uint8_t>> answer;
    for (int attempt = 0; attempt < 100 && !answer; ++attempt) {
        // Each attempt sends the same request with the same id, so a late answer to an earlier
        // attempt is as good as one to the latest.
        socket.send_to(asio::buffer(request), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        answer = receive(socket, std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(answer) << "turnserver did not answer; its output:\n" << server->out() << server->err();
    auto response = decode_binding_response(*answer);
    ASSERT_THAT(response, HoldsValue());
    EXPECT_EQ(response->id, id);
    // Over loopback no address translation lies between the two, so the server must have seen
    // exactly the socket's own address and port.
    EXPECT_EQ(response->mapped, socket.local_endpoint());
}

TEST(StunInterop, CoturnsClientReadsOurAnswer) {
    QM_REQUIRE_FACILITY("coturn's turnutils_stunclient", installed("turnutils_stunclient"),
                        qm::testing::package("coturn"));
    asio::io_context io;
    udp::socket socket(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    socket.non_blocking(true);
    auto port = socket.local_endpoint().port();
    // Our responder tells a made-up address, so that the client can only have read it from our answer.
    const udp::endpoint told(asio::ip::make_address("203.0.113.7"), 4242);
    // These two are shared between the test's thread and the responder, hence atomic.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread responder([&] {
        while (!stop) {
            udp::endpoint from;
            // The 50 ms wait bounds how long the responder can miss stop, and with it how long the
            // join below takes.
            auto request = receive(socket, std::chrono::milliseconds(50), &from);
            if (!request) continue;
            // Whatever does not decode as a binding request gets no answer and is not counted.
            auto id = decode_binding_request(*request);
            if (!id) continue;
            socket.send_to(asio::buffer(encode_binding_response(*id, told)), from);
            ++answered;
        }
    });
    auto client = Child::spawn({"turnutils_stunclient", "-p", std::to_string(port), "127.0.0.1"});
    ASSERT_TRUE(client) << client.error();
    auto status = client->wait_exit(std::chrono::seconds(20));
    // The flag must be set before the join, since the responder's loop has no other way out. Once
    // joined, nothing uses the socket and the other locals it captured by reference.
    stop = true;
    responder.join();
    ASSERT_TRUE(status) << "turnutils_stunclient did not finish";
    EXPECT_GT(answered.load(), 0);
    // The client's exit code is not compared; the address it prints is the proof that it
    // understood our answer.
    EXPECT_NE(client->out().find("UDP reflexive addr: 203.0.113.7:4242"), std::string::npos)
        << client->out() << client->err();
}

}  // namespace
}  // namespace qm::p2p::stun
