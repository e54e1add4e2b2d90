/*
 * Looks up a host's IPv4 and IPv6 addresses by letting an asio executor drive a c-ares channel.
 * c-ares reports the sockets it opens through a callback, the Core waits on them with asio, and
 * readiness or an expired timer is handed back through process, which may end a lookup. An ended
 * lookup lands in on_answer, which sends the family's result over a oneshot to the coroutine
 * waiting in resolve_relay_host. The channel holds a raw pointer to its Core, so the Core owns the
 * channel and destroys it in its own destructor.
 */
#include "transport/endpoint/relay/system_resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/timer.hpp"

namespace qm::transport {

namespace {

// What one family's lookup gave: its addresses, or the failure's text.
using FamilyAnswer = std::expected<AddressList, std::string>;

// ares_library_init is not thread-safe; call_once keeps concurrent first creations from racing in
// it, and later ones skip it.
void init_library_once() {
    static std::once_flag once;
    std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

}  // namespace

// The channel and the sockets c-ares asks us to watch. c-ares's own retransmission timer runs on real time:
// it is the library's business; the 3 s limit of a lookup is ours and runs on the runtime's clock.
struct SystemResolver::Core : std::enable_shared_from_this<SystemResolver::Core> {
    // One c-ares socket under watch. The want flags hold what c-ares last asked for; reading and
    // writing say whether a wait is outstanding, so that each direction has one at most. Handlers
    // keep the Socket alive, and active tells a late one that the descriptor has been given back.
    struct Socket {
        asio::posix::stream_descriptor descriptor;
        bool want_read{false}, want_write{false};
        bool reading{false}, writing{false};
        bool active{true};
        explicit Socket(const asio::any_io_executor& ex, int fd) : descriptor(ex, fd) {}
    };

    explicit Core(asio::any_io_executor ex) : executor(ex), retry_timer(ex) {}

    asio::any_io_executor executor;
    ares_channel channel{};
    // True from a successful channel init until the destructor; it guards against calls on a
    // channel that does not exist or is being destroyed.
    bool live{false};
    // Keyed by descriptor number, which the system may reuse after a close, so an entry goes as
    // soon as c-ares drops the socket.
    std::unordered_map<int, std::shared_ptr<Socket>> sockets;
    asio::steady_timer retry_timer;

    static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
        static_cast<Core*>(data)->socket_state(fd, readable != 0, writable != 0);
    }

    // c-ares calls this when its interest in a socket changes; neither readable nor writable means
    // that it is done with the socket.
    void socket_state(int fd, bool readable, bool writable) {
        auto found = sockets.find(fd);
        if (!readable && !writable) {
            if (found == sockets.end()) return;
            // c-ares closes the descriptor itself once this returns: give it back unclosed.
            found->second->active = false;
            // release also ends the pending waits with an abort error; their handlers then find
            // active false and stop.
            found->second->descriptor.release();
            sockets.erase(found);
            return;
        }
        if (found == sockets.end()) found = sockets.emplace(fd, std::make_shared<Socket>(executor, fd)).first;
        auto& socket = found->second;
        socket->want_read = readable;
        socket->want_write = writable;
        arm(socket);
    }

    // Starts the waits that are wanted and not yet outstanding. An asio wait fires once, so each
    // handler arms again after processing. The Core is captured weakly: a strong reference would
    // keep it alive for as long as a socket stays open.
    void arm(const std::shared_ptr<Socket>& socket) {
        std::weak_ptr<Core> weak = weak_from_this();
        const int fd = socket->descriptor.native_handle();
        if (socket->want_read && !socket->reading) {
            socket->reading = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                          [weak, socket, fd](const asio::error_code& ec) {
                                              // Cleared first, because process can reenter
                                              // socket_state, which arms this socket again.
                                              socket->reading = false;
                                              auto core = weak.lock();
                                              if (!core || !socket->active) return;
                                              if (!ec) core->process(fd, ARES_SOCKET_BAD);
                                              // process may have made c-ares close this very
                                              // socket, so active is read again before a new wait.
                                              if (socket->active) core->arm(socket);
                                          });
        }
        if (socket->want_write && !socket->writing) {
            socket->writing = true;
            socket->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                          [weak, socket, fd](const asio::error_code& ec) {
                                              socket->writing = false;
                                              auto core = weak.lock();
                                              if (!core || !socket->active) return;
                                              if (!ec) core->process(ARES_SOCKET_BAD, fd);
                                              if (socket->active) core->arm(socket);
                                          });
        }
    }

    // ARES_SOCKET_BAD stands for no socket in that direction; with both, c-ares only handles
    // queries whose time has run out. A call can change the next deadline, so the timer is set
    // anew.
    void process(int read_fd, int write_fd) {
        if (!live) return;
        ares_process_fd(channel, read_fd, write_fd);
        schedule_retries();
    }

    void schedule_retries() {
        if (!live) return;
        timeval wait{};
        // A null result means that no query is pending, so there is no deadline to wait for.
        if (!ares_timeout(channel, nullptr, &wait)) {
            retry_timer.cancel();
            return;
        }
        // Setting the expiry cancels the earlier wait, whose handler then returns on its error. A
        // wait of 2 s and 500000 µs becomes 2.5 s.
        retry_timer.expires_after(std::chrono::seconds(wait.tv_sec) + std::chrono::microseconds(wait.tv_usec));
        std::weak_ptr<Core> weak = weak_from_this();
        retry_timer.async_wait([weak](const asio::error_code& ec) {
            auto core = weak.lock();
            if (ec || !core) return;
            core->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        });
    }

    // Runs once per lookup, possibly inside ares_getaddrinfo or ares_destroy, and takes back the
    // sender that start allocated, so it is freed on every path. A success without usable nodes
    // gives an empty list, not a failure.
    static void on_answer(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
        std::unique_ptr<rt::OneshotSender<FamilyAnswer>> reply(static_cast<rt::OneshotSender<FamilyAnswer>*>(arg));
        FamilyAnswer answer = std::unexpected(std::string(ares_strerror(status)));
        if (status == ARES_SUCCESS && result) {
            AddressList addresses;
            for (auto* node = result->nodes; node; node = node->ai_next) {
                if (!node->ai_addr) continue;
                if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
                    const auto* sin = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
                    asio::ip::address_v4::bytes_type bytes;
                    // Both sides hold the address in network byte order, so no swap is needed.
                    std::memcpy(bytes.data(), &sin->sin_addr, 4);
                    addresses.emplace_back(asio::ip::address_v4(bytes));
                } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
                    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
                    asio::ip::address_v6::bytes_type bytes;
                    std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
                    addresses.emplace_back(asio::ip::address_v6(bytes, sin6->sin6_scope_id));
                }
            }
            answer = std::move(addresses);
        }
        if (result) ares_freeaddrinfo(result);
        (void)reply->send(std::move(answer));
    }

    // Begins one family's lookup and returns the receiver of its answer. The sender moves to the
    // heap because c-ares carries only a void pointer; on_answer owns it from there.
    rt::OneshotReceiver<FamilyAnswer> start(const std::string& host, int family) {
        auto [tx, rx] = rt::oneshot<FamilyAnswer>();
        ares_addrinfo_hints hints{};
        hints.ai_family = family;
        // Keep the answer's order: no reordering by destination preference.
        hints.ai_flags = ARES_AI_NOSORT;
        ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &Core::on_answer,
                         new rt::OneshotSender<FamilyAnswer>(std::move(tx)));
        // The new query brings its own deadline, which may be sooner than the one the timer holds.
        schedule_retries();
        return std::move(rx);
    }

    ~Core() {
        if (live) {
            // Cleared first, so that nothing reached from ares_destroy processes the channel
            // again.
            live = false;
            ares_destroy(channel);  // pending lookups end with ARES_EDESTRUCTION; sockets are given back
        }
        // What is still listed is released, not closed: the descriptor's destructor would
        // otherwise close a number it does not own.
        for (auto& [fd, socket] : sockets) {
            socket->active = false;
            socket->descriptor.release();
        }
    }
};

TransportResult<std::shared_ptr<SystemResolver>> SystemResolver::create(asio::any_io_executor executor,
                                                                        SystemResolverOptions options) {
    init_library_once();
    auto core = std::make_shared<Core>(executor);
    ares_options settings{};
    settings.sock_state_cb = &Core::on_socket_state;
    settings.sock_state_cb_data = core.get();
    if (int status = ares_init_options(&core->channel, &settings, ARES_OPT_SOCK_STATE_CB); status != ARES_SUCCESS) {
        return std::unexpected(TransportError::context(kBuildingResolver, ares_strerror(status)));
    }
    // Set before the servers are applied: if that step fails, the Core's destructor still destroys
    // the channel.
    core->live = true;
    if (!options.servers.empty()) {
        if (int status = ares_set_servers_ports_csv(core->channel, options.servers.c_str()); status != ARES_SUCCESS) {
            return std::unexpected(TransportError::context(kBuildingResolver, ares_strerror(status)));
        }
    }
    return std::make_shared<SystemResolver>(std::move(core));
}

SystemResolver::~SystemResolver() = default;

p2p::Task<TransportResult<AddressList>> SystemResolver::resolve_relay_host(std::string host) {
    auto executor = co_await asio::this_coro::executor;
    auto core = core_;  // held across the waits
    rt::Timer limit(executor);
    limit.arm_after(kRelayLookupLimit);
    auto v4 = core->start(host, AF_INET);
    auto v6 = core->start(host, AF_INET6);
    std::optional<FamilyAnswer> a, aaaa;
    // A receiver that ends without a value becomes an ordinary failure of its family, so the other
    // family can still succeed.
    auto settle = [](std::expected<FamilyAnswer, rt::RtError> got) -> FamilyAnswer {
        if (!got) return std::unexpected(std::string("the lookup ended without an answer"));
        return std::move(*got);
    };
    // Each round settles at least one family, so the loop runs at most twice. A settled family's
    // branch is switched off, which keeps its spent receiver from being awaited again.
    while (!a || !aaaa) {
        // Answers are looked at before the limit: one that is in wins over a limit that passed meanwhile.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(v4, !a), rt::branch(v6, !aaaa),
                                          rt::branch(limit));
        switch (picked.index()) {
            case 0: a = settle(std::move(std::get<0>(picked))); break;
            case 1: aaaa = settle(std::move(std::get<1>(picked))); break;
            default: {
                const std::string late = fmt::format("no answer within {} s", kRelayLookupLimit.count());
                if (!a) a = std::unexpected(late);
                if (!aaaa) aaaa = std::unexpected(late);
            }
        }
    }
    // The outer optional is set for both by now; the inner expected tells success. One family's
    // failure is dropped when the other answered, even with an empty list.
    if (!*a && !*aaaa) {
        co_return std::unexpected(TransportError::context(
            kResolvingRelayHost, fmt::format("IPv4: {}; IPv6: {}", a->error(), aaaa->error())));
    }
    AddressList addresses;
    if (*a) addresses = std::move(**a);
    if (*aaaa) addresses.insert(addresses.end(), (*aaaa)->begin(), (*aaaa)->end());
    co_return addresses;
}

}  // namespace qm::transport
