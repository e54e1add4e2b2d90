/*
 * Gives address-watching code an endpoint that a test drives by hand. Each change is stored first
 * and then announced by a higher version number on a watch channel, so a waiter that wakes finds
 * the new state in place. The waiter learns from the result whether to go on, then fetches the
 * addresses itself, and that fetch is counted so a test can prove that none happened.
 */
#pragma once
// An endpoint whose address set the test sets; only the address watcher and the close are served (dials
// fail, nothing is ever accepted).

#include <memory>

#include "p2p/quic.hpp"
#include "rt/watch.hpp"

namespace qm::transport::testing {

class AddressStub final : public p2p::Endpoint {
  public:
    explicit AddressStub(p2p::PeerId id = {}) : id_(id) {}

    void set(p2p::EndpointAddresses addresses) {
        current_ = std::move(addresses);
        changes_.send(++version_);
    }
    void close_now() {
        closed_ = true;
        changes_.send(++version_);
    }
    int reads() const { return reads_; }

    p2p::PeerId id() const override { return id_; }
    std::vector<p2p::SocketAddr> local_addresses() const override { return {}; }
    p2p::EndpointAddresses current_addresses() const override {
        ++reads_;
        return current_;
    }
    // The waking itself says nothing about the cause: closed_ decides, so false tells a watching
    // loop to end.
    p2p::Task<bool> addresses_changed() override {
        (void)co_await watcher_.changed();
        co_return !closed_;
    }
    p2p::P2pResult<std::unique_ptr<p2p::Connecting>> connect(const p2p::PeerAddr&, std::span<const std::uint8_t>,
                                                             const p2p::TransportConfig&) override {
        return std::unexpected(p2p::P2pError::EndpointClosed);
    }
    p2p::Task<std::unique_ptr<p2p::Incoming>> accept_next() override { co_return nullptr; }
    p2p::Task<void> close() override {
        close_now();
        co_return;
    }
    bool is_closed() const override { return closed_; }
    p2p::Task<void> closed_signal() override { co_return; }

  private:
    p2p::PeerId id_;
    p2p::EndpointAddresses current_;
    bool closed_{false};
    int version_{0};
    mutable int reads_{0};
    rt::WatchSender<int> changes_ = rt::watch<int>(0).sender;
    // Must stay below changes_, because members are initialised in declaration order.
    rt::WatchReceiver<int> watcher_ = changes_.subscribe();
};

}  // namespace qm::transport::testing
