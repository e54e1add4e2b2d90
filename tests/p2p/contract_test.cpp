// The behaviour every implementation of the QUIC layer's interface must show; runs against the ngtcp2
// implementation over loopback sockets and against the in-memory fake.

#include <asio/experimental/awaitable_operators.hpp>

#include <cstring>
#include <map>
#include <numeric>
#include <set>

#include "p2p/harness.hpp"
#include "p2p/matchers.hpp"
#include "rt/select.hpp"

namespace qm::p2p::testing {
namespace {

using ::qm::testing::HoldsError;
using ::qm::testing::HoldsValue;
using ::qm::testing::require_value;
using testing::OfKind;

using namespace asio::experimental::awaitable_operators;

// Pins down connections, streams, datagrams, handshakes and shutdown as seen through the public
// interface, with the same tests for every harness factory in the parameter list. A test gets
// endpoints or a connected pair from the harness, describes the two peers as coroutines and drives
// them on the harness's single event loop with run(). Steps that must stay pending go through
// Spawned and settle(), which relies on the virtual clock set before any endpoint exists. Calls
// made outside run() therefore queue up before the loop handles them, and several tests count on
// that.
class Contract : public ::testing::TestWithParam<HarnessFactory> {
  protected:
    // On a virtual clock, so that "still waiting" is checked by letting the loop settle, not by real time.
    void SetUp() override {
        // The parameter is a factory, so each test builds its own harness and shares no sockets,
        // connections or clock with another.
        harness_ = GetParam()();
        harness_->use_virtual_clock();
    }
    asio::io_context& io() { return harness_->io(); }
    // Owns the event loop that a test's endpoints, connections and streams run on. Those are
    // locals of the test body, so they are destroyed before the fixture and its harness.
    std::unique_ptr<Harness> harness_;
};

// Makes test data whose bytes depend on their position, so lost, repeated or reordered data shows
// up in a plain comparison. Different seeds tell streams apart, and with one seed a shorter
// pattern is a prefix of a longer one.
Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
    Bytes out(size);
    // The product with 31 repeats every 256 bytes; the shifted term adds one more every 2048 bytes
    // so that neighbouring blocks differ. With seed 7 the bytes start 7, 38, 69, and byte 2048 is
    // 8 instead of 7. The whole sequence repeats only after 512 KiB.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 11));
    return out;
}

// Collects a stream until its end. The limit applies to one read, not to the total, so the result
// grows with whatever the peer sends. The stream is taken by reference and must outlive the
// returned task.
Task<StreamResult<Bytes>> read_to_end(RecvStream& stream, std::size_t max = 65536) {
    Bytes all;
    for (;;) {
        auto chunk = co_await stream.read(max);
        // An error discards the bytes gathered so far: callers see either the complete stream or
        // the failure, not a truncated prefix.
        if (!chunk) co_return std::unexpected(chunk.error());
        // An empty chunk marks the end of the stream, so a read must wait while there is merely no
        // data yet. An implementation that returned an empty chunk early would cut the result
        // short here.
        if (chunk->empty()) co_return all;
        EXPECT_LE(chunk->size(), max);
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
}

TEST_P(Contract, ConnectsByKeyWithIdentitiesAndProtocol) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // Each side must report the other's endpoint id. Comparing both directions catches an
    // implementation that returns its own identity or authenticates only the server.
    EXPECT_EQ(pair.client->remote_identity(), pair.server_endpoint->id());
    EXPECT_EQ(pair.server->remote_identity(), pair.client_endpoint->id());
    EXPECT_EQ(pair.client->alpn(), kAlpn);
    EXPECT_EQ(pair.server->alpn(), kAlpn);
    EXPECT_FALSE(pair.client->error());
}

TEST_P(Contract, BidirectionalStreamEchoesWithFinish) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    auto client = [&]() -> Task<Bytes> {
        auto bi = co_await pair.client->open_bi();
        // The ASSERT macros leave a function with a plain return, which a coroutine cannot
        // contain. Inside the coroutines the checks are therefore require_value and EXPECT.
        require_value(bi);
        auto data = pattern(100);
        EXPECT_TRUE(co_await bi->send->write_all(data));
        // Finishing closes only the sending half. The server's read_to_end returns because of it,
        // while the client's receiving half stays open for the echo.
        EXPECT_TRUE(bi->send->finish());
        auto echoed = co_await read_to_end(*bi->recv);
        co_return echoed.value_or(Bytes{});
    };
    auto server = [&]() -> Task<bool> {
        auto bi = co_await pair.server->accept_bi();
        require_value(bi);
        auto got = co_await read_to_end(*bi->recv);
        require_value(got);
        EXPECT_TRUE(co_await bi->send->write_all(*got));
        EXPECT_TRUE(bi->send->finish());
        // The client does not stop this stream, yet the wait has to complete with a value. The
        // server coroutine also keeps its stream handles alive until then, instead of dropping
        // them right after queuing the echo.
        auto done = co_await bi->send->stopped();
        EXPECT_THAT(done, HoldsValue());
        co_return true;
    };
    // Both peers must run at once: the client waits for an echo that only the server sends, so
    // awaiting one after the other would never finish. The lambda is a temporary holding the
    // captures, which is enough because run() returns only after the coroutine has ended, within
    // the same full expression.
    auto [echoed, ok] =
        run(io(), [&]() -> Task<std::tuple<Bytes, bool>> { co_return co_await (client() && server()); }());
    EXPECT_EQ(echoed, pattern(100));
}

TEST_P(Contract, UnidirectionalStreamCarriesLargeFramesAfterRelease) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // 2 MiB per stream, so a frame cannot travel in one packet and a good part of it is still
    // queued when the write is done and the handle goes away.
    const auto frame = pattern(2 * 1024 * 1024, 3);
    auto shared = std::make_shared<const Bytes>(frame);
    // The stream handle lives inside the loop body, so it is destroyed at the end of each round,
    // before the next stream is opened.
    auto sender = [&]() -> Task<bool> {
        for (int i = 0; i < 2; ++i) {
            auto uni = co_await pair.server->open_uni();
            require_value(uni);
            // Copied once, shared the other time: both arrive whole.
            StreamResult<void> written;
            if (i == 0)
                written = co_await (*uni)->write_all(frame);
            else
                written = co_await (*uni)->write_shared(shared);
            EXPECT_THAT(written, HoldsValue());
            // Released without finish(): what was queued is still delivered, then the stream ends.
        }
        co_return true;
    };
    auto receiver = [&]() -> Task<int> {
        int good = 0;
        for (int i = 0; i < 2; ++i) {
            auto uni = co_await pair.client->accept_uni();
            require_value(uni);
            // With at most 1000 bytes a read, one frame of 2,097,152 bytes takes at least 2098
            // reads, which exercises splitting of received data as well as its delivery.
            auto got = co_await read_to_end(**uni, 1000);
            require_value(got);
            // Both streams carry the same frame, so the count does not depend on which of them is
            // accepted first.
            if (got && *got == frame) ++good;
        }
        co_return good;
    };
    auto [sent, good] =
        run(io(), [&]() -> Task<std::tuple<bool, int>> { co_return co_await (sender() && receiver()); }());
    EXPECT_EQ(good, 2);
}

TEST_P(Contract, OneSharedBufferWrittenRepeatedlyArrivesWholeBeforeTheFinish) {
    // A small buffer queued many times on one stream (the same silence frame, say) before the stream is
    // finished: every copy arrives, and the stream ends only after the last.
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    constexpr int kRepeats = 40;
    auto shared = std::make_shared<const Bytes>(pattern(10, 5));
    // One coroutine plays both peers in turn. All 40 writes, 400 bytes together, have to complete
    // before the server has accepted the stream, so they must not depend on a reader.
    auto test = [&]() -> Task<Bytes> {
        auto uni = co_await pair.client->open_uni();
        require_value(uni);
        for (int i = 0; i < kRepeats; ++i) {
            auto written = co_await (*uni)->write_shared(shared);
            EXPECT_THAT(written, HoldsValue());
        }
        EXPECT_TRUE((*uni)->finish());
        auto r = co_await pair.server->accept_uni();
        require_value(r);
        auto got = co_await read_to_end(**r);
        co_return got.value_or(Bytes{});
    };
    Bytes expected;
    // The expected bytes are the ten-byte buffer repeated 40 times. A copy lost, sent twice or cut
    // off by the finish changes the length or the content.
    for (int i = 0; i < kRepeats; ++i) expected.insert(expected.end(), shared->begin(), shared->end());
    EXPECT_EQ(run(io(), test()), expected);
}

// Two streams wait for the peer's connection window: the one of higher priority goes first, though it was
// written after the other, and the older one follows once it is done.
TEST_P(Contract, AStreamOfHigherPriorityOvertakesAnOlderOneWaitingForRoom) {
    // Each stream holds eight times what the receiver's connection window admits, so most of both
    // must wait in the sender, where priority decides what goes next.
    constexpr std::size_t kWindow = 64 * 1024, kSize = 512 * 1024;
    TransportConfig receiver;
    receiver.receive_window = kWindow;
    auto pair = connect_pair(*harness_, {}, receiver);
    ASSERT_TRUE(pair.client && pair.server);
    // The ids are kept outside the sender because its stream handles are gone by the time the
    // results are checked, and the reading side needs them to tell the streams apart.
    std::int64_t older_id = -1, newer_id = -1;
    auto sender = [&]() -> Task<bool> {
        auto older = co_await pair.client->open_uni();
        auto newer = co_await pair.client->open_uni();
        require_value(older);
        require_value(newer);
        older_id = (*older)->id();
        newer_id = (*newer)->id();
        (*older)->set_priority(7);
        (*newer)->set_priority(8);
        // The order checked below relies on this write returning while much of its data is still
        // queued. Only then does the newer stream, written next, compete with it.
        EXPECT_TRUE(co_await (*older)->write_all(pattern(kSize, 1)));
        EXPECT_TRUE((*older)->finish());
        EXPECT_TRUE(co_await (*newer)->write_all(pattern(kSize, 2)));
        EXPECT_TRUE((*newer)->finish());
        co_return true;
    };
    std::map<std::int64_t, std::size_t> received;
    std::vector<std::int64_t> ended;
    std::size_t older_when_newer_ended = 0;
    // Takes ownership of the stream, so the handle lives in the coroutine frame until the reading
    // is over. An error ends the loop just as the normal end does; the size checks at the end of
    // the test then expose the missing bytes.
    auto read = [&](std::unique_ptr<RecvStream> stream) -> Task<bool> {
        for (;;) {
            auto chunk = co_await stream->read(16 * 1024);
            if (!chunk || chunk->empty()) break;
            received[stream->id()] += chunk->size();
        }
        ended.push_back(stream->id());
        // Records how far the older stream had come at the moment the newer one ended. If nothing
        // of it has been read yet, the map lookup creates the entry with zero.
        if (stream->id() == newer_id) older_when_newer_ended = received[older_id];
        co_return true;
    };
    // Each stream is read as soon as it is accepted: which arrives first is what the test finds out.
    auto receiver_side = [&]() -> Task<bool> {
        auto first = co_await pair.server->accept_uni();
        require_value(first);
        // The second stream is accepted and read while the first is still being read. The
        // connection window is shared, so unread bytes of one stream would take up the room the
        // other needs, and reading them in sequence could stall both.
        auto then_second = [&]() -> Task<bool> {
            auto second = co_await pair.server->accept_uni();
            require_value(second);
            co_return co_await read(std::move(*second));
        };
        co_await (read(std::move(*first)) && then_second());
        co_return true;
    };
    run(io(), [&]() -> Task<void> { co_await (sender() && receiver_side()); }());
    EXPECT_EQ(ended, (std::vector<std::int64_t>{newer_id, older_id}));
    // Allows 131,072 of the older stream's 524,288 bytes. It may have filled a window before the
    // newer data was queued, and some more can be under way; strict alternation would bring it
    // close to its full size by this point.
    EXPECT_LE(older_when_newer_ended, 2 * kWindow) << "the older stream took turns with the newer one";
    EXPECT_EQ(received[older_id], kSize);
    EXPECT_EQ(received[newer_id], kSize);
}

// Stream data written behind a long queue of datagrams does not wait for the queue to drain.
TEST_P(Contract, StreamDataTakesTurnsWithQueuedDatagrams) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // 600 datagrams of 1000 bytes make 600,000 bytes, which fits the default send buffer of 1 MiB,
    // so none is evicted and the queue really is long.
    constexpr std::uint32_t kDatagrams = 600;
    for (std::uint32_t i = 0; i < kDatagrams; ++i) {
        Bytes payload = pattern(1000);
        // The first four bytes carry the datagram's index. Host byte order will do because sender
        // and receiver are the same process.
        std::memcpy(payload.data(), &i, sizeof i);
        // The loop is not running here, so all the datagrams are queued before the stream below is
        // even opened.
        ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(std::move(payload))));
    }
    auto test = [&]() -> Task<std::optional<std::uint32_t>> {
        auto uni = co_await pair.client->open_uni();
        require_value(uni);
        EXPECT_TRUE(co_await (*uni)->write_all(pattern(30'000)));
        EXPECT_TRUE((*uni)->finish());
        auto r = co_await pair.server->accept_uni();
        require_value(r);
        auto got = co_await read_to_end(**r);
        EXPECT_EQ(got.value_or(Bytes{}), pattern(30'000));
        std::optional<std::uint32_t> highest;  // of the datagrams arrived by the stream's end
        // Drains what has arrived without waiting; an empty optional ends the loop. Each pass
        // overwrites the index, so the result is that of the last datagram taken.
        while (auto datagram = pair.server->try_recv_datagram()) {
            if (!*datagram || (*datagram)->size() < 4) break;
            std::uint32_t index = 0;
            std::memcpy(&index, (*datagram)->data(), sizeof index);
            highest = index;
        }
        co_return highest;
    };
    auto highest = run(io(), test());
    // A stream held back behind the whole queue would end with indices up to 599 already received.
    // Fewer than 300 shows that it got its share, and no datagram at all counts as zero and passes
    // too.
    EXPECT_LT(highest.value_or(0), kDatagrams / 2);
}

TEST_P(Contract, ChunkedAndCopyingReadsKeepOrderAndNeverYieldEmptyChunks) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    const auto data = pattern(200'000, 9);
    auto test = [&]() -> Task<Bytes> {
        auto s = co_await pair.client->open_uni();
        EXPECT_TRUE(co_await (*s)->write_all(data));
        EXPECT_TRUE((*s)->finish());
        auto r = co_await pair.server->accept_uni();
        // The vector's size is what limits read_into, so it starts at ten bytes and is then cut to
        // the number actually filled before more is appended.
        Bytes all(10);
        auto first = co_await (*r)->read_into(all);  // at most the span's size
        EXPECT_TRUE(first && *first >= 1 && *first <= 10);
        all.resize(first.value_or(0));
        for (;;) {
            // The argument limits the number of chunks, not bytes. An empty list marks the end of
            // the stream, which is why a chunk inside a list must not be empty.
            auto chunks = co_await (*r)->read_chunks(16);
            require_value(chunks);
            if (!chunks || chunks->empty()) break;
            EXPECT_LE(chunks->size(), 16u);
            for (auto& c : *chunks) {
                EXPECT_FALSE(c.empty());
                all.insert(all.end(), c.begin(), c.end());
            }
        }
        co_return all;
    };
    EXPECT_EQ(run(io(), test()), data);
}

// Reads into the caller's buffer: the bytes arrive whole and in order, never past the limit (the rest is read
// as usual), and the bytes the layer landed there give their flow-control credit back: the streams are
// far larger than the receiver's windows.
TEST_P(Contract, AppendingReadsFillTheCallersBufferUpToItsLimitAndGiveTheirCreditBack) {
    TransportConfig small_windows;
    small_windows.stream_receive_window = 64 * 1024;
    small_windows.receive_window = 128 * 1024;
    auto pair = connect_pair(*harness_, {}, small_windows);
    ASSERT_TRUE(pair.client && pair.server);
    // 400,000 bytes per stream against a stream window of 65,536 and a connection window of
    // 131,072: without returned credit a transfer would stall early in the first stream.
    const auto data = pattern(400'000, 5);
    // The limit is for the buffer's total size, including what was in it before the call. With one
    // byte present, 300,000 are appended and the remaining 100,000 are left to ordinary reads.
    constexpr std::size_t kLimit = 1 + 300'000;  // one byte the caller already holds
    auto sender = [&]() -> Task<bool> {
        for (int i = 0; i < 2; ++i) {
            auto s = co_await pair.client->open_uni();
            if (!s) co_return false;
            auto written = co_await (*s)->write_all(data);
            if (!written || !(*s)->finish()) co_return false;
        }
        co_return true;
    };
    auto receiver = [&]() -> Task<int> {
        int good = 0;
        // A second stream checks the connection-level credit as well, since the two together send
        // 800,000 bytes through the one connection window.
        for (int i = 0; i < 2; ++i) {
            auto r = co_await pair.server->accept_uni();
            if (!r) co_return good;
            // The marker byte shows that reads append after existing content. It is checked at the
            // end and left out of the comparison with the sent data.
            std::vector<std::uint8_t> out{0xab};
            std::size_t counted = 0;
            while (out.size() < kLimit) {
                auto added = co_await (*r)->read_append(out, kLimit);
                // Zero would mean the stream ended, which is a failure here because fewer than
                // 400,000 bytes have been taken. Returning early leaves the count of good streams
                // short.
                if (!added || *added == 0) co_return good;
                counted += *added;
                EXPECT_LE(out.size(), kLimit);
            }
            // Bytes can land after the call that filled the buffer returned: the next call counts them.
            auto last = co_await (*r)->read_append(out, kLimit);
            counted += last.value_or(0);
            // However the bytes were split among the calls, the reported counts must add up to
            // 300,000. Counting late bytes twice or dropping them would break this.
            EXPECT_EQ(counted, kLimit - 1);
            auto rest = co_await read_to_end(**r);
            if (!rest) co_return good;
            Bytes all(out.begin() + 1, out.end());
            all.insert(all.end(), rest->begin(), rest->end());
            if (out.front() == 0xab && all == data) ++good;
        }
        co_return good;
    };
    auto [sent, good] =
        run(io(), [&]() -> Task<std::tuple<bool, int>> { co_return co_await (sender() && receiver()); }());
    EXPECT_TRUE(sent);
    EXPECT_EQ(good, 2);
}

TEST_P(Contract, ResetAndStopCarryTheirCodes) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    auto test = [&]() -> Task<void> {
        auto a = co_await pair.client->open_uni();
        EXPECT_TRUE(co_await (*a)->write_all(pattern(10)));
        auto ra = co_await pair.server->accept_uni();
        require_value(ra);
        // Takes the data before the reset, so the next read has nothing buffered and must report
        // the reset itself.
        auto first = co_await (*ra)->read(100);
        EXPECT_THAT(first, HoldsValue());
        EXPECT_TRUE((*a)->reset(5));
        EXPECT_FALSE((*a)->reset(6));  // a second reset is not sent
        // The peer must see code 5 from the first reset; the refused second one must not replace
        // it.
        auto after = co_await (*ra)->read(100);
        EXPECT_FALSE(after);
        if (!after) {
            EXPECT_THAT(after, HoldsError((StreamError{StreamErrorKind::Reset, 5, {}})));
        }

        // The other direction needs a new stream, as the first one was ended by its reset. Here
        // the receiver gives up and the sender has to learn of it.
        auto b = co_await pair.client->open_uni();
        EXPECT_TRUE(co_await (*b)->write_all(pattern(10)));
        auto rb = co_await pair.server->accept_uni();
        require_value(rb);
        (*rb)->stop(7);
        // Waiting for the stop before writing again matters: until the peer's request arrives, a
        // write could still be accepted.
        auto stopped = co_await (*b)->stopped();
        require_value(stopped);
        if (stopped) {
            EXPECT_EQ(*stopped, std::optional<std::uint64_t>(7));
        }
        auto write = co_await (*b)->write_all(pattern(10));
        EXPECT_FALSE(write);
        if (!write) {
            EXPECT_THAT(write, HoldsError(OfKind(StreamErrorKind::Stopped)));
        }
    };
    run(io(), test());
}

TEST_P(Contract, CancelledReadConsumesNothing) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // Both handles live outside the coroutines so that the same stream survives from the first
    // run, through the cancelled read, to the second run.
    std::unique_ptr<SendStream> s;
    std::unique_ptr<RecvStream> r;
    run(io(), [&]() -> Task<void> {
        auto opened = co_await pair.client->open_uni();
        require_value(opened);
        s = std::move(*opened);
        // A peer learns of a new stream from the first data on it, so without this byte the accept
        // below would keep waiting.
        EXPECT_TRUE(co_await s->write_all(pattern(1)));
        auto accepted = co_await pair.server->accept_uni();
        require_value(accepted);
        r = std::move(*accepted);
        // Empties the stream, so that the read started next has to wait and can be cancelled while
        // it is pending.
        auto one = co_await r->read(10);
        EXPECT_EQ(one.value_or(Bytes{}).size(), 1u);
    }());
    ASSERT_TRUE(s && r);
    // A read that waits, then is cancelled as a losing branch of a race would be.
    Spawned<StreamResult<Bytes>> waiting(io(), r->read(10));
    settle(io());
    // Shows the read was really suspended; cancelling a read that had already finished would prove
    // nothing.
    EXPECT_FALSE(waiting.done());
    waiting.cancel();
    settle(io());
    ASSERT_TRUE(waiting.done());
    // Implementations may end a cancelled read by an exception or by an error result, and either
    // is accepted.
    EXPECT_TRUE(waiting.threw() || !waiting.result()->has_value());  // it ended without data
    run(io(), [&]() -> Task<void> {
        EXPECT_TRUE(co_await s->write_all(pattern(5)));
        EXPECT_TRUE(s->finish());
        auto rest = co_await read_to_end(*r);
        // All five bytes must come from the later read. A cancelled read that was still registered
        // could swallow the first of them.
        EXPECT_EQ(rest.value_or(Bytes{}), pattern(5));
    }());
}

TEST_P(Contract, ReadsAcceptsAndDatagramsWaitTogetherInASelect) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    run(io(), [&]() -> Task<void> {
        auto a = co_await pair.client->open_uni();
        auto b = co_await pair.client->open_uni();
        EXPECT_TRUE(a && b);
        // Only stream a carries data at this point, so the accept that follows returns a although
        // b is open as well.
        EXPECT_TRUE(co_await (*a)->write_all(pattern(3, 1)));
        auto ra = co_await pair.server->accept_uni();
        require_value(ra);
        auto first = co_await (*ra)->read(10);
        EXPECT_EQ(first.value_or(Bytes{}), pattern(3, 1));
        EXPECT_TRUE(co_await (*b)->write_all(pattern(4, 2)));
        auto rb = co_await pair.server->accept_uni();
        require_value(rb);
        // Nothing waits on stream a; stream b has data, then a datagram arrives: each select takes only what
        // its picked branch is ready with, and the others keep theirs.
        auto on_a = (*ra)->readable(100);
        auto on_b = (*rb)->readable(100);
        auto datagrams = pair.server->datagrams();
        // With a fixed order the branches are examined as listed, so the ready one is put last:
        // index 2 shows that the two before it had nothing to give.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(on_a), rt::branch(datagrams),
                                          rt::branch(on_b));
        EXPECT_EQ(picked.index(), 2u);
        if (picked.index() == 2) {
            EXPECT_EQ(std::get<2>(picked).value_or(Bytes{}), pattern(4, 2));
        }
        EXPECT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(pattern(5, 3))));
        // The same branch objects go into a second select, so losing or winning a race must leave
        // them usable. Stream b's four bytes were taken by the first one, which leaves only the
        // datagram to win.
        picked = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(on_a), rt::branch(datagrams),
                                     rt::branch(on_b));
        EXPECT_EQ(picked.index(), 1u);
        if (picked.index() == 1) {
            EXPECT_EQ(std::get<1>(picked).value_or(Bytes{}), pattern(5, 3));
        }
        // A stream the peer opens while a select waits on accepts and reads is what it returns.
        auto incoming = pair.server->incoming_uni();
        auto c = co_await pair.client->open_uni();
        require_value(c);
        EXPECT_TRUE(co_await (*c)->write_all(pattern(2, 4)));
        // The idle read on stream a takes part for the third time, now next to the accept. Index 1
        // means the new stream was returned and the read was abandoned again without harm to
        // stream a.
        auto next = co_await rt::select(rt::SelectOrder::fixed(), rt::branch(on_a), rt::branch(incoming));
        EXPECT_EQ(next.index(), 1u);
        // Stream a still has nothing: its first read took all it had.
        EXPECT_FALSE((*ra)->try_read(100));
    }());
}

TEST_P(Contract, OpenWaitsForStreamCredit) {
    TransportConfig server_config;
    server_config.max_concurrent_uni_streams = 1;
    auto pair = connect_pair(*harness_, {}, server_config);
    ASSERT_TRUE(pair.client && pair.server);
    // Declared outside the coroutine so that the receiving handle outlives it; this handle is what
    // keeps the only stream credit in use.
    std::unique_ptr<RecvStream> r;
    run(io(), [&]() -> Task<void> {
        auto first = co_await pair.client->open_uni();
        require_value(first);
        EXPECT_TRUE(co_await (*first)->write_all(pattern(3)));
        EXPECT_TRUE((*first)->finish());
        auto accepted = co_await pair.server->accept_uni();
        require_value(accepted);
        r = std::move(*accepted);
        // Reading to the end does not give the credit back by itself, as the pending open below
        // shows. Releasing the handle does.
        EXPECT_TRUE(co_await read_to_end(*r));
    }());
    ASSERT_TRUE(r);
    // Started in the background, since with no credit left a run() on this open would not return.
    Spawned<ConnResult<std::unique_ptr<SendStream>>> second(io(), pair.client->open_uni());
    settle(io());
    EXPECT_FALSE(second.done());  // no credit for a second concurrent stream while the first is held
    r.reset();                    // the peer's stream ends: credit comes back
    settle(io());
    ASSERT_TRUE(second.done());
    EXPECT_TRUE(second.result() && *second.result());
}

// The calls that never wait: an open takes stream credit when there is some, and a write queues the whole
// buffer when the send window has room for it, else nothing; a finished stream and a closed connection are
// refused as the waiting calls refuse them.
TEST_P(Contract, OpenAndWriteWithoutWaitingTakeOnlyWhatCreditAndWindowAllowNow) {
    using ::testing::Optional;
    constexpr std::size_t kWindow = 64 * 1024;
    TransportConfig client_config, server_config;
    client_config.send_window = kWindow;
    server_config.max_concurrent_uni_streams = 1;
    server_config.receive_window = 8 * 1024;  // so that most of the first write stays unacknowledged
    auto pair = connect_pair(*harness_, client_config, server_config);
    ASSERT_TRUE(pair.client && pair.server);
    // 48 KiB fits the 64 KiB send window and leaves 16 KiB. Even if the peer's 8 KiB window had
    // already been acknowledged there would be room for 24 KiB, less than the 32 KiB of the second
    // buffer.
    const auto first = std::make_shared<const Bytes>(pattern(48 * 1024, 1));
    const auto too_much = std::make_shared<const Bytes>(pattern(32 * 1024, 2));

    // The result has two layers: an empty optional means the call would have to wait, while a
    // filled one holds either the stream or an error.
    auto opened = pair.client->try_open_uni();
    ASSERT_TRUE(opened.has_value() && opened->has_value());
    // Goes through the optional, the result and the owning pointer. The reference is valid only
    // while the variable above keeps the stream.
    SendStream& stream = ***opened;
    EXPECT_FALSE(pair.client->try_open_uni().has_value()) << "the peer grants one stream";
    EXPECT_THAT(stream.try_write_shared(first), Optional(HoldsValue()));
    EXPECT_FALSE(stream.try_write_shared(too_much).has_value()) << "more than the window has room for";
    EXPECT_TRUE(stream.finish());
    // A finished stream is a definite refusal, so the optional is filled and holds an error. An
    // empty one would tell the caller to try again later.
    EXPECT_THAT(stream.try_write_shared(first), Optional(HoldsError(OfKind(StreamErrorKind::ClosedStream))));
    run(io(), [&]() -> Task<void> {
        // The accepted handle is local to this coroutine, so it is released when the run ends;
        // that lets the peer's grant become available again.
        auto accepted = co_await pair.server->accept_uni();
        require_value(accepted);
        EXPECT_EQ(co_await read_to_end(**accepted), *first) << "the refused write queued nothing";
    }());

    settle(io());  // the peer's stream ended: its credit comes back
    auto again = pair.client->try_open_uni();
    ASSERT_TRUE(again.has_value() && again->has_value());

    // The stream just opened holds the only credit, so on a live connection another attempt would
    // give an empty optional. After the close the answer must be an error instead.
    pair.client->close(3);
    auto after_close = pair.client->try_open_uni();
    ASSERT_TRUE(after_close.has_value());
    EXPECT_FALSE(after_close->has_value());
}

TEST_P(Contract, DatagramsArriveAndTheSizeLimitHolds) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    auto max = pair.client->max_datagram_size();
    ASSERT_TRUE(max);
    // Other tests send payloads of 1100 bytes and depend on this minimum.
    EXPECT_GE(*max, 1100u);
    // Built with parentheses, so this is a buffer of one byte more than the maximum, filled with
    // ones, and not a two-element list.
    auto big = std::make_shared<const Bytes>(*max + 1, 1);
    EXPECT_THAT(pair.client->send_datagram(big), HoldsError(DatagramError::TooLarge));
    auto test = [&]() -> Task<void> {
        auto payload = std::make_shared<const Bytes>(pattern(1100));
        EXPECT_TRUE(pair.client->send_datagram(payload));
        auto got = co_await pair.server->recv_datagram();
        EXPECT_EQ(got.value_or(Bytes{}), *payload);
        EXPECT_TRUE(pair.server->send_datagram(payload));
        auto back = co_await pair.client->recv_datagram();
        EXPECT_EQ(back.value_or(Bytes{}), *payload);
    };
    run(io(), test());
    EXPECT_GE(pair.client->stats().datagrams_sent, 1u);
}

TEST_P(Contract, DatagramSendQueueDropsTheOldestBeyondItsBuffer) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_EQ(pair.client->datagram_send_buffer_size(), 1024u * 1024u);
    EXPECT_EQ(pair.client->datagram_send_space(), 1024u * 1024u);
    // Queued in one go, before the driver runs: 1000 × 1100 bytes exceed 1 MiB by 51,424 bytes.
    for (int i = 0; i < 1000; ++i)
        ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(1100, 1)));
    // 1,048,576 / 1100 leaves room for 953 whole datagrams, or 1,048,300 bytes, so 47 of the 1000
    // are evicted and 276 bytes stay free. The sends that caused the evictions still succeed: only
    // the counter tells of the loss.
    EXPECT_EQ(pair.client->stats().datagrams_evicted, 47u);
    EXPECT_EQ(pair.client->datagram_queued_bytes(), 953u * 1100u);
    EXPECT_EQ(pair.client->datagram_send_space(), 1024u * 1024u - 953u * 1100u);
}

TEST_P(Contract, ADatagramOfExactlyTheLargestSizeArrivesOneByteMoreIsRefused) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    auto max = pair.client->max_datagram_size();
    ASSERT_TRUE(max);
    auto largest = std::make_shared<const Bytes>(pattern(*max));
    auto over = std::make_shared<const Bytes>(pattern(*max + 1));
    // The oversized datagram is tried first, so that the delivery of the largest one also shows
    // that the refusal left the queue in order.
    EXPECT_THAT(pair.client->send_datagram(over), HoldsError(DatagramError::TooLarge));
    ASSERT_TRUE(pair.client->send_datagram(largest));
    auto got = run(io(), pair.server->recv_datagram());
    EXPECT_EQ(got.value_or(Bytes{}), *largest);
    // Neither the refusal nor the normal sending may be counted as an eviction.
    EXPECT_EQ(pair.client->stats().datagrams_evicted, 0u);
}

TEST_P(Contract, AFullDatagramSendQueueDropsTheOldestFirst) {
    TransportConfig small;
    // Exactly ten payloads of 1000 bytes fit, so the test also fixes that payload bytes alone are
    // counted, with no overhead per datagram.
    small.datagram_send_buffer = 10 * 1000;
    auto pair = connect_pair(*harness_, small, {});
    ASSERT_TRUE(pair.client && pair.server);
    // Fifteen datagrams of 1000 bytes queued before the driver runs: room for ten, so the first five go.
    for (std::uint8_t i = 0; i < 15; ++i)
        ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(1000, i)));
    EXPECT_EQ(pair.client->stats().datagrams_evicted, 5u);
    // Each payload is filled with its own number, so the first byte identifies it. The set leaves
    // the order of arrival out of the check.
    auto arrived = run(io(), [&]() -> Task<std::set<int>> {
        std::set<int> firsts;
        while (firsts.size() < 10) {
            auto got = co_await pair.server->recv_datagram();
            if (!got || got->empty()) break;
            firsts.insert((*got)[0]);
        }
        co_return firsts;
    }());
    EXPECT_EQ(arrived, (std::set<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_P(Contract, ADatagramLargerThanTheWholeSendBufferIsRefusedAndChangesNothing) {
    TransportConfig small;
    small.datagram_send_buffer = 500;
    auto pair = connect_pair(*harness_, small, {});
    ASSERT_TRUE(pair.client && pair.server);
    // Queued before the driver runs, so the queue still holds it when the larger one is refused.
    ASSERT_TRUE(pair.client->send_datagram(std::make_shared<const Bytes>(400, 1)));
    // Evicting the whole queue could not make room for 501 bytes in a buffer of 500. The size must
    // therefore be checked before anything is dropped, or the waiting 400 bytes would be lost for
    // nothing.
    EXPECT_THAT(pair.client->send_datagram(std::make_shared<const Bytes>(501, 2)),
                HoldsError(DatagramError::TooLarge));
    EXPECT_EQ(pair.client->datagram_queued_bytes(), 400u);
    EXPECT_EQ(pair.client->stats().datagrams_evicted, 0u);
}

TEST_P(Contract, DisabledDatagramsAreRefused) {
    TransportConfig off;
    // Clearing the client's receive buffer has two effects: the client's own sends are refused as
    // disabled, and the server learns that its peer takes no datagrams. The two sides report
    // different errors for it.
    off.datagram_receive_buffer.reset();
    auto pair = connect_pair(*harness_, off, {});
    ASSERT_TRUE(pair.client && pair.server);
    EXPECT_FALSE(pair.client->max_datagram_size());
    EXPECT_THAT(pair.client->send_datagram(std::make_shared<const Bytes>(10, 1)),
                HoldsError(DatagramError::Disabled));
    EXPECT_FALSE(pair.server->max_datagram_size());  // the peer allows none
    EXPECT_THAT(pair.server->send_datagram(std::make_shared<const Bytes>(10, 1)),
                HoldsError(DatagramError::UnsupportedByPeer));
}

TEST_P(Contract, CloseWithCodeReachesThePeerOnce) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    pair.client->close(6);
    pair.client->close(7);  // changes nothing
    // The first close sets the local error at once, before the loop runs, and the second must not
    // overwrite its code.
    EXPECT_EQ(pair.client->error(), (ConnectionError{CloseKind::LocallyClosed, 6}));
    auto peer = run(io(), pair.server->closed());
    // The same close looks different from the two ends: the closer sees it as local, the peer as
    // an application close carrying the code.
    EXPECT_EQ(peer, (ConnectionError{CloseKind::ApplicationClosed, 6}));
    auto after = run(io(), pair.client->open_uni());
    EXPECT_FALSE(after);
    EXPECT_THAT(pair.client->send_datagram(std::make_shared<const Bytes>(1, 1)),
                HoldsError(DatagramError::ConnectionLost));
}

TEST_P(Contract, ReleasingTheLastHandleClosesWithCodeZero) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // A weak reference, because a second shared one would keep the connection open and the release
    // below would close nothing.
    std::weak_ptr<Connection> weak = pair.client;
    auto watch = pair.server->close_watch();
    pair.client.reset();
    // With the connection gone there is no close reason left to read, so the wait returns an empty
    // optional at once. The peer's watch is what reports the code.
    EXPECT_EQ(run(io(), wait_closed(weak)), std::nullopt);  // already gone
    EXPECT_EQ(run(io(), watch->wait()), (ConnectionError{CloseKind::ApplicationClosed, 0}));
    // The watch outlives the connection it watched.
    pair.server.reset();
    EXPECT_TRUE(watch->error());
}

// An accepted attempt whose handshake completes while nobody waits on it (an accept path that gave up on it
// at its deadline) is closed when its Connecting is released, as the last handle would close it: a
// connection nobody holds must not stay open for the peer.
TEST_P(Contract, ReleasingACompletedButUntakenAttemptClosesTheConnection) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    // Kept outside the coroutine so that the attempt stays alive after the dial has completed and
    // can be released at a chosen moment.
    std::unique_ptr<Connecting> accepted;
    auto test = [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
        for (;;) {
            auto incoming = co_await server->accept_next();
            if (!incoming) co_return std::unexpected(ConnectionError{CloseKind::LocallyClosed, 0});
            // An attempt without a validated address is sent back with a retry and returns through
            // accept_next with its token. If the retry fails, the attempt is accepted as it is.
            if (!incoming->validated() && incoming->retry()) continue;
            auto taken = incoming->accept({});
            require_value(taken);
            accepted = std::move(*taken);
            break;
        }
        co_return co_await (*connecting)->established();  // completes without the server's established()
    };
    auto dialled = run(io(), test());
    ASSERT_THAT(dialled, HoldsValue());
    // The dialling side can complete before the server has handled the client's last handshake
    // message. This gives the server time to complete too, so that a finished attempt is released
    // and not one still in progress.
    settle(io(), std::chrono::milliseconds(100));
    // Holding the attempt without waiting on it must not close the connection; only the release
    // that follows may.
    EXPECT_FALSE((*dialled)->error());
    accepted.reset();
    EXPECT_EQ(run(io(), (*dialled)->closed()), (ConnectionError{CloseKind::ApplicationClosed, 0}));
}

TEST_P(Contract, ClosedIsAwaitableThroughAWeakReference) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    std::weak_ptr<Connection> weak = pair.server;
    auto test = [&]() -> Task<std::optional<ConnectionError>> {
        auto waiter = wait_closed(weak);
        // The connection is still held by the pair, so the weak reference can be resolved and the
        // wait yields the peer's code instead of an empty optional.
        pair.client->close(5);
        co_return co_await std::move(waiter);
    };
    EXPECT_EQ(run(io(), test()), (ConnectionError{CloseKind::ApplicationClosed, 5}));
}

TEST_P(Contract, EndpointCloseClosesEveryConnectionWithCodeZero) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    // Closing the server's endpoint reaches both ends: the client sees an application close with
    // code 0, while the server's own handle reports a local close.
    run(io(), pair.server_endpoint->close());
    EXPECT_TRUE(pair.server_endpoint->is_closed());
    run(io(), pair.server_endpoint->closed_signal());  // completed, and stays so
    EXPECT_EQ(run(io(), pair.client->closed()), (ConnectionError{CloseKind::ApplicationClosed, 0}));
    EXPECT_EQ(pair.server->error(), (ConnectionError{CloseKind::LocallyClosed, 0}));
    // A null pointer is how accept_next says that the endpoint is closed. It must return instead
    // of waiting, or an accept loop would hang at shutdown.
    EXPECT_EQ(run(io(), pair.server_endpoint->accept_next()), nullptr);
    EXPECT_FALSE(pair.server_endpoint->connect(harness_->address_of(*pair.client_endpoint), kAlpn, {}));
}

TEST_P(Contract, RefusedAttemptFailsTheDialWithConnectionRefused) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    auto test = [&]() -> Task<ConnResult<std::shared_ptr<Connection>>> {
        auto incoming = co_await server->accept_next();
        EXPECT_TRUE(incoming);
        EXPECT_FALSE(incoming->validated());
        incoming->refuse();
        // The dial is awaited only after the refusal, so its outcome must be kept until someone
        // asks for it.
        co_return co_await (*connecting)->established();
    };
    auto result = run(io(), test());
    ASSERT_FALSE(result);
    // QUIC's transport code 0x2 is CONNECTION_REFUSED. It arrives as a close by the peer, not as
    // an application close.
    EXPECT_THAT(result, HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0x2})));
}

TEST_P(Contract, RetriedAttemptComesBackValidated) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(connecting);
    auto test = [&]() -> Task<bool> {
        auto first = co_await server->accept_next();
        EXPECT_FALSE(first->validated());
        EXPECT_TRUE(first->retry());
        auto second = co_await server->accept_next();
        EXPECT_TRUE(second->validated());
        // The failed retry must leave the attempt usable, since it is accepted right after.
        EXPECT_THAT(second->retry(), HoldsError(P2pError::CannotRetry));  // a token was already used
        auto accepted = second->accept({});
        require_value(accepted);
        // Both halves are awaited together because each side's handshake needs the other's
        // messages to make progress.
        auto [c, s] = co_await ((*connecting)->established() && (*accepted)->established());
        EXPECT_THAT(c, HoldsValue());
        EXPECT_THAT(s, HoldsValue());
        co_return c&& s;
    };
    EXPECT_TRUE(run(io(), test()));
}

TEST_P(Contract, TheScreenDropsAttemptsWithATokenUnseenAndNeverSeesThoseWithout) {
    auto server = harness_->endpoint(1);
    auto first_client = harness_->endpoint(2);
    auto second_client = harness_->endpoint(3);
    std::vector<RemoteAddress> screened;
    // Returning true drops the attempt. The callback writes to a local vector by reference, so
    // that vector has to live as long as the screen is installed; the test removes the screen
    // before it ends.
    server->set_attempt_screen([&](const RemoteAddress& remote) {
        screened.push_back(remote);
        return true;
    });
    auto first = first_client->connect(harness_->address_of(*server), kAlpn, {});
    ASSERT_TRUE(first);
    auto test = [&]() -> Task<void> {
        auto attempt = co_await server->accept_next();
        EXPECT_FALSE(attempt->validated());  // no token: not screened, and retried as usual
        EXPECT_TRUE(attempt->retry());
        // The repeat with its token is dropped: the next attempt to arrive is the second client's.
        while (screened.empty()) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        // Dialled only once the screen has recorded the first client's repeat. Whatever
        // accept_next returns now can be attributed: the second client if the drop worked, the
        // first if it did not.
        auto second = second_client->connect(harness_->address_of(*server), kAlpn, {});
        EXPECT_TRUE(second);
        auto next = co_await server->accept_next();
        EXPECT_FALSE(next->validated());
        EXPECT_EQ(std::get<SocketAddr>(next->remote()), second_client->local_addresses().front());
        // Without the screen the second client's repeat comes through validated.
        server->set_attempt_screen({});
        EXPECT_TRUE(next->retry());
        auto validated = co_await server->accept_next();
        EXPECT_TRUE(validated->validated());
        EXPECT_EQ(std::get<SocketAddr>(validated->remote()), second_client->local_addresses().front());
        validated->ignore();
    };
    run(io(), test());
    // Exactly one entry covers both halves of the rule: the two first attempts without a token
    // left no trace, and the second client's repeat came after the screen was removed.
    ASSERT_EQ(screened.size(), 1u);
    EXPECT_EQ(std::get<SocketAddr>(screened.front()), first_client->local_addresses().front());
}

TEST_P(Contract, IncomingShowsTheRemoteAddress) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    auto connecting = client->connect(harness_->address_of(*server), kAlpn, {});
    auto incoming = run(io(), server->accept_next());
    ASSERT_TRUE(incoming);
    auto remote = incoming->remote();
    ASSERT_TRUE(std::holds_alternative<SocketAddr>(remote));
    // The address is compared with the client's own first local address, which is what the server
    // should see on a direct path.
    EXPECT_EQ(std::get<SocketAddr>(remote), client->local_addresses().front());
    incoming->ignore();
}

TEST_P(Contract, StatisticsAndPathsDescribeTheConnection) {
    auto pair = connect_pair(*harness_);
    ASSERT_TRUE(pair.client && pair.server);
    auto test = [&]() -> Task<void> {
        auto s = co_await pair.client->open_uni();
        EXPECT_TRUE(co_await (*s)->write_all(pattern(50'000)));
        EXPECT_TRUE((*s)->finish());
        auto r = co_await pair.server->accept_uni();
        EXPECT_TRUE(co_await read_to_end(**r));
        // Waits until the sending side is done with the stream, so the statistics read afterwards
        // cover the whole transfer.
        EXPECT_TRUE(co_await (*s)->stopped());
    };
    run(io(), test());
    auto stats = pair.client->stats();
    EXPECT_GT(stats.rtt.count(), 0);
    EXPECT_GT(stats.cwnd, 0u);
    // 50,000 bytes of stream data at about 1400 per datagram take some 36 datagrams. The bound of
    // 30 leaves slack for somewhat larger packets.
    EXPECT_GT(stats.udp_datagrams_sent, 30u);
    EXPECT_GT(stats.udp_bytes_sent, 50'000u);
    EXPECT_GT(pair.server->stats().udp_bytes_received, 50'000u);
    auto paths = pair.client->paths();
    ASSERT_EQ(paths.paths.size(), 1u);
    EXPECT_EQ(paths.selected, paths.paths[0].id);
    EXPECT_EQ(paths.paths[0].kind, PathKind::Direct);
    EXPECT_EQ(paths.paths[0].remote, pair.server_endpoint->local_addresses().front());
    // The path watch ends with the connection.
    pair.client->close(0);
    // The wait must complete because the connection is closed; otherwise this run() would not
    // return and anyone watching the paths would be stuck.
    run(io(), pair.client->path_changed());
}

TEST_P(Contract, DiallerRejectsAPeerWithAnotherKey) {
    auto server = harness_->endpoint(1);
    auto client = harness_->endpoint(2);
    // The server's real key is 1's; the dial names 3's key.
    auto [c, s] = attempt(*harness_, *client, *server, key_from(3).public_key(), kAlpn);
    ASSERT_FALSE(c);
    // QUIC reports a TLS alert as 0x100 plus its number: bad_certificate is 42, or 0x2a, which
    // gives 0x12a. The client detects the mismatch itself, so its error is a local transport
    // error, while the server receives the same code as a close by the peer.
    EXPECT_THAT(c,
                HoldsError((ConnectionError{CloseKind::TransportError, 0x12a})));  // bad_certificate, locally
    ASSERT_FALSE(s);
    EXPECT_THAT(s, HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0x12a})));
}

TEST_P(Contract, ProtocolMustMatchExactly) {
    // Neither name in the server's list equals the protocol that the client asks for, and a merely
    // similar name must not be taken for a match.
    auto server = harness_->endpoint(1, {bytes_of("other/1"), bytes_of("test/p2p/10")});
    auto client = harness_->endpoint(2);
    auto [c, s] = attempt(*harness_, *client, *server, server->id(), kAlpn);
    ASSERT_FALSE(c);
    // Alert 120 is 0x78, hence 0x178. This time the server rejects the handshake, so it is the
    // client that sees a close by its peer.
    EXPECT_THAT(
        c, HoldsError((ConnectionError{CloseKind::ConnectionClosed, 0x178})));  // no_application_protocol
    EXPECT_FALSE(s);
}

TEST_P(Contract, DialRefusesAnInvalidKey) {
    auto client = harness_->endpoint(2);
    PeerAddr bad{
        PeerId{}, std::nullopt, {SocketAddr(asio::ip::address_v4::loopback(), 9)}};  // all zero: small order
    // The refusal comes from connect() itself, before the loop runs, so nothing has to listen at
    // the address given.
    auto result = client->connect(bad, kAlpn, {});
    ASSERT_FALSE(result);
    EXPECT_THAT(result, HoldsError(P2pError::InvalidKey));
}

// Runs every test above once per factory in the list, with the implementation's name in the test
// name so that a failure shows which one broke the contract.
INSTANTIATE_TEST_SUITE_P(Implementations, Contract, kImplementations, implementation_name);

}  // namespace
}  // namespace qm::p2p::testing
