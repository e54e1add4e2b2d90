#pragma once
// The end of a connection, kept apart from it: set once when the connection closes, awaitable by anyone who
// holds the watch, also after the connection itself is gone. Both implementations use it.

#include <memory>
#include <optional>

#include "p2p/event.hpp"
#include "p2p/quic.hpp"

namespace qm::p2p::detail {

class SharedCloseWatch final : public CloseWatch, public std::enable_shared_from_this<SharedCloseWatch> {
  public:
    explicit SharedCloseWatch(const asio::any_io_executor& executor) : event_(executor) {}
    std::optional<ConnectionError> error() const override { return error_; }
    Task<ConnectionError> wait() override {
        auto keep = shared_from_this();  // a watcher may be the last holder
        for (;;) {
            if (error_) co_return *error_;
            bool woken = co_await event_.wait();
            if (!woken) co_return ConnectionError{CloseKind::LocallyClosed, 0};
        }
    }
    // The first error counts; later ones change nothing.
    void set(ConnectionError error) {
        if (!error_) error_ = error;
        event_.notify();
    }

  private:
    std::optional<ConnectionError> error_;
    Event event_;
};

}  // namespace qm::p2p::detail
