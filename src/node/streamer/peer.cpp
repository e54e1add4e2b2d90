/*
 * Serves one viewer's connection: it waits for the viewer to open its control stream, then runs
 * passes, each of which waits on the enabled sources at once and handles one winner. What comes in
 * is judged and goes out as a peer message carrying the viewer's number; orders come back as
 * commands. Datagrams, anomalies and the close reason are watched only once the Authenticate
 * command has run. Each handler answers Go or End, and End from setup or from a pass leads to the
 * same teardown.
 */
#include "node/streamer/peer.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "node/streamer/intake.hpp"
#include "node/streamer/maybe_source.hpp"
#include "rt/select.hpp"
#include "rt/task.hpp"
#include "rt/timer.hpp"
#include "transport/control/control_stream.hpp"
#include "transport/fec/link_fec.hpp"

namespace qm::node::streamer {
namespace {

using asio::experimental::awaitable_operators::operator||;

// Go means the task lives on, even after a protocol violation; End leaves the loop for end().
enum class Next : std::uint8_t { Go, End };

// Holds the context by reference, so the context must outlive the run. Its coroutines run one
// after another, so the fields need no lock.
class PeerRun {
  public:
    PeerRun(PeerContext& context, asio::any_io_executor executor)
        : c_(context),
          executor_(std::move(executor)),
          clock_(rt::clock_for(executor_)),
          rng_(context.select_seed) {}

    asio::awaitable<void> run() {
        // Without a link nothing can be closed or reported, so even end() is skipped.
        if (!c_.link) co_return;
        // Every await's result is taken into a variable first (g++ 12 and awaits inside conditions).
        const Next set_up = co_await setup();
        // A setup that ended has already sent whatever message was due, so the loop is skipped and
        // only the teardown remains.
        if (set_up == Next::Go) {
            for (;;) {
                const Next next = co_await pass();
                if (next == Next::End) break;
            }
        }
        end();
    }

  private:
    // Waits while the channel is full, which holds up the whole pass; used for messages that must
    // not be lost. End means the receiving side is gone.
    asio::awaitable<Next> send(PeerPayload payload) {
        // Arguments of an awaited call are named objects, never temporaries: g++ 12 destroys a temporary
        // argument of a coroutine call inside a co_await twice.
        PeerMessage message{c_.viewer, std::move(payload)};
        auto sent = co_await c_.messages.send(std::move(message));
        co_return sent ? Next::Go : Next::End;
    }
    // Offered once: a full channel loses the message, a closed one ends the task.
    Next offer(PeerPayload payload) {
        auto sent = c_.messages.try_send(PeerMessage{c_.viewer, std::move(payload)});
        return !sent && sent.error().error == rt::RtError::Closed ? Next::End : Next::Go;
    }

    void close_with(std::uint32_t code) { transport::close_connection_with_code(c_.link, code); }

    // Waits for the viewer's control stream or a command.
    asio::awaitable<Next> setup() {
        const auto connection = c_.link->connection();
        for (;;) {
            // Checked before every wait, because the control state may already be taken or broken
            // before this task has claimed it; no stream can be accepted then.
            if (c_.link->control_state() != transport::kControlNone) {
                {
                    PeerPayload message = peer_message::LinkClosed{};
                    (void)co_await send(std::move(message));
                }
                co_return Next::End;
            }
            // Declared before the wait it belongs to, so it is destroyed after it.
            auto owner = connection->waits_owner();
            auto incoming = connection->incoming_bi();
            auto picked = co_await rt::select(rt::SelectOrder::random(rng_), rt::branch(incoming),
                                              rt::branch(c_.commands));
            if (picked.index() == 0) {
                auto opened = std::move(std::get<0>(picked));
                if (!opened) {
                    {
                        PeerPayload message = peer_message::LinkClosed{};
                        (void)co_await send(std::move(message));
                    }
                    co_return Next::End;
                }
                // The refused claim closes the connection but returns Go: control_ stays empty and
                // reading_ false, so the passes that follow read no records and the task stays
                // until a command or the closing of the command channel ends it.
                if (!c_.link->claim_control()) {
                    c_.link->break_control();
                    close_with(transport::kCloseControlRules);
                    {
                        PeerPayload message = peer_message::Anomaly{kAnomalyProtocol};
                        co_return co_await send(std::move(message));
                    }
                }
                // The guard cancels the spawned control task when it is reset, so that task cannot
                // outlive this run.
                control_guard_ =
                    rt::AbortOnDrop<void>(rt::spawn(executor_, transport::control_stream_task(c_.link.link)));
                control_.emplace(transport::new_control_channel(c_.link.link, std::move(opened->send),
                                                                std::move(opened->recv), clock_->now()));
                reading_ = true;
                co_return Next::Go;
            }
            auto command = std::move(std::get<1>(picked));
            // A closed command channel means the viewer's entry is gone, so the task ends without
            // a message.
            if (!command) co_return Next::End;
            if (auto* close = std::get_if<peer_command::Close>(&*command)) {
                close_with(close->code);
                co_return Next::End;
            }
            // A record with no stream to write it to, or an authentication before the greeting: dropped.
        }
    }

    asio::awaitable<Next> pass() {
        // The wait comes first because its stream and deadline are taken from it and must be
        // destroyed before it.
        std::optional<transport::ControlRecordWait> wait;
        std::optional<transport::ControlRecordWait::Stream> record_stream;
        std::optional<transport::ControlRecordWait::Deadline> record_deadline;
        if (reading_) {
            wait.emplace(control_->recv, executor_);
            record_stream = wait->stream();
            record_deadline = wait->deadline();
        }
        // A source that is not enabled is passed as null, which keeps the number of branches, and
        // so the index of each, the same in every pass.
        auto records = maybe(record_stream ? &*record_stream : nullptr);
        auto late_records = maybe(record_deadline ? &*record_deadline : nullptr);
        auto datagrams = maybe(datagrams_ ? &*datagrams_ : nullptr);
        auto path = maybe(c_.path_watch ? &*c_.path_watch : nullptr);
        auto anomalies = maybe(anomaly_watch_ ? &*anomaly_watch_ : nullptr);
        auto closed = maybe(closed_ ? &closed_->handle() : nullptr);
        // The order of the branches fixes the case numbers below: records 0, deadline 1, datagrams
        // 2, path 3, anomalies 4, close 5, commands 6. A new branch must move them along.
        auto picked =
            co_await rt::select(rt::SelectOrder::random(rng_), maybe_branch(records),
                                maybe_branch(late_records), maybe_branch(datagrams), maybe_branch(path),
                                maybe_branch(anomalies), maybe_branch(closed), rt::branch(c_.commands));
        switch (picked.index()) {
            case 0:
                co_return co_await on_record(std::move(std::get<0>(picked)));
            // A passed deadline yields the same result type as a read, so on_record classifies
            // both.
            case 1:
                co_return co_await on_record(std::move(std::get<1>(picked)));
            case 2:
                co_return co_await on_datagram(std::move(std::get<2>(picked)));
            case 3:
                // The watch's sender is gone. Dropping the watch disables the branch; kept, it
                // could win again at once in every pass.
                if (!std::get<3>(picked)) {
                    c_.path_watch.reset();
                    co_return Next::Go;
                }
                {
                    PeerPayload message = peer_message::PathChanged{c_.path_watch->borrow()};
                    co_return co_await send(std::move(message));
                }
            case 4:
                if (!std::get<4>(picked)) {
                    anomaly_watch_.reset();
                    co_return Next::Go;
                }
                co_return co_await on_anomalies();
            case 5: {
                PeerPayload message = peer_message::LinkClosed{};
                (void)co_await send(std::move(message));
            }
                co_return Next::End;
            default: {
                auto command = std::move(std::get<6>(picked));
                if (!command) co_return Next::End;
                co_return co_await on_command(std::move(*command));
            }
        }
    }

    // Reading stops for good, but the link stays open and the task goes on: the receiver of the
    // anomaly decides what happens to the viewer.
    asio::awaitable<Next> violation() {
        reading_ = false;
        {
            PeerPayload message = peer_message::Anomaly{kAnomalyProtocol};
            co_return co_await send(std::move(message));
        }
    }

    asio::awaitable<Next> on_record(transport::ControlReadResult result) {
        if (!result) {
            // A failed read is either the viewer breaking the rules, which keeps the task alive,
            // or the loss of the link, which ends it.
            if (classify_read_failure(result.error()) == ReadFailure::Violation)
                co_return co_await violation();
            reading_ = false;
            {
                PeerPayload message = peer_message::LinkClosed{};
                (void)co_await send(std::move(message));
            }
            co_return Next::End;
        }
        if (!*result) co_return co_await violation();  // the viewer finished its side
        // next_seq_ is handed in here and nowhere else, so one count runs through all records of
        // the connection.
        auto verdict = judge_control_record(next_seq_, **result);
        if (auto* hello = std::get_if<proto::Hello>(&verdict)) {
            PeerPayload message = peer_message::Hello{std::move(*hello)};
            co_return co_await send(std::move(message));
        }
        if (auto* b = std::get_if<NoticeBRecord>(&verdict)) {
            PeerPayload message = peer_message::NoticeB{b->stream_field};
            co_return co_await send(std::move(message));
        }
        if (std::holds_alternative<NoticeCRecord>(verdict)) {
            // No record is read after this one, while commands and datagrams are still served.
            reading_ = false;
            {
                PeerPayload message = peer_message::NoticeC{};
                co_return co_await send(std::move(message));
            }
        }
        co_return co_await violation();
    }

    asio::awaitable<Next> on_datagram(transport::LinkDatagramResult result) {
        if (!result) {
            {
                PeerPayload message = peer_message::LinkClosed{};
                (void)co_await send(std::move(message));
            }
            co_return Next::End;
        }
        auto verdict = judge_datagram(*result);
        if (auto* feedback = std::get_if<proto::Feedback>(&verdict)) {
            // shared_ is set here, since the datagram source exists only after authenticate().
            const auto now = transport::path_stats_snapshot(*shared_);
            const auto figures = feedback_figures(stats_baseline_, now);
            // The baseline moves on even if the offer below loses the message, so the next report
            // measures from this one.
            stats_baseline_ = now;
            co_return offer(
                peer_message::Feedback{figures.bytes_sent, figures.rtt_us, figures.loss_ppm, *feedback});
        }
        if (auto* ping = std::get_if<proto::ClockPing>(&verdict)) {
            // Offered rather than sent, like feedback: a busy receiver costs a reply but does not
            // hold up this task.
            co_return offer(peer_message::ClockPing{ping->t0_us, ping->ping_id});
        }
        {
            PeerPayload message = peer_message::Anomaly{kAnomalyDatagram};
            co_return co_await send(std::move(message));
        }
    }

    // A watch holds just the latest value, so one wake-up can cover several changes. Comparing
    // with the last value seen yields a message for each reason found.
    asio::awaitable<Next> on_anomalies() {
        const transport::LinkAnomalies now = anomaly_watch_->borrow_and_mark_seen();
        const auto reasons = anomaly_reasons(last_anomalies_, now);
        last_anomalies_ = now;
        for (const std::uint8_t reason : reasons) {
            PeerPayload message = peer_message::Anomaly{reason};
            const Next next = co_await send(std::move(message));
            if (next == Next::End) co_return Next::End;
        }
        co_return Next::Go;
    }

    asio::awaitable<Next> on_command(PeerCommand command) {
        if (auto* record = std::get_if<peer_command::SendRecord>(&command)) {
            // Dropped without an error when no control stream was set up or the record carries no
            // bytes.
            if (!control_ || !record->bytes) co_return Next::Go;
            const std::span<const std::uint8_t> bytes(record->bytes->data(), record->bytes->size());
            // The first to finish cancels the other. No other source is served during the write,
            // so the time limit also bounds how long a stalled viewer can block this task.
            auto raced = co_await (transport::write_control_record(control_->send, bytes) ||
                                   rt::sleep_for(kControlWriteLimit));
            if (raced.index() == 0 && std::get<0>(raced)) co_return Next::Go;
            // Only the timeout closes with this code; a failed write goes straight to the message.
            if (raced.index() == 1) close_with(transport::kCloseControlRules);
            {
                PeerPayload message = peer_message::LinkClosed{};
                (void)co_await send(std::move(message));
            }
            co_return Next::End;
        }
        if (std::holds_alternative<peer_command::Authenticate>(command)) co_return co_await authenticate();
        const auto code = std::get<peer_command::Close>(command).code;
        // The stream is finished while the connection still stands, as nothing can be written
        // after the close.
        if (control_) (void)co_await transport::finish_control_stream(control_->send);
        close_with(code);
        co_return Next::End;
    }

    asio::awaitable<Next> authenticate() {
        // shared_ doubles as the mark that authentication was done, so a repeated command changes
        // nothing and sends no second LinkAttached.
        if (shared_) co_return Next::Go;
        if (c_.admission) {
            c_.admission->record_authenticated(*c_.link, clock_->now());
        } else {
            (void)c_.link->mark_authenticated();
        }
        shared_ = c_.link;
        transport::reset_fec_link(shared_.link, transport::FecStreamSetting{}, executor_);
        // The present value is marked as seen, so only a later change wakes the branch.
        anomaly_watch_.emplace(shared_->subscribe_anomalies());
        (void)anomaly_watch_->borrow_and_mark_seen();
        // The first feedback report is measured from this moment, not from the start of the
        // connection.
        stats_baseline_ = transport::path_stats_snapshot(*shared_);
        datagrams_.emplace(shared_.link, executor_);
        // A task of its own waits for the close; its handle is the branch that ends the loop.
        closed_.emplace(rt::spawn(executor_, transport::conn_close_reason(shared_)));
        {
            // Sent last, so the link's FEC state, watches and baseline are ready before the
            // receiver gets the handle.
            PeerPayload message = peer_message::LinkAttached{shared_};
            co_return co_await send(std::move(message));
        }
    }

    // Runs on every way out of the loop, also after a Close command has closed with its own code.
    // The close comes first, then the readers and watches go, then the control channel before the
    // task that serves it, and this run's link handle last.
    void end() {
        close_with(transport::kCloseReleased);
        closed_.reset();
        datagrams_.reset();
        anomaly_watch_.reset();
        control_.reset();
        control_guard_.reset();
        shared_ = {};
    }

    PeerContext& c_;
    asio::any_io_executor executor_;
    std::shared_ptr<rt::Clock> clock_;
    rt::SelectRng rng_;
    std::optional<transport::ControlChannel> control_;
    // True while control records are read; after turning false it is never set again, as only
    // setup() sets it.
    bool reading_{false};
    std::optional<rt::AbortOnDrop<void>> control_guard_;
    // Empty until authenticated; c_.link serves the steps before that.
    transport::LinkHandle shared_;
    std::optional<rt::WatchReceiver<transport::LinkAnomalies>> anomaly_watch_;
    transport::LinkAnomalies last_anomalies_{};
    transport::PathStatsSnapshot stats_baseline_{};
    std::uint32_t next_seq_{0};
    std::optional<transport::LinkDatagramSource> datagrams_;
    std::optional<rt::AbortOnDrop<transport::CloseReason>> closed_;
};

// The run lives in this frame and refers to the caller's context, so the caller must await it to
// its end.
asio::awaitable<void> run_peer(PeerContext& context, asio::any_io_executor executor) {
    PeerRun run(context, std::move(executor));
    co_await run.run();
}

}  // namespace

// Takes the context by value: the spawned task then owns everything the run refers to.
asio::awaitable<void> viewer_peer_task(PeerContext context) {
    auto executor = co_await asio::this_coro::executor;
    co_await run_peer(context, executor);
    // The context goes with the frame: the guard, the link, the watches and both channel ends.
}

}  // namespace qm::node::streamer
