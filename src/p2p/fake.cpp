// The in-memory implementation: two sides of a link share one state object; every change wakes the side
// that waits for it, and deliveries are posted, so runs are deterministic on one executor.

#include "p2p/fake.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <array>
#include <deque>
#include <map>

#include "p2p/close_watch.hpp"
#include "p2p/datagram_queue.hpp"
#include "p2p/endpoint_checks.hpp"
#include "p2p/send_buffer_pool.hpp"
#include "p2p/stream_recv_buffer.hpp"
#include "p2p/stream_send_buffer.hpp"
#include "p2p/wait_point.hpp"

namespace qm::p2p {
namespace {

// Used to turn byte counts into packet counts for the statistics; no data is split at this size.
constexpr std::size_t kPacket = 1200;
constexpr std::size_t kDefaultMaxDatagram = 1158;  // 1200 minus short header, 18-byte id, number, tag, frame
constexpr std::size_t kDatagramBurst = 64 * 1024;

// Bit 1 of a QUIC stream id is clear for a bidirectional stream, so 0, 1, 4 and 5 are
// bidirectional and 2, 3, 6 and 7 are not.
bool is_bidi(std::int64_t id) {
    return (id & 0x2) == 0;
}
// Bit 0 names the opener: id 6 (binary 110) belongs to side 0, id 7 to side 1.
int opener_of(std::int64_t id) {
    return static_cast<int>(id & 0x1);
}  // 0: the dialler, 1: the acceptor

// One direction of a stream: the sender's side and the receiver's, kept as the real layer keeps them.
struct Direction {
    StreamSendBuffer send;
    StreamRecvBuffer recv;
};

// One stream as both sides share it. Side i writes into dir[i] and reads from dir[1 - i]; a
// unidirectional stream uses just the opener's direction.
struct FakeStream {
    std::int64_t id{0};
    std::array<Direction, 2> dir;       // dir[i]: bytes sent by side i
    std::array<WaitPoint, 2> readable;  // readable[i]: the reader of dir[i] waits here
    // Live FakeSend and FakeRecv objects per side, counted by their constructors and destructors:
    // up to two for a bidirectional stream, up to one for a unidirectional one.
    std::array<int, 2> handles{0, 0};
    std::array<std::int32_t, 2> priority{0, 0};  // priority[i]: of the bytes side i sends
    // Set when take_accepted() hands the stream out. Before that the acceptor's handle count is
    // zero because nobody has taken the stream, not because its reader is finished, and this flag
    // tells the two cases apart.
    bool accepted{false};
    // Keeps the opener's credit from being returned twice, as maybe_return_credit() runs whenever
    // a handle is released.
    bool credit_returned{false};
};

// The state of one connection, shared by the FakeConnection of each side and by their stream
// handles. Arrays are indexed by side, 0 for the dialler and 1 for the acceptor, so 1 - side is
// the peer. Nothing here is locked: the code relies on running on one executor without concurrent
// access.
struct Link {
    Link(const asio::any_io_executor& executor, const std::array<TransportConfig, 2>& configs)
        : executor(executor),
          watches{std::make_shared<detail::SharedCloseWatch>(executor),
                  std::make_shared<detail::SharedCloseWatch>(executor)},
          config(configs),
          pools{SendBufferPool(static_cast<std::size_t>(configs[0].send_window)),
                SendBufferPool(static_cast<std::size_t>(configs[1].send_window))},
          send_queue{DatagramSendQueue(static_cast<std::size_t>(configs[0].datagram_send_buffer)),
                     DatagramSendQueue(static_cast<std::size_t>(configs[1].datagram_send_buffer))},
          receive_queue{
              DatagramReceiveQueue(static_cast<std::size_t>(configs[0].datagram_receive_buffer.value_or(0))),
              DatagramReceiveQueue(
                  static_cast<std::size_t>(configs[1].datagram_receive_buffer.value_or(0)))} {}
    asio::any_io_executor executor;
    // Where each side's waits wait: writers for send room (and a peer's STOP_SENDING), openers for stream
    // credit, acceptors for streams of each kind, receivers for datagrams, watchers for paths. A stream's
    // readers wait on the stream's own points.
    std::array<WaitPoint, 2> send_room, credit, accept_bi_ready, accept_uni_ready, datagram_ready, path_moved;
    // Shared pointers because close_watch() hands them out, and a holder may keep a watch longer
    // than the link.
    std::array<std::shared_ptr<detail::SharedCloseWatch>, 2> watches;
    // Empty while the side is open. The first error set stays, since end() does not overwrite it,
    // and closed() is read from here.
    std::array<std::optional<ConnectionError>, 2> error;
    std::array<TransportConfig, 2> config;
    std::array<PeerId, 2> ids;
    std::array<SocketAddr, 2> addresses;
    Bytes alpn;
    std::optional<std::size_t> network_max_datagram;
    // The outer optional tells whether an override was set, the inner one is its value. An
    // override that holds nullopt makes max_datagram_size() report that datagrams are unavailable.
    std::array<std::optional<std::optional<std::size_t>>, 2> max_datagram_override{};  // set by a test
    bool* datagram_loss{nullptr};
    std::map<std::int64_t, std::shared_ptr<FakeStream>> streams;
    // Ids of streams the peer opened and this side has not taken yet: a stream opened by side 0 is
    // queued at index 1.
    std::array<std::deque<std::int64_t>, 2> accept_bi, accept_uni;
    // These count the streams ever opened and make the ids, so they do not go down and an id is
    // not used twice.
    std::array<std::uint64_t, 2> next_bi{0, 0}, next_uni{0, 0};
    // These count the streams that still hold credit. try_open() compares them with the peer's
    // limits, and maybe_return_credit() lowers them.
    std::array<std::uint64_t, 2> open_bi{0, 0}, open_uni{0, 0};
    std::array<std::uint64_t, 2> unacked{0, 0};  // stream bytes each side holds, bounded by its send window
    std::array<SendBufferPool, 2> pools;
    std::array<DatagramSendQueue, 2> send_queue;
    std::array<DatagramReceiveQueue, 2> receive_queue;
    // True while a turn of deliver_datagrams() is posted, so a run of sends posts a single one.
    std::array<bool, 2> flush_posted{false, false};
    std::array<ConnectionStats, 2> stats{};
    // Empty until set_paths() stores a list; until then paths() builds one from the address and
    // statistics.
    std::array<std::optional<PathList>, 2> paths;
    std::array<std::uint64_t, 2> path_version{0, 0};

    // Something changed on `s`: its readers and both sides' writers check again.
    void stream_changed(FakeStream& s) {
        // A wake-up is a hint, not a result: the waiter evaluates its ready function again, so
        // waking a waiter whose condition has not changed costs one more check.
        for (auto& point : s.readable) point.wake();
        for (auto& point : send_room) point.wake();
    }
    void wake_everything() {
        for (auto& [id, s] : streams) stream_changed(*s);
        for (auto* points :
             {&send_room, &credit, &accept_bi_ready, &accept_uni_ready, &datagram_ready, &path_moved})
            for (auto& point : *points) point.wake();
    }
    bool closed(int side) const { return error[side].has_value(); }
    // Ends both sides at once, with `local` for `side` and `remote` for its peer. A side that
    // already has an error keeps it, so the first reason wins. Datagrams not yet sent are dropped,
    // while received stream data and datagrams stay readable.
    void end(int side, ConnectionError local, ConnectionError remote) {
        if (!error[side]) {
            error[side] = local;
            watches[side]->set(local);
        }
        if (!error[1 - side]) {
            error[1 - side] = remote;
            watches[1 - side]->set(remote);
        }
        for (auto& queue : send_queue) queue.clear();
        // Must follow the setting of the errors, because the woken waiters look at closed() to
        // learn why they were woken.
        wake_everything();
    }
    void count_packets(int side, std::size_t bytes) {
        // Rounds up: 3000 bytes make (3000 + 1199) / 1200 = 3 packets, and with 40 bytes added for
        // each packet the byte counters rise by 3120.
        std::size_t packets = (bytes + kPacket - 1) / kPacket;
        stats[side].udp_datagrams_sent += packets;
        stats[side].udp_bytes_sent += bytes + packets * 40;
        stats[side].send_calls += 1;
        stats[1 - side].udp_datagrams_received += packets;
        stats[1 - side].udp_bytes_received += bytes + packets * 40;
        stats[1 - side].recv_calls += 1;
    }
    // What the peer of `side` has received from it and not read yet, over all streams.
    std::uint64_t unread_from(int side) const {
        std::uint64_t total = 0;
        for (const auto& [id, s] : streams) total += s->dir[side].recv.buffered();
        return total;
    }
    // Moves what `side` queued on its streams into its peer's receive buffers, higher priorities first (equal
    // ones in the order they were opened), while the peer's unread bytes stay within its stream and
    // connection windows (as QUIC's flow control keeps them), and takes it as acknowledged at once. Nothing
    // moves once the link has ended.
    void deliver_waiting(int side) {
        // Called after anything that may let data move: new bytes or a finish queued by `side`, or
        // bytes read or dropped by its peer.
        if (closed(side)) return;
        std::vector<FakeStream*> waiting;
        for (const auto& [id, s] : streams)
            if (s->dir[side].send.wants_to_send()) waiting.push_back(s.get());
        if (waiting.empty()) return;
        // The sort has to be stable, so that streams of equal priority keep the order in which the
        // map lists them.
        std::stable_sort(waiting.begin(), waiting.end(), [side](const FakeStream* a, const FakeStream* b) {
            return a->priority[side] > b->priority[side];
        });
        std::uint64_t window = config[1 - side].receive_window, unread = unread_from(side);
        // The comparison keeps the unsigned subtraction from wrapping when the unread bytes reach
        // the window. A window of 100 with 70 unread leaves 30, which the streams share: if the
        // first takes 20, the next may take 10.
        std::uint64_t room = window > unread ? window - unread : 0;
        // Streams are visited even when no room is left, since a finish without data needs none.
        for (auto* s : waiting) deliver(*s, side, room);
    }
    // Moves what `side` queued on `s`, at most `connection_room` bytes, which it lowers.
    void deliver(FakeStream& s, int side, std::uint64_t& connection_room) {
        auto& [send, recv] = s.dir[side];
        std::uint64_t window = config[1 - side].stream_receive_window;
        std::array<std::span<const std::uint8_t>, 16> parts;
        std::uint64_t delivered = 0;
        while (send.wants_to_send()) {
            auto unsent = send.unsent(parts);
            // The smaller of the two windows decides. With a stream window of 100, 80 bytes
            // buffered and a connection room of 50, this round may move min(20, 50) = 20 bytes.
            std::uint64_t room = window > recv.buffered() ? window - recv.buffered() : 0;
            room = std::min(room, connection_room);
            std::uint64_t taken = 0;
            // Takes whole parts until the room runs out and cuts the last one: parts of 15 and 10
            // bytes with room for 20 move 15 and then 5.
            for (std::size_t i = 0; i < unsent.count && taken < room; ++i) {
                auto part = parts[i].first(
                    static_cast<std::size_t>(std::min<std::uint64_t>(parts[i].size(), room - taken)));
                recv.on_data(part, false);
                taken += part.size();
            }
            std::uint64_t listed = 0;
            for (std::size_t i = 0; i < unsent.count; ++i) listed += parts[i].size();
            // The end of the stream may go only after the bytes before it. With 30 bytes listed
            // and 20 taken, the finish waits for a later round.
            bool fin = unsent.fin && taken == listed;
            if (taken == 0 && !fin) break;  // the peer's window is full
            if (fin) recv.on_data({}, true);
            connection_room -= taken;
            // Read before mark_sent(), so that the range acknowledged below starts where the bytes
            // of this round start.
            std::uint64_t offset = send.sent_offset();
            send.mark_sent(taken);
            // Acknowledging at once gives the bytes back to the sender's window, so a writer is
            // held up just when the peer's windows are full.
            unacked[side] -= send.on_acked(offset, taken, pools[side]);
            delivered += taken;
            if (fin) break;
        }
        // One call counts as one send, however many rounds the loop made; a finish without data
        // adds nothing to the statistics.
        if (delivered) count_packets(side, static_cast<std::size_t>(delivered));
        stream_changed(s);
    }
    // The reader of the bytes `side` sent took `bytes` (or dropped them): room for more.
    void consumed(int side, std::size_t bytes) {
        // `side` is the sender here, not the reader. The connection window is shared, so room
        // freed on one stream may let another stream of the same sender move, and for that reason
        // the waiting streams are all tried.
        if (bytes) deliver_waiting(side);
    }
    void maybe_return_credit(FakeStream& s) {
        int opener = opener_of(s.id);
        int acceptor = 1 - opener;
        // Credit goes back when the acceptor has taken the stream and then released its handles on
        // it. Whether the opener still holds handles plays no part in this.
        if (s.credit_returned || !s.accepted || s.handles[acceptor] > 0) return;
        s.credit_returned = true;
        (is_bidi(s.id) ? open_bi : open_uni)[opener] -= 1;
        // Follows the lowered count, so that a waiting open() finds the free place when it checks
        // again.
        credit[opener].wake();
        if (s.handles[opener] == 0) streams.erase(s.id);
    }
};

// The two sides may have ended for different reasons, so the error reported is the one recorded
// for `side`.
StreamError lost(const Link& link, int side) {
    return {StreamErrorKind::ConnectionLost, 0, link.error[side].value_or(ConnectionError{})};
}

class FakeConnection;

// The writing handle of side_. Bytes go into dir[side_] and are charged to the side's send window,
// which its streams share, until the peer takes them or the stream ends.
class FakeSend final : public SendStream {
  public:
    FakeSend(std::shared_ptr<FakeConnection> owner, std::shared_ptr<Link> link, int side,
             std::shared_ptr<FakeStream> stream)
        : owner_(std::move(owner)), link_(std::move(link)), side_(side), stream_(std::move(stream)) {
        stream_->handles[side_] += 1;
    }
    ~FakeSend() override {
        // Releasing finishes: what was queued is still delivered.
        if (!link_->closed(side_) && send().finish()) link_->deliver_waiting(side_);
        // Lowered before maybe_return_credit(), which looks for a count of zero on the acceptor's
        // side.
        stream_->handles[side_] -= 1;
        link_->maybe_return_credit(*stream_);
    }
    std::int64_t id() const override { return stream_->id; }

    Task<StreamResult<void>> write_all(std::span<const std::uint8_t> data) override {
        co_return co_await queue(data, nullptr);
    }

    Task<StreamResult<void>> write_shared(SharedBytes data) override {
        // A null buffer is a successful write of nothing, even when the link has ended.
        if (!data) co_return StreamResult<void>{};
        // Passing the shared pointer along with the bytes makes put() refer to this buffer;
        // write_all() passes null and gets a copy.
        co_return co_await queue(*data, data);
    }

    // All or nothing: nullopt means that the buffer does not fit now and that none of it was
    // queued. A buffer larger than the whole send window gets nullopt however empty that window
    // is.
    std::optional<StreamResult<void>> try_write_shared(SharedBytes data) override {
        if (!data || data->empty()) return StreamResult<void>{};
        if (auto failed = unwritable()) return std::unexpected(*failed);
        const std::uint64_t window = link_->config[side_].send_window, used = link_->unacked[side_];
        // The first test protects the unsigned subtraction in the second. With a window of 100 and
        // 60 in use, 40 bytes go through and 41 do not.
        if (used >= window || data->size() > window - used) return std::nullopt;
        put(*data, data);
        return StreamResult<void>{};
    }

    StreamResult<void> finish() override {
        if (link_->closed(side_)) return std::unexpected(lost(*link_, side_));
        if (auto ok = send().finish(); !ok) return ok;
        link_->deliver_waiting(side_);
        return {};
    }

    // Stored for the next deliver_waiting(), which sorts by it; data already delivered is not
    // affected.
    void set_priority(std::int32_t priority) override { stream_->priority[side_] = priority; }

    bool reset(std::uint64_t code) override {
        if (link_->closed(side_) || !send().reset()) return false;
        // The peer has the reset at once, and the stream's send side is over.
        auto dropped = stream_->dir[side_].recv.on_reset(code);
        // Bytes still held for this stream leave the send window before the wake-up below, so that
        // writers on the side's other streams find the room.
        link_->unacked[side_] -= send().on_closed(std::nullopt);
        link_->stream_changed(*stream_);
        // Unread bytes dropped by the reset no longer fill the connection window, so the side's
        // other streams may move now.
        link_->consumed(side_, dropped);
        return true;
    }

    // Waits for the end of the send side: the peer's stop code, an empty value when the buffer
    // reports done(), or the link's error.
    Task<StreamResult<std::optional<std::uint64_t>>> stopped() override {
        using Outcome = StreamResult<std::optional<std::uint64_t>>;
        // Local copies keep the link, whose wait point is used below, and the stream in existence
        // while the coroutine sleeps.
        auto link = link_;
        auto stream = stream_;
        auto ready = [&]() -> std::optional<Outcome> {
            // Asked before the link's state, so a stop or a completed stream is still reported as
            // such after the connection has ended.
            if (auto code = send().stop_code()) return Outcome(std::optional<std::uint64_t>(*code));
            if (send().done()) return Outcome(std::optional<std::uint64_t>());
            if (link_->closed(side_)) return Outcome(std::unexpected(lost(*link_, side_)));
            return std::nullopt;
        };
        co_return co_await wait_on(link->send_room[side_], ready);
    }

  private:
    StreamSendBuffer& send() { return stream_->dir[side_].send; }

    // Queues `data`, waiting while this side's send window is full. With `shared`, the chunks refer to the
    // caller's buffer (which `data` lies in) instead of copying it.
    Task<StreamResult<void>> queue(std::span<const std::uint8_t> data, SharedBytes shared) {
        // Writes piece by piece. With a window of 100, 60 in use and 70 bytes to write, the first
        // round puts 40. If the peer takes them at once, the other 30 follow without a wait;
        // otherwise the coroutine sleeps until there is room. Empty input succeeds without any
        // check.
        while (!data.empty()) {
            // Checked again in each round, because the link or stream may have ended during a
            // wait. Pieces queued before such a failure are not taken back.
            if (auto failed = unwritable()) co_return std::unexpected(*failed);
            std::uint64_t window = link_->config[side_].send_window;
            std::uint64_t used = link_->unacked[side_];
            if (used < window) {
                auto take = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), window - used));
                put(data.first(take), shared);
                data = data.subspan(take);
                continue;
            }
            auto link = link_;
            // Also ends the wait when the link has ended or the stream cannot be written any more;
            // the next round of the loop then returns the error.
            auto ready = [&]() -> std::optional<bool> {
                bool room = link->unacked[side_] < link->config[side_].send_window;
                if (room || link->closed(side_) || !send().writable()) return true;
                return std::nullopt;
            };
            co_await wait_on(link->send_room[side_], ready);
        }
        co_return StreamResult<void>{};
    }

    // Why nothing can be written now: the link's end, the peer's STOP_SENDING, or this side's finish or reset.
    std::optional<StreamError> unwritable() {
        // The link's end takes precedence over the stream's own reason, so a stopped stream on a
        // closed link reports ConnectionLost.
        if (link_->closed(side_)) return lost(*link_, side_);
        if (auto ok = send().writable(); !ok) return ok.error();
        return std::nullopt;
    }

    // Queues `data`, which the send window has room for.
    void put(std::span<const std::uint8_t> data, const SharedBytes& shared) {
        if (shared) {
            send().write_shared(shared, data);
        } else {
            // Without a shared buffer the bytes are copied into one from the side's pool, since
            // the caller's span need not outlive the write.
            Bytes copy = link_->pools[side_].take(data.size());
            copy.assign(data.begin(), data.end());
            send().write(std::move(copy));
        }
        // Has to precede deliver_waiting(), which subtracts what the peer takes at once; in the
        // other order the unsigned count could wrap below zero.
        link_->unacked[side_] += data.size();
        link_->deliver_waiting(side_);
    }

    // Holds the connection: ~FakeConnection() ends the link, so it must not run while a stream
    // handle is in use.
    std::shared_ptr<FakeConnection> owner_;
    std::shared_ptr<Link> link_;
    int side_;
    std::shared_ptr<FakeStream> stream_;
};

// The reading handle of side_. It works on dir[1 - side_], the bytes the peer sends, and returns
// freed room to the peer through Link::consumed().
class FakeRecv final : public RecvStream {
  public:
    FakeRecv(std::shared_ptr<FakeConnection> owner, std::shared_ptr<Link> link, int side,
             std::shared_ptr<FakeStream> stream)
        : owner_(std::move(owner)), link_(std::move(link)), side_(side), stream_(std::move(stream)) {
        stream_->handles[side_] += 1;
    }
    ~FakeRecv() override {
        // Releasing drops what is unread, and stops the stream unless it had ended.
        recv().end_landing();
        if (!link_->closed(side_)) {
            auto dropped = recv().discard();
            stop(0);
            // Comes after stop() has ended this stream's sending, so the freed room goes to the
            // peer's other streams.
            link_->consumed(1 - side_, dropped);
        }
        stream_->handles[side_] -= 1;
        link_->maybe_return_credit(*stream_);
    }
    std::int64_t id() const override { return stream_->id; }

    // The try_read calls return nullopt when nothing has arrived yet; the caller then waits on
    // read_watch() and tries again.
    std::optional<StreamResult<Bytes>> try_read(std::size_t max) override { return take(recv().read(max)); }
    std::optional<StreamResult<std::vector<Bytes>>> try_read_chunks(std::size_t max_chunks) override {
        return take(recv().read_chunks(max_chunks));
    }
    std::optional<StreamResult<std::size_t>> try_read_append(std::vector<std::uint8_t>& out,
                                                             std::size_t limit) override {
        return take(recv().read_append(out, limit));
    }
    void end_landing() override {
        // A count above zero is room the sender gets back, just as after an ordinary read.
        if (auto landed = recv().end_landing()) link_->consumed(1 - side_, landed);
    }
    // Wait points are numbered like the directions, by the sending side, so the reader waits at
    // the peer's index.
    rt::WatchPoint read_watch() override { return stream_->readable[1 - side_].watch(); }
    // The watch point lies inside the stream, so the stream is what a waiter has to keep in
    // existence.
    std::shared_ptr<void> waits_owner() override { return stream_; }

    void stop(std::uint64_t code) override {
        // Nothing happens once the link has ended or when the buffer refuses, so the destructor
        // can call this without asking whether the stream was stopped before.
        if (link_->closed(side_) || !recv().stop_reading()) return;
        // The peer's transport answers the STOP_SENDING with a reset, which ends its send side.
        auto& send = stream_->dir[1 - side_].send;
        send.on_stop_sending(code);
        // Releases the bytes the peer still held for this stream. Nobody will read them, and left
        // in the count they would go on taking up the peer's send window.
        link_->unacked[1 - side_] -= send.on_closed(code);
        link_->stream_changed(*stream_);
    }

  private:
    StreamRecvBuffer& recv() { return stream_->dir[1 - side_].recv; }

    // What a read took from the receive buffer, as a read's outcome: the reader's room goes back to the
    // sender; nothing taken is no outcome yet, unless the link ended.
    template <class T>
    std::optional<StreamResult<T>> take(StreamResult<std::optional<Taken<T>>> taken) {
        if (!taken) return StreamResult<T>(std::unexpected(taken.error()));
        if (*taken) {
            // Giving room back may deliver more data into the same buffer at once. The data
            // returned below was taken out before that.
            link_->consumed(1 - side_, (*taken)->consumed);
            return StreamResult<T>(std::move((*taken)->data));
        }
        // Asked last, so that what arrived before the link ended can still be read.
        if (link_->closed(side_)) return StreamResult<T>(std::unexpected(lost(*link_, side_)));
        return std::nullopt;
    }

    std::shared_ptr<FakeConnection> owner_;
    std::shared_ptr<Link> link_;
    int side_;
    std::shared_ptr<FakeStream> stream_;
};

// One side's view of a Link, with no state beyond the link and the side number. It creates the
// stream handles, which keep it in existence through shared_from_this(), and it also serves as the
// control object that fake_control() returns.
class FakeConnection final : public Connection,
                             public FakeControl,
                             public std::enable_shared_from_this<FakeConnection> {
  public:
    FakeConnection(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}
    // Releasing the last reference closes the connection with code 0, which the peer sees as an
    // application close. Stream handles hold references too, so this waits for them.
    ~FakeConnection() override {
        if (!link_->closed(side_))
            link_->end(side_, {CloseKind::LocallyClosed, 0}, {CloseKind::ApplicationClosed, 0});
    }

    PeerId remote_identity() const override { return link_->ids[1 - side_]; }
    std::optional<Bytes> alpn() const override { return link_->alpn; }

    Task<ConnResult<BiStream>> open_bi() override {
        auto s = co_await open(true);
        if (!s) co_return std::unexpected(s.error());
        auto me = shared_from_this();
        co_return BiStream{std::make_unique<FakeSend>(me, link_, side_, *s),
                           std::make_unique<FakeRecv>(me, link_, side_, *s)};
    }
    Task<ConnResult<std::unique_ptr<SendStream>>> open_uni() override {
        auto s = co_await open(false);
        if (!s) co_return std::unexpected(s.error());
        co_return std::make_unique<FakeSend>(shared_from_this(), link_, side_, *s);
    }
    std::optional<ConnResult<std::unique_ptr<SendStream>>> try_open_uni() override {
        using Outcome = ConnResult<std::unique_ptr<SendStream>>;
        auto s = try_open(false);
        // An empty optional means no stream credit at present; a filled one holds either the
        // stream or the error that ended the link.
        if (!s) return std::nullopt;
        if (!*s) return Outcome(std::unexpected(s->error()));
        return Outcome(std::make_unique<FakeSend>(shared_from_this(), link_, side_, **s));
    }
    std::optional<ConnResult<BiStream>> try_accept_bi() override {
        auto s = take_accepted(true);
        if (!s) return std::nullopt;
        if (!*s) return ConnResult<BiStream>(std::unexpected(s->error()));
        auto me = shared_from_this();
        return ConnResult<BiStream>(BiStream{std::make_unique<FakeSend>(me, link_, side_, **s),
                                             std::make_unique<FakeRecv>(me, link_, side_, **s)});
    }
    std::optional<ConnResult<std::unique_ptr<RecvStream>>> try_accept_uni() override {
        using Outcome = ConnResult<std::unique_ptr<RecvStream>>;
        auto s = take_accepted(false);
        if (!s) return std::nullopt;
        if (!*s) return Outcome(std::unexpected(s->error()));
        return Outcome(std::make_unique<FakeRecv>(shared_from_this(), link_, side_, **s));
    }
    rt::WatchPoint accept_bi_watch() override { return link_->accept_bi_ready[side_].watch(); }
    rt::WatchPoint accept_uni_watch() override { return link_->accept_uni_ready[side_].watch(); }
    // The accept and datagram watch points lie inside the link, so a waiter has to hold the link.
    std::shared_ptr<void> waits_owner() override { return link_; }

    std::optional<std::size_t> max_datagram_size() const override {
        // Both sides must have a datagram receive buffer configured, and an override does not
        // change that. After this come the override, and then the network's limit as it stood when
        // the link was made.
        if (!link_->config[side_].datagram_receive_buffer ||
            !link_->config[1 - side_].datagram_receive_buffer)
            return std::nullopt;
        if (link_->max_datagram_override[side_]) return *link_->max_datagram_override[side_];
        return link_->network_max_datagram;
    }
    std::size_t datagram_send_buffer_size() const override {
        return static_cast<std::size_t>(link_->config[side_].datagram_send_buffer);
    }
    std::size_t datagram_queued_bytes() const override { return link_->send_queue[side_].queued_bytes(); }

    // The order of the checks decides the error: datagrams disabled on this side are reported
    // before missing support on the peer's. A payload of exactly the maximum size is accepted, and
    // a null payload counts as TooLarge.
    std::expected<void, DatagramError> send_datagram(SharedBytes payload) override {
        if (link_->closed(side_)) return std::unexpected(DatagramError::ConnectionLost);
        if (!link_->config[side_].datagram_receive_buffer) return std::unexpected(DatagramError::Disabled);
        auto max = max_datagram_size();
        if (!max) return std::unexpected(DatagramError::UnsupportedByPeer);
        if (!payload || payload->size() > *max) return std::unexpected(DatagramError::TooLarge);
        auto evicted = link_->send_queue[side_].push(std::move(payload));
        if (!evicted) return std::unexpected(evicted.error());
        // push() succeeds even when it had to evict queued datagrams to make room; the number it
        // returns goes into the statistics.
        link_->stats[side_].datagrams_evicted += *evicted;
        if (!link_->flush_posted[side_]) {
            link_->flush_posted[side_] = true;
            // Posted rather than run here, so datagrams sent in one go leave together on a later
            // turn. The handler owns a reference to the link, which may otherwise be gone by then.
            asio::post(link_->executor, [link = link_, side = side_] { deliver_datagrams(link, side); });
        }
        return {};
    }

    std::optional<ConnResult<Bytes>> try_recv_datagram() override {
        // The queue is asked before the link's state, so datagrams that arrived before the end are
        // still handed out.
        if (auto datagram = link_->receive_queue[side_].pop()) return ConnResult<Bytes>(std::move(*datagram));
        if (link_->closed(side_)) return ConnResult<Bytes>(std::unexpected(*link_->error[side_]));
        return std::nullopt;
    }
    rt::WatchPoint datagram_watch() override { return link_->datagram_ready[side_].watch(); }

    void close(std::uint64_t code, std::span<const std::uint8_t>) override {
        // Later calls change nothing, so the first code stands. The reason bytes are not passed
        // on; the peer gets just the code.
        if (link_->closed(side_)) return;
        link_->end(side_, {CloseKind::LocallyClosed, code}, {CloseKind::ApplicationClosed, code});
    }
    std::optional<ConnectionError> error() const override { return link_->error[side_]; }
    std::shared_ptr<CloseWatch> close_watch() const override { return link_->watches[side_]; }

    ConnectionStats stats() const override { return link_->stats[side_]; }
    PathList paths() const override {
        if (link_->paths[side_]) return *link_->paths[side_];
        // Without a list from set_paths(), the connection shows one direct path to the peer's
        // address with figures from the statistics. It is marked as selected while the link is
        // open.
        PathList list;
        list.paths.push_back({0, PathKind::Direct, link_->addresses[1 - side_], link_->stats[side_].cwnd,
                              link_->stats[side_].rtt, link_->stats[side_].congestion_events});
        if (!link_->closed(side_)) list.selected = 0;
        return list;
    }
    Task<void> path_changed() override {
        auto link = link_;
        // The version is noted when the wait begins, so a change made before that does not end it.
        // Closing the connection does, and callers must check for that themselves.
        auto version = link->path_version[side_];
        auto ready = [&]() -> std::optional<bool> {
            if (link->path_version[side_] != version || link->closed(side_)) return true;
            return std::nullopt;
        };
        co_await wait_on(link->path_moved[side_], ready);
    }

    void set_paths(PathList paths) override {
        link_->paths[side_] = std::move(paths);
        // Raised before the wake-up, since the waiters compare versions to tell a change from a
        // mere wake.
        ++link_->path_version[side_];
        link_->path_moved[side_].wake();
    }
    void set_stats(ConnectionStats stats) override { link_->stats[side_] = stats; }
    void set_max_datagram_size(std::optional<std::size_t> size) override {
        // Wrapped explicitly, so that nullopt too becomes an override in force rather than the
        // absence of one.
        link_->max_datagram_override[side_] = std::optional<std::optional<std::size_t>>(size);
    }
    void fail(ConnectionError local, ConnectionError remote) override { link_->end(side_, local, remote); }

  private:
    // Datagrams leave in bursts of at most kDatagramBurst bytes, one turn of the loop each, as packets leave a
    // real connection over time: a reader woken meanwhile sees stream data that was written after them.
    static void deliver_datagrams(std::shared_ptr<Link> link_owner, int side) {
        Link& link = *link_owner;
        // Cleared on entry, so a datagram sent after this turn posts a new one; it is set again
        // below if data is left over.
        link.flush_posted[side] = false;
        auto& queue = link.send_queue[side];
        int peer = 1 - side;
        std::size_t burst = 0;
        while (!queue.empty()) {
            // Tested before a datagram is taken, so the one that crosses the threshold still
            // leaves in this turn.
            if (burst >= kDatagramBurst) {
                link.flush_posted[side] = true;
                asio::post(link.executor, [link_owner, side] { deliver_datagrams(link_owner, side); });
                break;
            }
            // This copy of the shared pointer keeps the payload in existence after pop() has
            // removed it from the queue.
            auto payload = queue.front();
            queue.pop();
            burst += payload->size();
            ++link.stats[side].datagrams_sent;
            link.count_packets(side, payload->size());
            // A lost datagram has already been counted as sent but does not reach the peer's
            // queue, so the sender cannot tell the difference.
            if ((link.datagram_loss && *link.datagram_loss) || link.closed(peer)) continue;
            ++link.stats[peer].datagrams_received;
            // push() returns how many datagrams the receive queue had to drop, and these are
            // charged to the receiver.
            link.stats[peer].datagrams_receive_dropped += link.receive_queue[peer].push(*payload);
        }
        link.datagram_ready[peer].wake();
    }

    Task<ConnResult<std::shared_ptr<FakeStream>>> open(bool bidi) {
        auto link = link_;  // held across the wait
        // The stream is created inside the ready function itself. Checking for credit and taking
        // it is thus one step, and two waiting openers cannot both use the same free place.
        auto ready = [this, bidi] { return try_open(bidi); };
        co_return co_await wait_on(link->credit[side_], ready);
    }

    // A new stream, the link's end, or nullopt while the peer grants no stream credit.
    std::optional<ConnResult<std::shared_ptr<FakeStream>>> try_open(bool bidi) {
        using Outcome = ConnResult<std::shared_ptr<FakeStream>>;
        auto& link = *link_;
        if (link.closed(side_)) return Outcome(std::unexpected(*link.error[side_]));
        auto& opened = (bidi ? link.open_bi : link.open_uni)[side_];
        // The limit comes from the peer's configuration, as the receiver of streams grants the
        // credit. A limit of 0 lets no stream of that kind open.
        auto limit = bidi ? link.config[1 - side_].max_concurrent_bidi_streams
                          : link.config[1 - side_].max_concurrent_uni_streams;
        if (opened >= limit) return std::nullopt;
        ++opened;
        auto& next = (bidi ? link.next_bi : link.next_uni)[side_];
        auto s = std::make_shared<FakeStream>();
        // The low two bits hold the kind and the opener. The dialler's second unidirectional
        // stream gets 1 * 4 + 2 + 0 = 6, the acceptor's first bidirectional one 0 * 4 + 0 + 1 = 1.
        s->id = static_cast<std::int64_t>(next++ * 4 + (bidi ? 0 : 2) + side_);
        // Entered in the map before its id is queued, because take_accepted() looks the id up
        // there. The peer may accept the stream at once, before any byte is written.
        link.streams[s->id] = s;
        (bidi ? link.accept_bi : link.accept_uni)[1 - side_].push_back(s->id);
        (bidi ? link.accept_bi_ready : link.accept_uni_ready)[1 - side_].wake();
        return Outcome(s);
    }

    // The next stream of the kind the peer opened, the link's end, or nullopt while neither.
    std::optional<ConnResult<std::shared_ptr<FakeStream>>> take_accepted(bool bidi) {
        using Outcome = ConnResult<std::shared_ptr<FakeStream>>;
        auto& queue = (bidi ? link_->accept_bi : link_->accept_uni)[side_];
        while (!queue.empty()) {
            auto id = queue.front();
            queue.pop_front();
            auto it = link_->streams.find(id);
            if (it == link_->streams.end()) continue;
            // From here on a handle count of zero on this side means that the stream was released,
            // which lets its credit go back.
            it->second->accepted = true;
            return Outcome(it->second);
        }
        // Reached when the queue is empty, so streams opened before the link ended are still
        // handed out first.
        if (link_->closed(side_)) return Outcome(std::unexpected(*link_->error[side_]));
        return std::nullopt;
    }

    std::shared_ptr<Link> link_;
    int side_;
};

// One dial's outcome, shared by the dialler's Connecting and the attempts it made.
struct Dial {
    explicit Dial(const asio::any_io_executor& executor) : executor(executor) {}
    asio::any_io_executor executor;
    WaitPoint decided;
    std::optional<ConnResult<std::shared_ptr<Connection>>> result;
    // Set when the dialler's Connecting goes away before its outcome was taken. The accepting side
    // looks at it to avoid connecting to nobody.
    bool abandoned{false};
    // The key the dialler expects to reach. accept_attempt() compares it with the endpoint's own
    // key.
    PeerId dialled{};
    PeerId dialler{};
    SocketAddr from{};
    Bytes alpn;
    TransportConfig config;
    void complete(ConnResult<std::shared_ptr<Connection>> r) {
        // The first outcome is final, and one that comes after the dialler gave up is dropped,
        // which also releases a connection carried in it.
        if (result || abandoned) return;
        result = std::move(r);
        decided.wake();
    }
};

class FakeConnecting final : public Connecting {
  public:
    explicit FakeConnecting(std::shared_ptr<Dial> dial) : dial_(std::move(dial)) {}
    ~FakeConnecting() override {
        if (!taken_) {
            dial_->abandoned = true;
            // Drops a connection that was established but not collected, so that the peer does not
            // stay connected to a dialler that has left.
            dial_->result.reset();
        }
    }
    Task<ConnResult<std::shared_ptr<Connection>>> established() override {
        auto dial = dial_;
        auto ready = [&]() -> std::optional<bool> {
            if (dial->result) return true;
            return std::nullopt;
        };
        co_await wait_on(dial->decided, ready);
        // Set after the wait, so a Connecting released while still waiting counts as abandoned.
        // The result is copied out, and a second call would give the same outcome.
        taken_ = true;
        co_return *dial->result;
    }

  private:
    std::shared_ptr<Dial> dial_;
    bool taken_{false};
};

class FakeNetworkImpl;

// An endpoint known by its address. connect() posts a Dial to the target's push_attempt(), which
// queues it as a FakeIncoming; accept_next() hands that out, and accepting it leads to
// accept_attempt(), which builds the Link with a FakeConnection for each side. Both endpoints
// remember their connections weakly, so closing either one closes them.
class FakeEndpoint final : public Endpoint, public std::enable_shared_from_this<FakeEndpoint> {
  public:
    FakeEndpoint(std::shared_ptr<FakeNetworkImpl> network, EndpointOptions options, SocketAddr address);
    ~FakeEndpoint() override { close_now(); }

    PeerId id() const override { return id_; }
    std::vector<SocketAddr> local_addresses() const override { return {address_}; }
    EndpointAddresses current_addresses() const override { return {{address_}, std::nullopt}; }
    Task<bool> addresses_changed() override {  // a fake endpoint's address never changes
        co_await closed_signal();
        co_return false;
    }
    P2pResult<std::unique_ptr<Connecting>> connect(const PeerAddr& peer, std::span<const std::uint8_t> alpn,
                                                   const TransportConfig& config) override;
    Task<std::unique_ptr<Incoming>> accept_next() override {
        // Holds the endpoint while the coroutine sleeps, as the wait point and the queue are its
        // members.
        auto keep = shared_from_this();
        auto ready = [&]() -> std::optional<std::unique_ptr<Incoming>> {
            if (!incoming_.empty()) {
                auto next = std::move(incoming_.front());
                incoming_.pop_front();
                return next;
            }
            // A null attempt tells the caller that the endpoint is closed and that no more will
            // come.
            if (closed_) return std::unique_ptr<Incoming>();
            return std::nullopt;
        };
        co_return co_await wait_on(incoming_ready_, ready);
    }
    void set_attempt_screen(AttemptScreen screen) override { attempt_screen_ = std::move(screen); }
    Task<void> close() override {
        close_now();
        co_return;
    }
    bool is_closed() const override { return closed_; }
    Task<void> closed_signal() override {
        auto keep = shared_from_this();
        auto ready = [&]() -> std::optional<bool> {
            if (closed_) return true;
            return std::nullopt;
        };
        co_await wait_on(closing_, ready);
    }

    void push_attempt(std::shared_ptr<Dial> dial, bool validated);
    P2pResult<std::unique_ptr<Connecting>> accept_attempt(const std::shared_ptr<Dial>& dial,
                                                          const TransportConfig& config);
    const EndpointOptions& options() const { return options_; }
    const SocketAddr& address() const { return address_; }

  private:
    void close_now();

    // The network refers to its endpoints weakly as well, so neither keeps the other in existence.
    // Dialling or accepting after the network is gone reports EndpointClosed.
    std::weak_ptr<FakeNetworkImpl> network_;
    EndpointOptions options_;
    PeerId id_;
    SocketAddr address_;
    std::deque<std::unique_ptr<Incoming>> incoming_;
    AttemptScreen attempt_screen_;
    WaitPoint incoming_ready_;
    WaitPoint closing_;
    bool closed_{false};
    std::vector<std::weak_ptr<FakeConnection>> connections_;
    friend class FakeIncoming;
};

// One incoming attempt, to be answered once by accept, refuse, retry or ignore; answered_ makes
// the first answer final. An attempt released without an answer is refused, so the dialler is not
// left waiting.
class FakeIncoming final : public Incoming {
  public:
    FakeIncoming(std::shared_ptr<FakeEndpoint> endpoint, std::shared_ptr<Dial> dial, bool validated)
        : endpoint_(std::move(endpoint)), dial_(std::move(dial)), validated_(validated) {}
    ~FakeIncoming() override {
        if (!answered_) refuse();
    }
    RemoteAddress remote() const override { return dial_->from; }
    bool validated() const override { return validated_; }
    P2pResult<void> retry() override {
        if (answered_) return std::unexpected(P2pError::AlreadyAnswered);
        // A validated attempt has already come back from a retry, so a second one is not allowed.
        if (validated_) return std::unexpected(P2pError::CannotRetry);
        answered_ = true;
        // The same dial comes back on a later turn as a new attempt marked as validated, unless
        // the dialler has given up by then.
        asio::post(dial_->executor, [endpoint = endpoint_, dial = dial_] {
            if (!dial->abandoned) endpoint->push_attempt(dial, true);
        });
        return {};
    }
    void refuse() override {
        if (answered_) return;
        answered_ = true;
        dial_->complete(std::unexpected(ConnectionError{CloseKind::ConnectionClosed, 0x2}));
    }
    // Leaves the dial undecided: complete() is not called, so the dialler hears nothing of this
    // choice.
    void ignore() override { answered_ = true; }
    P2pResult<std::unique_ptr<Connecting>> accept(const TransportConfig& config) override {
        if (answered_) return std::unexpected(P2pError::AlreadyAnswered);
        // A configuration refused leaves the attempt unanswered: the caller may still refuse or retry it.
        if (auto checked = check_transport_config(config); !checked) return std::unexpected(checked.error());
        answered_ = true;
        return endpoint_->accept_attempt(dial_, config);
    }

  private:
    std::shared_ptr<FakeEndpoint> endpoint_;
    std::shared_ptr<Dial> dial_;
    bool validated_;
    bool answered_{false};
};

class FakeNetworkImpl final : public FakeNetwork {
  public:
    explicit FakeNetworkImpl(const asio::any_io_executor& executor) : executor_(executor) {}

    P2pResult<std::shared_ptr<Endpoint>> bind(EndpointOptions options) override {
        if (auto checked = check_endpoint_options(options); !checked) return std::unexpected(checked.error());
        // Ports count up from 40000, and one is used up even if the requested address replaces it
        // below. Just the first bind address is considered, and if its port is 0 the loopback
        // address is used instead.
        SocketAddr address(asio::ip::address_v4::loopback(), next_port_++);
        if (!options.bind_addresses.empty() && options.bind_addresses.front().port() != 0)
            address = options.bind_addresses.front();
        // Addresses of closed or released endpoints are free again; only an open endpoint blocks
        // the bind.
        for (auto& weak : endpoints_)
            if (auto e = weak.lock(); e && !e->is_closed() && e->address() == address)
                return std::unexpected(P2pError::Bind);
        auto me = std::static_pointer_cast<FakeNetworkImpl>(shared_from_this());
        auto endpoint = std::make_shared<FakeEndpoint>(me, std::move(options), address);
        endpoints_.push_back(endpoint);
        return std::shared_ptr<Endpoint>(endpoint);
    }
    void set_max_datagram_size(std::optional<std::size_t> size) override { max_datagram_ = size; }
    void set_datagram_loss(bool lose) override { datagram_loss_ = lose; }
    void hold_handshakes(bool hold) override {
        hold_ = hold;
        if (!hold) {
            // The list is moved out first, because a callback may lead to another handshake() or
            // hold_handshakes() call, and changing the vector during the loop would invalidate its
            // iterators.
            auto held = std::move(held_);
            held_.clear();
            for (auto& finish : held) finish();
        }
    }

    std::shared_ptr<FakeEndpoint> find(const std::vector<SocketAddr>& addresses) {
        // Endpoints form the outer loop, so when several candidates match, the endpoint bound
        // first wins, whatever the order of the addresses.
        for (auto& weak : endpoints_)
            if (auto e = weak.lock(); e && !e->is_closed())
                for (const auto& a : addresses)
                    if (a == e->address()) return e;
        return nullptr;
    }
    const asio::any_io_executor& executor() const { return executor_; }
    std::optional<std::size_t> max_datagram() const { return max_datagram_; }
    bool* loss_flag() { return &datagram_loss_; }
    // Runs `finish` now, or when handshakes are released.
    void handshake(std::function<void()> finish) {
        if (hold_)
            held_.push_back(std::move(finish));
        else
            finish();
    }

  private:
    asio::any_io_executor executor_;
    std::vector<std::weak_ptr<FakeEndpoint>> endpoints_;
    std::uint16_t next_port_{40000};
    std::optional<std::size_t> max_datagram_{kDefaultMaxDatagram};
    bool datagram_loss_{false};
    bool hold_{false};
    std::vector<std::function<void()>> held_;
};

// The key is read from options_ because the parameter has been moved from by then, which relies on
// options_ being declared before id_. bind() has already made sure that a secret key is present.
FakeEndpoint::FakeEndpoint(std::shared_ptr<FakeNetworkImpl> network, EndpointOptions options,
                           SocketAddr address)
    : network_(network),
      options_(std::move(options)),
      id_(options_.secret_key->public_key()),
      address_(address) {}

void FakeEndpoint::close_now() {
    if (closed_) return;
    // Set first, so that whatever the steps below set off finds the endpoint closed, and a second
    // call returns at once.
    closed_ = true;
    // Destroying the queued attempts refuses the unanswered ones, so their diallers get an
    // outcome.
    incoming_.clear();
    for (auto& weak : connections_)
        if (auto c = weak.lock()) c->close(0, {});
    connections_.clear();
    incoming_ready_.wake();
    closing_.wake();
}

P2pResult<std::unique_ptr<Connecting>> FakeEndpoint::connect(const PeerAddr& peer,
                                                             std::span<const std::uint8_t> alpn,
                                                             const TransportConfig& config) {
    // Faults known at once come back as a P2pError. What depends on the other side, such as nobody
    // listening at the address, is reported later through the Connecting.
    if (closed_) return std::unexpected(P2pError::EndpointClosed);
    if (auto checked = check_dial(peer, alpn, config); !checked) return std::unexpected(checked.error());
    auto candidates = dial_candidates(peer);
    if (!candidates) return std::unexpected(candidates.error());
    auto network = network_.lock();
    if (!network) return std::unexpected(P2pError::EndpointClosed);
    auto dial = std::make_shared<Dial>(network->executor());
    dial->dialled = peer.id;
    dial->dialler = id_;
    dial->from = address_;
    dial->alpn.assign(alpn.begin(), alpn.end());
    dial->config = config;
    auto target = network->find(*candidates);
    if (!target) {
        dial->complete(std::unexpected(ConnectionError{CloseKind::TimedOut, 0}));  // nobody answers
    } else {
        // The attempt reaches the target on a later turn, after connect() has returned. The
        // handler holds the target, and if that closes in the meantime, push_attempt() reports a
        // timeout.
        asio::post(network->executor(), [target, dial] {
            if (!dial->abandoned) target->push_attempt(dial, false);
        });
    }
    // The dialler's own connections are closed with the endpoint too.
    return std::make_unique<FakeConnecting>(dial);
}

void FakeEndpoint::push_attempt(std::shared_ptr<Dial> dial, bool validated) {
    if (closed_) {
        dial->complete(std::unexpected(ConnectionError{CloseKind::TimedOut, 0}));
        return;
    }
    // A retried attempt comes back with its token: the screen may drop it unseen.
    if (validated && attempt_screen_ && attempt_screen_(dial->from)) return;
    // Attempts already taken by accept_next() no longer count here. One beyond the limit is
    // dropped without completing its dial, so the dialler gets no answer to it.
    if (incoming_.size() >= options_.max_pending_attempts) return;
    incoming_.push_back(std::make_unique<FakeIncoming>(shared_from_this(), std::move(dial), validated));
    incoming_ready_.wake();
}

P2pResult<std::unique_ptr<Connecting>> FakeEndpoint::accept_attempt(const std::shared_ptr<Dial>& dial,
                                                                    const TransportConfig& config) {
    if (closed_) return std::unexpected(P2pError::EndpointClosed);
    auto network = network_.lock();
    if (!network) return std::unexpected(P2pError::EndpointClosed);
    // The accepting side gets a Dial of its own, because the two sides can end with different
    // errors or different connection objects.
    auto mine = std::make_shared<Dial>(network->executor());
    if (dial->abandoned) {
        mine->complete(std::unexpected(ConnectionError{CloseKind::TimedOut, 0}));
        return std::make_unique<FakeConnecting>(mine);
    }
    // The checks TLS makes, with the codes the real layer reports.
    if (dial->dialled != id_) {
        // The dialler is the side that finds the wrong key, so it reports its own TransportError
        // while the acceptor sees the peer closing. Both carry 0x12a, which is 0x100 plus alert
        // 42.
        dial->complete(std::unexpected(ConnectionError{CloseKind::TransportError, 0x12a}));
        mine->complete(std::unexpected(ConnectionError{CloseKind::ConnectionClosed, 0x12a}));
        return std::make_unique<FakeConnecting>(mine);
    }
    if (std::find(options_.protocols.begin(), options_.protocols.end(), dial->alpn) ==
        options_.protocols.end()) {
        // The roles are reversed here: the acceptor finds that it does not offer the protocol, and
        // the dialler sees the close. The code 0x178 is 0x100 plus alert 120.
        dial->complete(std::unexpected(ConnectionError{CloseKind::ConnectionClosed, 0x178}));
        mine->complete(std::unexpected(ConnectionError{CloseKind::TransportError, 0x178}));
        return std::make_unique<FakeConnecting>(mine);
    }
    auto dialler = network->find({dial->from});
    // The dialler's configuration comes first, matching side 0 for the client and side 1 for the
    // server below.
    auto link =
        std::make_shared<Link>(network->executor(), std::array<TransportConfig, 2>{dial->config, config});
    link->ids = {dial->dialler, id_};
    link->addresses = {dial->from, address_};
    link->alpn = dial->alpn;
    link->network_max_datagram = network->max_datagram();
    link->datagram_loss = network->loss_flag();
    for (int side = 0; side < 2; ++side) {
        link->stats[side].rtt = std::chrono::milliseconds(1);
        link->stats[side].min_rtt = std::chrono::milliseconds(1);
        link->stats[side].cwnd = 1024 * 1024;
    }
    auto client = std::make_shared<FakeConnection>(link, 0);
    auto server = std::make_shared<FakeConnection>(link, 1);
    connections_.push_back(server);
    // Lets the dialler's close_now() reach its end of the link as well; find() returns null once
    // that endpoint is closed.
    if (dialler) dialler->connections_.push_back(client);
    // The callback owns both connections while handshakes are held. Without these references they
    // would be destroyed when this function returns, and that would end the link.
    network->handshake([dial, mine, client = std::shared_ptr<Connection>(client),
                        server = std::shared_ptr<Connection>(server)]() mutable {
        // Asked again because the dialler may have given up while the handshake was held.
        if (dial->abandoned) {
            server->close(0, {});
            mine->complete(std::unexpected(ConnectionError{CloseKind::TimedOut, 0}));
            return;
        }
        // Moving hands the callback's references to the two Dials, so a leftover copy of the
        // callback cannot keep a connection open. The accepting side learns of its connection
        // first.
        mine->complete(std::move(server));
        dial->complete(std::move(client));
    });
    return std::make_unique<FakeConnecting>(mine);
}

}  // namespace

std::shared_ptr<FakeNetwork> FakeNetwork::create(const asio::any_io_executor& executor) {
    // The network has to be owned by a shared_ptr, since bind() calls shared_from_this().
    return std::make_shared<FakeNetworkImpl>(executor);
}

FakeControl* fake_control(Connection& connection) {
    // Gives null when the connection belongs to another implementation.
    return dynamic_cast<FakeConnection*>(&connection);
}

}  // namespace qm::p2p
