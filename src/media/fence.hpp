#pragma once
// Frames kept alive until the device has finished the work that reads them.
//
// A frame from the capture's pool may be closed (its buffer returned to the pool) only once the device has
// finished every command that reads its picture: the copy into an image of the capture's own, or the NV12
// conversion. Instead of waiting after each frame, GpuFence ends an event query after the last such command
// and keeps the frame until the query has signalled, checking without blocking. Only when both of its two
// entries are busy does it wait, and then for at most 4 ms.
//
// Use: for each frame the device reads, `end_current()` right after the last command that uses it, then
// `track(frame, now)`. Without a query pair to end, `track` releases the frame at once.
//
// Guarantees:
// - A query whose read fails counts as signalled: the frame is released and the error dropped.
// - An entry whose query has not signalled 250 ms after it was filled is released anyway (`abandoned`).
// - No allocation after `create`; a fence is used by one thread at a time.
// Times (`now_us`) are microseconds on the pipeline clock; `fence_wait` reads the given monotonic clock.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "media/capture_frame.hpp"
#include "media/device.hpp"
#include "media/error.hpp"
#include "rt/clock.hpp"

namespace qm::media {

struct QueryPair {
    std::shared_ptr<ImageDevice> device;
    QueryRef query;
};

struct FenceCounters {
    std::uint64_t tracked{0};       // frames that had to wait for their query
    std::uint64_t forced_waits{0};  // times both entries were busy and the older one was waited for
    std::uint64_t abandoned{0};     // waits that timed out, and entries released unconfirmed after 250 ms
    friend bool operator==(const FenceCounters&, const FenceCounters&) = default;
};

inline constexpr std::uint64_t kFenceForcedWaitUs = 4000;
inline constexpr std::uint64_t kFenceFlushAgeUs = 2000;
inline constexpr std::uint64_t kFenceAbandonAgeUs = 250'000;

// Whether the query signals within `limit_us`: one flushing read, then non-flushing reads with the
// processor yielded between them until the limit passes on `clock`. A failed read counts as signalled.
bool fence_wait(ImageDevice& device, Query& query, std::uint64_t limit_us, const rt::Clock& clock);

class GpuFence {
  public:
    // Three query pairs on `device`. Errors: DeviceLost, or Hresult "CreateQuery".
    static std::expected<GpuFence, MediaError> create(std::shared_ptr<ImageDevice> device,
                                                      std::shared_ptr<rt::Clock> clock = rt::real_clock());
    GpuFence(GpuFence&&) noexcept = default;
    GpuFence& operator=(GpuFence&&) noexcept = default;
    ~GpuFence();

    // Makes the current pair available (a spare moves up when there is none) and ends its query; false
    // when no pair is left (the next `track` then releases its frame at once).
    bool end_current() noexcept;
    // Takes the frame over (nothing: only returns the current pair to the spares).
    void track(FramePtr frame, std::uint64_t now_us) noexcept;
    // Retires the entries whose query has signalled (or that are too old); true while one is occupied.
    bool poll(std::uint64_t now_us) noexcept;
    // Closes and releases the entry's frame and returns its pair to the spares.
    void retire(std::size_t entry) noexcept;
    // Teardown: waits up to `limit_us` on each occupied entry (a timeout counts in `abandoned`) and retires it.
    void drain(std::uint64_t limit_us) noexcept;

    bool occupied(std::size_t entry) const noexcept { return entries_[entry].frame != nullptr; }
    bool busy() const noexcept { return occupied(0) || occupied(1); }
    const FenceCounters& counters() const noexcept { return counters_; }
    std::size_t spare_pairs() const noexcept;
    bool has_current() const noexcept { return current_.has_value(); }

  private:
    struct Entry {
        FramePtr frame;
        QueryPair pair;
        std::uint64_t submitted_us{0};
    };
    GpuFence(std::shared_ptr<ImageDevice> device, std::shared_ptr<rt::Clock> clock)
        : device_(std::move(device)), clock_(std::move(clock)) {}
    void return_pair(QueryPair pair) noexcept;
    QueryState read(Query& query, bool flush) noexcept { return device_->read(query, flush); }

    std::shared_ptr<ImageDevice> device_;
    std::shared_ptr<rt::Clock> clock_;
    std::array<Entry, 2> entries_;
    std::array<std::optional<QueryPair>, 3> spares_;
    std::optional<QueryPair> current_;
    FenceCounters counters_;
};

}  // namespace qm::media
