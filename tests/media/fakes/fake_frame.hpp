#pragma once
// Capture frames made by a test, with a shared ledger of which were closed and how often. Frames are made on
// one thread and closed on another (a source's worker and the pacer thread), so the ledger is written under
// its mutex; tests read it once those threads are quiet.

#include <memory>
#include <mutex>
#include <set>

#include "media/capture_frame.hpp"

namespace qm::media::testing {

struct FrameLedger {
    std::mutex mutex;
    std::set<int> open;
    int closes{0};
};

class FakeFrame final : public CaptureFrame {
  public:
    FakeFrame(std::shared_ptr<FrameLedger> ledger, int id, ImageRef surface = nullptr, SourceSize size = {},
              std::int64_t stamp = 0)
        : ledger_(std::move(ledger)), id_(id), surface_(std::move(surface)), size_(size), stamp_(stamp) {
        std::lock_guard lock(ledger_->mutex);
        ledger_->open.insert(id_);
    }
    ~FakeFrame() override { close(); }

    std::expected<SourceSize, MediaError> content_size() override { return size_; }
    std::expected<ImageRef, MediaError> surface() override { return surface_; }
    std::expected<std::int64_t, MediaError> system_relative_time() override { return stamp_; }
    void close() noexcept override {
        if (closed_) return;
        closed_ = true;
        std::lock_guard lock(ledger_->mutex);
        ledger_->open.erase(id_);
        ++ledger_->closes;
    }

  private:
    std::shared_ptr<FrameLedger> ledger_;
    int id_;
    ImageRef surface_;
    SourceSize size_;
    std::int64_t stamp_;
    bool closed_{false};
};

inline FramePtr fake_frame(const std::shared_ptr<FrameLedger>& ledger, int id) {
    return std::make_unique<FakeFrame>(ledger, id);
}

}  // namespace qm::media::testing
