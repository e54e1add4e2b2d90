#pragma once
// The end of a connection, kept apart from it: set once when the connection closes, awaitable by anyone who
// holds the watch, also after the connection itself is gone. Both implementations use it.

#include <memory>
#include <optional>

#include "p2p/wait_point.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p::detail {

class SharedCloseWatch final : public CloseWatch, public std::enable_shared_from_this<SharedCloseWatch> {
  public:
    explicit SharedCloseWatch(const asio::any_io_executor&) {}
    std::optional<ConnectionError> error() const override { return error_; }
    Task<ConnectionError> wait() override {
        auto keep = shared_from_this();  // a watcher may be the last holder
        auto ready = [this] { return error_; };
        co_return co_await wait_on(ended_, ready);
    }
    // The first error counts; later ones change nothing.
    void set(ConnectionError error) {
        if (!error_) error_ = error;
        ended_.wake();
    }

  private:
    std::optional<ConnectionError> error_;
    WaitPoint ended_;
};

}  // namespace qm::p2p::detail
