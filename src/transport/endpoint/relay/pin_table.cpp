/*
 * Decides how a relay host name may be resolved, and adds pins for hosts that a dial has checked.
 * pin_relay_host looks the host up, asks the system resolver on a miss, checks the whole answer
 * and only then inserts it, so a later lookup of that name finds the checked addresses. Names are
 * compared as plain strings, so both lists must hold them in normal form.
 */
#include "transport/endpoint/relay/pin_table.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "transport/endpoint/relay/relay_url.hpp"

namespace qm::transport {

PinTable::PinTable(const std::vector<std::string>& relay_list) {
    configured_.reserve(relay_list.size());
    for (const auto& url : relay_list) configured_.push_back(relay_host_name(url));
}

PinLookup PinTable::lookup(std::string_view host) const {
    const std::string name = normalize_host_name(host);
    std::lock_guard lock(mutex_);
    for (const auto& entry : pins_) {
        // The result shares ownership of the list, so it stays usable after its pin has been
        // evicted.
        if (entry.host == name) return Pinned{entry.addresses};
    }
    if (std::ranges::find(configured_, name) != configured_.end()) return Configured{};
    return NotConfigured{};
}

// The host must already be in normal form: it is stored as given while lookup normalizes its
// argument, so an entry "Relay.Example." would never be found.
void PinTable::insert(std::string host, std::shared_ptr<const AddressList> addresses) {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(pins_, host, &PinEntry::host) != pins_.end()) return;
    // A ninth host pushes out the longest-held pin; lookups do not renew an entry's place.
    if (pins_.size() >= kMaxPins) pins_.pop_front();
    pins_.push_back(PinEntry{std::move(host), std::move(addresses)});
}

std::vector<PinEntry> PinTable::pins() const {
    std::lock_guard lock(mutex_);
    return {pins_.begin(), pins_.end()};
}

std::shared_ptr<PinTable> build_pin_table(const std::vector<std::string>& relay_list) {
    return std::make_shared<PinTable>(relay_list);
}

PinLookup lookup_pinned_host(const PinTable& table, std::string_view host) {
    return table.lookup(host);
}

p2p::Task<TransportResult<void>> pin_relay_host(std::shared_ptr<PinTable> table,
                                                std::shared_ptr<RelayHostResolver> system,
                                                std::string relay_url) {
    std::string host = relay_host_name(relay_url);
    if (std::holds_alternative<Pinned>(table->lookup(host))) co_return TransportResult<void>{};
    auto resolved = co_await system->resolve_relay_host(host);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    // This must come before the check below, because all_of is true for an empty list and would
    // let a pin without addresses in.
    if (resolved->empty()) co_return std::unexpected(TransportError::simple(TransportErrorKind::NoAddress));
    if (!std::ranges::all_of(*resolved, [](const asio::ip::address& a) { return is_global_ip(a); })) {
        co_return std::unexpected(TransportError::simple(TransportErrorKind::RelayNotGlobal));
    }
    table->insert(std::move(host), std::make_shared<const AddressList>(std::move(*resolved)));
    co_return TransportResult<void>{};
}

std::string describe(const PinTable& table) {
    std::vector<std::string> pins;
    for (const auto& entry : table.pins()) {
        std::vector<std::string> addresses;
        for (const auto& a : *entry.addresses) addresses.push_back(a.to_string());
        pins.push_back(fmt::format("({}, [{}])", entry.host, fmt::join(addresses, ", ")));
    }
    return fmt::format("PinTable {{ configured: [{}], pins: [{}] }}", fmt::join(table.configured(), ", "),
                       fmt::join(pins, ", "));
}

}  // namespace qm::transport
