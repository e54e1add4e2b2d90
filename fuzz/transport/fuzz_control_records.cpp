// Random bytes, cut into random pieces, through the control record reader of a link that is authenticated
// from the start, never, or after its first record: every record handed out lies within the bounds of the
// link's state, a failed reader stays failed, and nothing crashes or reads past what arrived.
//
// Input: byte 0 bits 0-1 choose the link (0 dialled, 1 accepted, 2 accepted and authenticated after the
// first record), byte 1 seeds the piece sizes, the rest is what the peer sent before finishing its side.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "transport/admission/slot.hpp"
#include "transport/control/control_stream.hpp"

namespace {

using namespace qm;

// A receive stream whose bytes are all there: each read takes the next piece, then the end.
class ScriptedRecvStream final : public p2p::RecvStream {
  public:
    ScriptedRecvStream(std::span<const std::uint8_t> bytes, std::uint8_t seed) : bytes_(bytes), seed_(seed) {}
    std::int64_t id() const override { return 0; }
    std::optional<p2p::StreamResult<p2p::Bytes>> try_read(std::size_t max) override {
        seed_ = static_cast<std::uint8_t>(seed_ * 33 + 7);
        const std::size_t piece = std::min<std::size_t>({max, bytes_.size(), std::size_t{1} + seed_ % 64});
        auto taken = bytes_.first(piece);
        bytes_ = bytes_.subspan(piece);
        return p2p::StreamResult<p2p::Bytes>(p2p::Bytes(taken.begin(), taken.end()));
    }
    std::optional<p2p::StreamResult<std::vector<p2p::Bytes>>> try_read_chunks(std::size_t) override {
        return std::nullopt;
    }
    rt::WatchPoint read_watch() override { return {&mutex_, &waiters_}; }
    std::shared_ptr<void> waits_owner() override { return nullptr; }
    void stop(std::uint64_t) override {}

  private:
    std::span<const std::uint8_t> bytes_;
    std::uint8_t seed_;
    std::mutex mutex_;
    rt::WaitList waiters_;
};

p2p::Task<void> read_all(transport::ControlRecvHalf& half, transport::MediaLink& link, bool authenticate_later) {
    using transport::ControlErrorKind;
    for (int i = 0; i < 100'000; ++i) {
        const bool authenticated = link.authenticated();
        auto record = co_await transport::read_control_record(half);
        if (!record) {
            auto again = co_await transport::read_control_record(half);
            if (again || again.error().kind != ControlErrorKind::StreamClosed) __builtin_trap();
            co_return;
        }
        if (!*record) co_return;
        const std::size_t size = (*record)->size();
        // Authentication changes only between calls here, so one call applies one set of bounds.
        const std::size_t low = authenticated ? transport::kRecordMin : transport::kPreAuthRecordMin;
        const std::size_t high = authenticated ? transport::kRecordMax : transport::kPreAuthRecordMax;
        if (size < low || size > high) __builtin_trap();
        if (authenticate_later) link.mark_authenticated();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t mode = data[0] & 3;
    std::optional<transport::SlotGuard> slot;
    if (mode != 0) slot.emplace(std::weak_ptr<transport::Admission>{}, nullptr, 1);
    auto link = transport::new_media_link(nullptr, p2p::PeerId{}, true, std::move(slot), rt::Instant{});
    auto stream = std::make_unique<ScriptedRecvStream>(std::span(data + 2, size - 2), data[1]);
    transport::ControlRecvHalf half(std::move(stream), link, rt::Instant{});
    asio::io_context io;
    rt::install_clock(io, std::make_shared<rt::VirtualClock>());
    asio::co_spawn(io, read_all(half, *link, mode == 2), asio::detached);
    io.run();
    return 0;
}
