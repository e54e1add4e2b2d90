/*
 * Turns the pin table's verdict on a host into an answer for the p2p layer. resolve picks one of
 * two small coroutines: one yields a list that is already known, the other waits for the system
 * lookup and maps its error.
 */
#include "transport/endpoint/relay/pinning_resolver.hpp"

#include <fmt/format.h>

namespace qm::transport {
namespace {

using Answer = p2p::P2pResult<std::vector<asio::ip::address>>;

p2p::Task<Answer> answer_now(std::vector<asio::ip::address> addresses) { co_return addresses; }

p2p::Task<Answer> ask_system(std::shared_ptr<RelayHostResolver> system, std::string host) {
    auto resolved = co_await system->resolve_relay_host(std::move(host));
    if (!resolved) co_return std::unexpected(p2p::P2pError::NoAddress);
    co_return std::move(*resolved);
}

}  // namespace

// Not a coroutine itself, so that the table is read when the lookup is requested.
p2p::Task<Answer> PinningResolver::resolve(std::string host) {
    auto found = lookup_pinned_host(*table_, host);
    // The addresses are copied into the task, so a later eviction of the pin does not affect this
    // answer.
    if (auto* pinned = std::get_if<Pinned>(&found)) return answer_now(*pinned->addresses);
    // This is a successful answer with an empty list, not an error.
    if (std::holds_alternative<NotConfigured>(found)) return answer_now({});
    return ask_system(system_, std::move(host));
}

std::string describe(const PinningResolver& resolver) {
    return fmt::format("PinningResolver {{ system: {}, table: {} }}",
                       resolver.system_ ? "system resolver" : "none", describe(*resolver.table_));
}

}  // namespace qm::transport
