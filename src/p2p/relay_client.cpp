/*
 * Runs one coroutine, Core::run, that walks the relay list, holds the first session it gets until
 * that ends, then backs off and starts again from the first relay. The RelayClient handle and the
 * coroutine share the Core: the handle reads `session` and `home` and sets `closed`, while run()
 * alone opens and drops sessions. Progress goes out through set_state, which edits one entry of
 * the watched status list. Nothing here is locked, so the handle has to be used where it cannot
 * run at the same time as the coroutine.
 */
#include "p2p/relay_client.hpp"

#include <random>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "p2p/relay_timing.hpp"

namespace qm::p2p {
namespace {

// Entries stand in the order of `relays`, so one index serves both lists; set_state and run()
// depend on that.
std::vector<RelayStatus> initial_status(const std::vector<RelayTarget>& relays) {
    std::vector<RelayStatus> out;
    for (const auto& r : relays) out.push_back(RelayStatus{r.url, RelayState::Disconnected, std::nullopt});
    return out;
}

}  // namespace

struct RelayClient::Core : std::enable_shared_from_this<RelayClient::Core> {
    Core(asio::any_io_executor executor, RelayClientOptions options, std::shared_ptr<const proto::Signer> signer)
        : executor(std::move(executor)), options(std::move(options)), signer(std::move(signer)) {
        // `this->` is needed: plain `options` names the constructor's parameter, which has already
        // been moved from.
        auto ends = rt::watch<std::vector<RelayStatus>>(initial_status(this->options.relays));
        status_tx = std::move(ends.sender);
        status_rx = std::move(ends.receiver);
    }
    asio::awaitable<void> run();
    asio::awaitable<std::vector<asio::ip::address>> resolve(const RelayTarget& target);
    void set_state(std::size_t index, RelayState state, std::optional<RelayFailure> failure);
    void close() {
        closed.set();
        if (session) session->close();
    }

    asio::any_io_executor executor;
    RelayClientOptions options;
    std::shared_ptr<const proto::Signer> signer;
    rt::WatchSender<std::vector<RelayStatus>> status_tx;
    rt::WatchReceiver<std::vector<RelayStatus>> status_rx;
    // Set and cleared together with `home`, with no suspension in between, so other coroutines on
    // the executor see both or neither.
    std::unique_ptr<RelayConnection> session;
    std::optional<std::size_t> home;
    rt::Event closed;
};

std::unique_ptr<RelayClient> RelayClient::start(asio::any_io_executor executor, RelayClientOptions options,
                                                std::shared_ptr<const proto::Signer> signer) {
    auto core = std::make_shared<Core>(executor, std::move(options), std::move(signer));
    asio::co_spawn(executor, core->run(), asio::detached);
    return std::make_unique<RelayClient>(std::move(core));
}

RelayClient::~RelayClient() { core_->close(); }

rt::WatchReceiver<std::vector<RelayStatus>> RelayClient::status() const { return core_->status_rx; }

std::optional<std::string> RelayClient::home_relay() const {
    if (!core_->home || !core_->session) return std::nullopt;
    return core_->options.relays[*core_->home].url;
}

RelayConnection* RelayClient::session() const { return core_->session.get(); }

void RelayClient::close() { core_->close(); }

void RelayClient::Core::set_state(std::size_t index, RelayState state, std::optional<RelayFailure> failure) {
    status_tx.send_if_modified([&](std::vector<RelayStatus>& list) {
        // A call without a failure keeps the earlier one, so a relay that failed with Connect
        // still shows that while it is Connecting again; reaching Connected clears it. An entry
        // that would stay the same returns false and is left alone.
        RelayStatus next{list[index].url, state, failure ? failure : list[index].last_failure};
        if (state == RelayState::Connected) next.last_failure.reset();
        if (list[index] == next) return false;
        list[index] = std::move(next);
        return true;
    });
}

// An address literal skips the resolver. A missing resolver or a failed lookup gives an empty
// list, which RelayConnection::connect reports as RelayFailure::Resolve.
asio::awaitable<std::vector<asio::ip::address>> RelayClient::Core::resolve(const RelayTarget& target) {
    asio::error_code ec;
    auto literal = asio::ip::make_address(target.host, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    if (!options.resolver) co_return std::vector<asio::ip::address>{};
    auto resolved = co_await options.resolver->resolve(target.host);
    if (!resolved) co_return std::vector<asio::ip::address>{};
    co_return *resolved;
}

asio::awaitable<void> RelayClient::Core::run() {
    // Keeps the Core alive while this coroutine is suspended, even after the handle has been
    // destroyed.
    auto self = shared_from_this();
    std::minstd_rand jitter(std::random_device{}());
    auto clock = rt::clock_for(executor);
    while (!closed.is_set() && !options.relays.empty()) {
        rt::Instant started = clock->now();
        bool held_session = false;
        for (std::size_t i = 0; i < options.relays.size() && !closed.is_set(); ++i) {
            const auto& target = options.relays[i];
            set_state(i, RelayState::Connecting, std::nullopt);
            RelayDialOptions dial;
            dial.host = target.host;
            dial.port = target.port;
            dial.addresses = co_await resolve(target);
            dial.ca_file = options.ca_file;
            dial.step_timeout = options.step_timeout;
            dial.ping_interval = options.ping_interval;
            auto attempt = co_await RelayConnection::connect(std::move(dial), signer);
            // close() does not reach into a running connect(), so `closed` is looked at again once
            // it returns. A connection that was opened meanwhile ends with `attempt`, through its
            // destructor.
            if (closed.is_set()) {
                set_state(i, RelayState::Disconnected, std::nullopt);
                break;
            }
            if (!attempt) {
                set_state(i, RelayState::Disconnected, attempt.error());
                // A refused attempt moves to the next relay at once; the back-off applies after
                // the whole list has failed or a session has ended.
                continue;
            }
            // The home relay: kept until its session ends or the client closes.
            session = std::move(*attempt);
            home = i;
            started = clock->now();
            set_state(i, RelayState::Connected, std::nullopt);
            held_session = true;
            (void)co_await rt::select(rt::SelectOrder::fixed(), rt::branch(closed), rt::branch(session->end_signal()));
            // Read before the reset below, which destroys the session. After the client's own
            // close() this is Closed, unless the session had failed earlier.
            auto why = session->failure().value_or(RelayFailure::Closed);
            session->close();
            session.reset();
            home.reset();
            set_state(i, RelayState::Disconnected, why);
            break;
        }
        if (closed.is_set()) break;
        // The back-off is told how long the session lasted, counted from its login and not from
        // the start of the round; a round in which no relay accepted counts as 0 ms.
        auto held = held_session ? std::chrono::duration_cast<std::chrono::milliseconds>(clock->now() - started)
                                 : std::chrono::milliseconds(0);
        options.backoff.attempt_ended(held);
        auto delay = options.backoff.next_delay(std::uniform_real_distribution<double>(0, 1)(jitter));
        if (!co_await sleep_unless(closed, delay)) break;
    }
    // Covers each way out of the loop. Passing no failure leaves the last one of each relay
    // readable.
    for (std::size_t i = 0; i < options.relays.size(); ++i) set_state(i, RelayState::Disconnected, std::nullopt);
}

}  // namespace qm::p2p
