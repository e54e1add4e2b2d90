#pragma once
// The holders of one connection and the accept path's message to the streamer.
//
// ConnHandle: the link and the close-reason cell; releasing it leaves the connection open.
// ConnGuard: the same two references; releasing it records code 0 unless a code is there, closes the
// connection with application code 0 and an empty reason (a closed connection stays closed), then lets go.
// So releasing the guard closes the connection even while a handle is still held.

#include <memory>

#include "rt/channel.hpp"
#include "rt/clock.hpp"
#include "transport/close_reason.hpp"
#include "transport/media_link.hpp"
#include "transport/source_key.hpp"

namespace qm::transport {

struct ConnHandle {
    std::shared_ptr<MediaLink> link;
    std::shared_ptr<CloseCodeCell> close_reason;
};

class ConnGuard {
  public:
    ConnGuard() = default;
    ConnGuard(std::shared_ptr<MediaLink> link, std::shared_ptr<CloseCodeCell> close_reason)
        : link_(std::move(link)), close_reason_(std::move(close_reason)) {}
    ConnGuard(ConnGuard&&) noexcept = default;
    ConnGuard& operator=(ConnGuard&& other) noexcept {
        if (this != &other) {
            release();
            link_ = std::move(other.link_);
            close_reason_ = std::move(other.close_reason_);
        }
        return *this;
    }
    ConnGuard(const ConnGuard&) = delete;
    ConnGuard& operator=(const ConnGuard&) = delete;
    ~ConnGuard() { release(); }

    void release() noexcept {
        if (!link_) return;
        if (close_reason_) close_reason_->record(kCloseReleased);
        if (const auto& connection = link_->connection()) connection->close(kCloseReleased);
        link_.reset();
        close_reason_.reset();
    }
    const std::shared_ptr<MediaLink>& link() const noexcept { return link_; }

  private:
    std::shared_ptr<MediaLink> link_;
    std::shared_ptr<CloseCodeCell> close_reason_;
};

// An admitted, pre-authenticated connection handed to the streamer task.
struct AcceptedPeer {
    rt::Instant accepted_at;
    std::shared_ptr<MediaLink> link;
    std::shared_ptr<CloseCodeCell> close_reason;
    ConnGuard guard;
    bool known{false};
    SourceKey source;
};

using AcceptSender = rt::Sender<AcceptedPeer>;
using AcceptReceiver = rt::Receiver<AcceptedPeer>;

}  // namespace qm::transport
