// Feeds one UDP payload to a freshly bound endpoint on 127.0.0.1, as if it came from the loopback discard
// port, and answers any attempt it makes: the first byte picks accept, refuse, retry or ignore. Nothing
// survives between runs; replies only ever go to loopback.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>

#include "p2p/endpoint_builder.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qm::p2p;
    if (size == 0 || size > 4096) return 0;
    const std::uint8_t mode = data[0] & 0x3;
    std::span<const std::uint8_t> payload(data + 1, size - 1);

    asio::io_context io;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(1);
    EndpointBuilder builder;
    builder.secret_key(SecretKey::from_seed(seed)).protocols({Bytes{'f', 'u', 'z', 'z'}});
    if (!builder.add_bind_address(SocketAddr(asio::ip::address_v4::loopback(), 0))) return 0;
    auto bound = builder.bind(io.get_executor());
    if (!bound) return 0;
    auto endpoint = *bound;

    std::unique_ptr<Connecting> accepted;
    asio::co_spawn(
        io,
        [&]() -> Task<void> {
            auto incoming = co_await endpoint->accept_next();
            if (!incoming) co_return;
            switch (mode) {
                case 0: {
                    auto connecting = incoming->accept({});
                    if (connecting) accepted = std::move(*connecting);
                    break;
                }
                case 1:
                    incoming->refuse();
                    break;
                case 2:
                    (void)incoming->retry();
                    break;
                default:
                    incoming->ignore();
                    break;
            }
        },
        asio::detached);
    inject_datagram(*endpoint, payload, SocketAddr(asio::ip::address_v4::loopback(), 9));
    io.poll();
    // The same payload again, now meeting whatever the first one created.
    inject_datagram(*endpoint, payload, SocketAddr(asio::ip::address_v4::loopback(), 9));
    io.poll();
    accepted.reset();
    asio::co_spawn(io, endpoint->close(), asio::detached);
    io.poll();
    endpoint.reset();
    io.poll();
    return 0;
}
