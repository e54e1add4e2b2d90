// Two endpoints in two processes on loopback: the child listens, echoes a stream and a datagram, then closes
// with code 7; the parent dials it by key.

#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <cstdlib>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "support/debian_tools.hpp"
#include "support/facility.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;

// The child's whole life; its exit status tells the parent what went wrong (0: nothing).
int serve_once(int port_pipe) {
    // The io_context is made after the fork, in the child itself, so parent and child share no
    // event loop.
    asio::io_context io;
    EndpointBuilder builder;
    builder.secret_key(key_from(1)).protocols({kAlpn});
    // Port 0 lets the kernel pick a free port; the number it chose is read back after the bind and
    // sent to the parent.
    if (!builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0))) return 10;
    auto bound = builder.bind(io.get_executor());
    if (!bound) return 11;
    auto endpoint = *bound;
    std::uint16_t port = endpoint->local_addresses().front().port();
    // The two raw bytes go in host order, which fits because both ends are the same program on one
    // machine. A pipe takes so small a write whole, so another count means failure.
    if (::write(port_pipe, &port, sizeof port) != sizeof port) return 12;
    ::close(port_pipe);
    // Marks how far the exchange came: 20 until the client is connected, 21 until its stream has
    // been read to the end, 22 until both echoes are sent, 23 until the close is done, then 0. An
    // early co_return leaves the mark of the stage that failed, and it becomes the exit status.
    int status = 20;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto incoming = co_await endpoint->accept_next();
            if (!incoming) co_return;
            auto connecting = incoming->accept({});
            if (!connecting) co_return;
            auto conn = co_await (*connecting)->established();
            if (!conn) co_return;
            status = 21;
            if ((*conn)->remote_identity() != key_from(2).public_key()) co_return;
            auto bi = co_await (*conn)->accept_bi();
            if (!bi) co_return;
            Bytes all;
            for (;;) {
                auto chunk = co_await bi->recv->read(65536);
                if (!chunk) co_return;
                // An empty chunk is the end of the stream, while a failed read returned above and
                // leaves the status at 21.
                if (chunk->empty()) break;
                all.insert(all.end(), chunk->begin(), chunk->end());
            }
            status = 22;
            auto written = co_await bi->send->write_all(all);  // an await of its own: gcc 12
            if (!written || !bi->send->finish()) co_return;
            auto datagram = co_await (*conn)->recv_datagram();
            if (!datagram) co_return;
            if (!(*conn)->send_datagram(std::make_shared<const Bytes>(std::move(*datagram)))) co_return;
            status = 23;
            // The parent opens a stream once it has both echoes; then we close.
            auto done = co_await (*conn)->accept_uni();
            if (!done) co_return;
            (*conn)->close(7);
            // The status turns 0 only after this wait, since the loop below stops driving io as
            // soon as it sees 0 and the process then exits.
            co_await endpoint->close();
            status = 0;
        },
        asio::detached);
    auto start = std::chrono::steady_clock::now();
    // A coroutine that gave up leaves the status nonzero, so the child reports it only when the 20
    // seconds are over.
    while (status != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        // An io_context that ran out of work stays stopped, and without the restart the next run
        // would return at once. The 50 ms slices bound the time between two looks at the status
        // and the clock.
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return status;
}

TEST(TwoProcesses, ConnectExchangeAndCloseWithCode) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // The pipe exists before the fork so that both processes hold it; the harness is made after
    // it, so the child inherits no endpoint.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, so it neither goes on with the suite nor runs the exit
    // handlers it inherited from the parent.
    if (child == 0) {
        ::close(fds[0]);
        ::_exit(serve_once(fds[1]));
    }
    ::close(fds[1]);
    std::uint16_t port = 0;
    // Blocks until the child has bound its socket, so the port is also the ready signal. Because
    // the parent has closed its own write end, a child that dies early makes this read return 0
    // rather than hang.
    ASSERT_EQ(::read(fds[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    ::close(fds[0]);

    auto harness = make_real_harness();
    auto client = harness->endpoint(2);
    PeerAddr server{
        key_from(1).public_key(), std::nullopt, {SocketAddr(asio::ip::address_v4::loopback(), port)}};
    auto connecting = client->connect(server, kAlpn, {});
    ASSERT_TRUE(connecting);
    Bytes message(300'000);
    // The pattern repeats every 256 bytes, for example i = 20 gives 260, stored as 4. The message
    // is longer than one 65536-byte read, so the echo has to be joined from several chunks.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 13);
    auto outcome = run(harness->io(), [&]() -> Task<ConnectionError> {
        auto conn = co_await (*connecting)->established();
        require_value(conn);
        if (!conn) co_return ConnectionError{};
        EXPECT_EQ((*conn)->remote_identity(), key_from(1).public_key());
        auto bi = co_await (*conn)->open_bi();
        // Checks in a coroutine are EXPECT, not ASSERT: a failed ASSERT does a plain return, which
        // a coroutine cannot contain.
        EXPECT_TRUE(co_await bi->send->write_all(message));
        EXPECT_TRUE(bi->send->finish());
        Bytes echoed;
        for (;;) {
            auto chunk = co_await bi->recv->read(65536);
            // An error ends the loop like the end of the stream does; the comparison below then
            // shows an echo that was cut short.
            if (!chunk || chunk->empty()) break;
            echoed.insert(echoed.end(), chunk->begin(), chunk->end());
        }
        EXPECT_EQ(echoed, message);
        auto payload = std::make_shared<const Bytes>(1100, 0x5a);
        EXPECT_TRUE((*conn)->send_datagram(payload));
        auto back = co_await (*conn)->recv_datagram();
        EXPECT_EQ(back.value_or(Bytes{}), *payload);
        // This must follow both echo checks, because the child closes the connection once it has
        // accepted the stream. Opening a QUIC stream tells the peer nothing by itself; the write
        // below makes it visible.
        auto done = co_await (*conn)->open_uni();
        EXPECT_THAT(done, HoldsValue());
        // Never co_await inside && : gcc 12 evaluates such an await even when the left side is false.
        if (done) {
            auto wrote = co_await (*done)->write_all(message);
            EXPECT_THAT(wrote, HoldsValue());
        }
        co_return co_await (*conn)->closed();
    }());
    EXPECT_EQ(outcome, (ConnectionError{CloseKind::ApplicationClosed, 7}));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 10 to 12 mean the child failed in its setup, 20 to 23 name the stage of the exchange that it
    // did not get past.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::p2p::testing

namespace qm::p2p::testing {
namespace {

// In a network namespace of its own (so the host's addresses stay untouched), a new interface address
// wakes the endpoint's address watcher and shows in its address set.
int watch_addresses_in_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return 77;  // no permission: reported as a skip
    // A new network namespace starts with its loopback interface down.
    if (qm::testing::debian_system("ip link set lo up") != 0) return 10;
    asio::io_context io;
    EndpointBuilder builder;
    builder.secret_key(key_from(1)).protocols({kAlpn});
    auto bound = builder.bind(io.get_executor());
    if (!bound) return 11;
    auto endpoint = *bound;
    auto port = endpoint->local_addresses().front().port();
    SocketAddr added(asio::ip::make_address_v4("11.0.0.7"), port);
    auto before = endpoint->current_addresses();
    // If the address were there already, finding it later would prove nothing.
    if (std::find(before.direct.begin(), before.direct.end(), added) != before.direct.end()) return 12;
    int status = 20;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto changed = endpoint->addresses_changed();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            if (!co_await std::move(changed)) co_return;
            auto after = endpoint->current_addresses();
            // 20 left in place means that the watcher gave no change, 21 that it woke but the new
            // address was not in the set.
            status =
                std::find(after.direct.begin(), after.direct.end(), added) != after.direct.end() ? 0 : 21;
        },
        asio::detached);
    // Runs the coroutine through its post and up to the wait for the change, so that the waiter is
    // in place before the address is added.
    io.poll();
    if (qm::testing::debian_system("ip addr add 11.0.0.7/32 dev lo") != 0) return 13;
    auto start = std::chrono::steady_clock::now();
    while (status == 20 && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
        io.restart();
        io.run_one_for(std::chrono::milliseconds(50));
    }
    return status;
}

TEST(AddressWatcher, SeesANewInterfaceAddress) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The namespace is entered in a forked child, so the suite's own process keeps the host's
    // network.
    if (child == 0) ::_exit(watch_addresses_in_namespace());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    QM_REQUIRE_FACILITY("a network namespace of its own", WEXITSTATUS(status) != 77,
                        "run the suite as root (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::p2p::testing
