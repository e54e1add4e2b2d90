// Random datagrams through the receiving side of error-corrected frames, and random repair requests through
// the serving side. The input is a list of records: one byte of time step (milliseconds), two bytes of
// length, then the datagram. Shards are decoded as the datagram task does, filed, checked every step and
// every completed record is rebuilt; tag-6 datagrams go to the repair responder over a fixed history.
// Whatever arrives, the ledger's byte cap and slot counts hold, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "proto/video_shard.hpp"
#include "transport/fec/rebuild.hpp"
#include "transport/fec/receive.hpp"
#include "transport/fec/repair.hpp"
#include "transport/fec/send.hpp"

namespace {

using namespace qm::transport;
using namespace qm::transport::fec;

class Sink final : public FecEventSink {
  public:
    explicit Sink(ErasureCoder& coder) : coder_(coder) {}
    bool frame_complete(FrameRecord record) override {
        (void)rebuild_fec_frame(std::move(record), &coder_);
        return true;
    }
    void frame_lost(std::uint32_t, FrameLostReason) override {}
    void send_repair_request(const RepairRequest& request) override {
        if (request[0] != kRepairRequestTag || request[5] >= 4 || request[6] >= 218) __builtin_trap();
    }

  private:
    ErasureCoder& coder_;
};

class Gate final : public AdmitGate {
  public:
    bool admit(Instant) override { return (++n_ % 7) != 0; }
    bool report_due(Instant) override { return (n_ % 3) == 0; }

  private:
    std::uint64_t n_{0};
};

class Connection final : public RepairConnection {
  public:
    std::size_t free_send_space() const override { return 64 * 1024; }
    bool send_datagram(SharedBuffer datagram) override {
        if (datagram.size() > qm::proto::kMaxDatagramSize || datagram.empty()) __builtin_trap();
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ErasureCoder* coder = new ErasureCoder();  // its tables and scratch outlive the inputs
    static const std::shared_ptr<BufferPool> pool = BufferPool::create();
    const Instant t0 = Instant{} + std::chrono::hours(1);
    Gate gate;
    FecReceiveCounters counters;
    FecReceiver receiver(t0, gate, counters);
    Sink sink(*coder);
    FecRepairCounters repair_counters;
    RepairResponder responder(t0, gate, gate, repair_counters);
    SentFrameHistory history(t0);
    std::vector<std::uint8_t> frame(5'000, 0x5A);
    const std::uint16_t losses[] = {0};
    if (auto plan = encode_frame_shards(frame, 1, losses, *coder, pool)) history.record(*plan, 0, t0);
    Connection connection;

    Instant now = t0;
    std::span<const std::uint8_t> rest(data, size);
    while (rest.size() >= 3) {
        now += std::chrono::milliseconds(rest[0]);
        const std::size_t length = std::min<std::size_t>((std::size_t{rest[1]} << 8) | rest[2], rest.size() - 3);
        const auto datagram = rest.subspan(3, length);
        rest = rest.subspan(3 + length);
        if (!datagram.empty() && datagram[0] == kRepairRequestTag) {
            responder.answer(datagram, now, FecStreamTag::On, history, connection);
        } else if (auto shard = qm::proto::decode_video_shard(datagram)) {
            receiver.intake_shard(shard->header, shard->payload, now, std::chrono::milliseconds(300), sink);
        } else if (!datagram.empty() && datagram[0] == 0xFF && datagram.size() >= 5) {
            receiver.advance_window((std::uint32_t{datagram[1]} << 24) | (std::uint32_t{datagram[2]} << 16) |
                                    (std::uint32_t{datagram[3]} << 8) | datagram[4]);
        }
        receiver.check_frames(now, std::chrono::milliseconds(300), std::chrono::milliseconds(30), sink);
        if (receiver.ledger().held_bytes() > kMaxHeldBytes) __builtin_trap();
        if (receiver.ledger().frames_in_progress() > kLedgerFrames) __builtin_trap();
    }
    return 0;
}
