/*
 * Runs the viewer task on its own runtime thread and leaves the outer ends of its channels to the
 * test, which thus plays the page, the player and the watch tasks. start() builds the channels and
 * spawns the task, and has to come before any sending or waiting. Commands go in through send(),
 * and events come back through next() or drain(). A confirmed watch leads the task to the scripted
 * player start and to scripted_watch, which enters itself in WatchScript, where watch() finds it.
 * Both threads use these scripts, so their mutexes guard what changes while the task runs.
 */
#pragma once
// The viewer task on a real runtime thread with a virtual clock, a scripted player and scripted watch tasks.

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "node/viewer/task.hpp"
#include "proto/invite.hpp"
#include "proto/signer.hpp"
#include "rt/runtime.hpp"
#include "rt/select.hpp"

namespace qm::node::viewer::testing {

using namespace std::chrono_literals;

// The viewer's wall clock stands still at this value; whether a ticket has expired is judged
// against it and not against the real time.
inline constexpr std::uint64_t kNowSeconds = 1'800'000'000;

// A streamer's key from a one-byte seed.
inline proto::PeerId streamer_key(std::uint8_t seed) {
    // All bytes but the first stay zero, so equal seeds give equal keys and a test can name a
    // streamer by a small number.
    std::array<std::uint8_t, 32> bytes{};
    bytes[0] = seed;
    return proto::Ed25519Signer(bytes).public_key();
}

inline proto::Ticket ticket_of(std::uint8_t seed, std::optional<std::string> name = "Alice",
                               std::optional<std::string> relay = std::nullopt) {
    proto::Ticket ticket;
    ticket.peer_id = streamer_key(seed);
    ticket.stream_token.bytes[0] = seed;
    ticket.expires_at = kNowSeconds + 600;
    ticket.relay_url = std::move(relay);
    ticket.name = std::move(name);
    ticket.addrs = {{proto::IpAddress::v4(11, 0, 0, seed), 7000}};
    return ticket;
}

inline std::string invite_of(const proto::Ticket& ticket) {
    // A ticket that can't be encoded gives an empty text instead of stopping the test here.
    auto link = proto::encode_invite(ticket);
    return link ? std::string(link->data(), link->size()) : std::string();
}

// Every player operation the viewer made, as text, and what the next ones answer.
struct ScriptedPlayer final : PlayerControl {
    // Guards the lists and answers below, which the viewer's thread fills and reads while the test
    // looks at them.
    std::mutex mutex;
    std::vector<std::string> calls;
    std::vector<TileSpec> specs;
    std::vector<media::TileStats> overlays;
    // As long as this is set, add_tile answers with this error.
    std::optional<media::MediaErrorKind> refuse_tiles;
    TileNumbers numbers;
    bool mixer{true};
    // Counts up over the life of this object and is never reset, so a number identifies one tile
    // even after it was removed.
    TileId next_tile{1};

    // Takes the mutex itself. A method that already holds it, such as add_tile, has to append to
    // `calls` directly, or it would lock the same mutex twice.
    void note(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
    std::vector<std::string> take_calls() {
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }

    std::expected<TileId, media::MediaError> add_tile(const TileSpec& description) override {
        std::lock_guard lock(mutex);
        // Recorded before the refusal, so a refused tile still leaves its spec, but no "add" call
        // and no used number.
        specs.push_back(description);
        if (refuse_tiles) return std::unexpected(media::MediaError{*refuse_tiles});
        calls.push_back("add " + std::to_string(next_tile));
        return next_tile++;
    }
    void remove_tile(TileId t) override { note("remove " + std::to_string(t)); }
    std::expected<void, media::MediaError> set_layout(std::span<const StagePlacement> p) override {
        // Keeps only the number of placements; a test can't see their positions here.
        note("layout " + std::to_string(p.size()));
        return {};
    }
    void focus_tile(std::optional<TileId> t) override {
        note("focus " + (t ? std::to_string(*t) : std::string("none")));
    }
    void pop_out_tile(TileId t) override { note("pop out " + std::to_string(t)); }
    void pop_in_tile(TileId t) override { note("pop in " + std::to_string(t)); }
    std::expected<TileNumbers, media::MediaError> tile_numbers(TileId) override {
        std::lock_guard lock(mutex);
        // The same numbers for whichever tile is asked about.
        return numbers;
    }
    void set_tile_overlay(TileId, const media::TileStats& overlay) override {
        std::lock_guard lock(mutex);
        overlays.push_back(overlay);
    }
    SubmitAnswer submit_access_unit(TileId, ReleasedAccessUnit) override { return SubmitAnswer::Accepted; }
    bool has_mixer() const override { return mixer; }
    void add_tile_stream(TileId t) override { note("stream " + std::to_string(t)); }
    void remove_tile_stream(TileId t) override { note("unstream " + std::to_string(t)); }
    void set_stream_volume(TileId t, std::uint8_t v) override {
        note("volume " + std::to_string(t) + " " + std::to_string(v));
    }
    void set_stream_muted(TileId t, bool m) override { note((m ? "mute " : "unmute ") + std::to_string(t)); }
    void set_audio_delay(TileId t, std::uint32_t d) override {
        note("delay " + std::to_string(t) + " " + std::to_string(d));
    }
};

// What the scripted player start does, and how often it ran and stopped.
struct PlayerScript {
    std::mutex mutex;
    // Counts attempts, including those that fail with stage_failure.
    int starts{0};
    int stops{0};
    // Set: the start yields no player at all. With audio_failure a player is still delivered and
    // the failure travels beside it.
    std::optional<media::MediaErrorKind> stage_failure;
    std::optional<media::MediaErrorKind> audio_failure;
    // The same object is handed out at every start, so its call log and its tile numbers carry on
    // over a restart.
    std::shared_ptr<ScriptedPlayer> player = std::make_shared<ScriptedPlayer>();
    // The test's ends of the player's event queues.
    std::optional<rt::Sender<StageNotice>> stage_events;
    std::optional<rt::Sender<MixerNotice>> mixer_events;
};

// One started watch task as the test sees it.
struct StartedWatch {
    std::string watch_id;
    transport::DialTarget dial;
    std::optional<transport::DialTarget> direct_only;
    std::string display_name;
    // The viewer's own update queue; through it the test speaks as this watch task.
    rt::Sender<WatchUpdate> updates;
    rt::Sender<int> control;  // 0: end, 1: fail
    // Shared with the viewer, so numbers a test writes here are what the next statistics tick
    // reads.
    std::shared_ptr<WatchLinkStats> link_stats;
    // Guarded by the mutex of WatchScript, as is `ended`.
    std::vector<WatchCommand> commands;
    // The end command is still recorded but no longer ends the task, which then has to be aborted.
    bool ignores_stop{false};
    // Set when the task leaves its loop; a task that throws or is aborted never gets there.
    bool ended{false};
};

struct WatchScript {
    std::mutex mutex;
    // In the order the tasks started. Entries stay after their task has ended, so an index remains
    // valid for the whole test.
    std::vector<std::shared_ptr<StartedWatch>> watches;
    // Copied into a watch when its task starts; a later change does not affect tasks already
    // running.
    bool ignore_stop{false};
    bool read_no_commands{false};  // tasks started from now on leave their command queue alone
};

// Stands in for a watch task: records the commands it gets and ends on the end command, on an
// order from the test or when its command queue closes.
inline asio::awaitable<void> scripted_watch(std::shared_ptr<WatchScript> script, WatchTaskStart start) {
    auto [control_tx, control_rx] = rt::channel<int>(4);
    auto watch = std::make_shared<StartedWatch>();
    watch->watch_id = start.watch_id;
    watch->dial = start.dial;
    watch->direct_only = start.direct_only;
    watch->display_name = start.display_name;
    watch->updates = start.updates;
    watch->control = std::move(control_tx);
    watch->link_stats = start.link_stats;
    {
        std::lock_guard lock(script->mutex);
        watch->ignores_stop = script->ignore_stop;
        // From here on watch() can return the entry, so every field has to be filled before.
        script->watches.push_back(watch);
    }
    bool reads_commands = true;
    {
        std::lock_guard lock(script->mutex);
        reads_commands = !script->read_no_commands;
    }
    rt::Receiver<int> control = std::move(control_rx);
    for (;;) {
        // With reads_commands false the first branch is switched off: commands pile up in the
        // queue while the test's orders still get through.
        auto picked = co_await rt::select(rt::SelectOrder::fixed(),
                                          rt::branch(start.commands, reads_commands), rt::branch(control));
        if (picked.index() == 1) {
            const auto order = std::get<1>(picked);
            // Order 1 leaves the coroutine by an exception, which the viewer sees as a failed
            // task; 0 or a closed channel ends it normally.
            if (order && *order == 1) throw std::runtime_error("scripted failure");
            break;
        }
        auto command = std::get<0>(picked);
        if (!command) break;
        bool stop = false;
        {
            std::lock_guard lock(script->mutex);
            watch->commands.push_back(*command);
            // The command is recorded first, so even the one that stops the task can be found in
            // the list.
            stop = command->tag == kWatchEndTag && !watch->ignores_stop;
        }
        if (stop) break;
    }
    std::lock_guard lock(script->mutex);
    watch->ended = true;
}

class ViewerTest : public ::testing::Test {
  protected:
    // Called by the test and not by a SetUp, so that the test can prepare the scripts and the
    // known streamers beforehand.
    void start(std::vector<KnownStreamer> known = {}) {
        // Time stands still until a test advances it, which makes ticks and timeouts exact.
        clock_ = std::make_shared<rt::VirtualClock>();
        runtime_ = std::move(*rt::Runtime::start("node-rt", clock_));
        // Room for 32 commands; a test that sends more before the task takes any would fail in
        // send().
        auto [command_tx, command_rx] = rt::channel<NodeCommand>(32);
        commands_ = std::move(command_tx);
        // The receiver is made together with the channel, before the task runs, so no early event
        // is missed.
        auto [events, first_receiver] = rt::broadcast<NodeEvent>(256);
        events_.emplace(std::move(first_receiver));
        auto [share_tx, share_rx] = rt::watch<std::uint8_t>(0);
        auto [name_tx, name_rx] = rt::watch<std::string>("Ann");
        name_ = std::move(name_tx);
        ViewerStart start;
        start.commands = std::move(command_rx);
        start.events = events;
        start.time_origin = clock_->now();
        start.known_streamers = std::move(known);
        start.blocking = std::make_shared<rt::BlockingPool>("viewer-test", 2);
        start.share_setting = std::move(share_tx);
        // Seed 200 lies apart from the small seeds the tests use for streamers.
        start.own_key = streamer_key(200);
        start.display_name = std::move(name_rx);
        ViewerOptions options;
        options.select_seed = 7;
        options.unix_seconds = [] { return kNowSeconds; };
        // The script is captured as a shared pointer by value, so it lives as long as the task may
        // still call the start or the stop.
        options.start_player = [script = players_]() -> PlayerStartOutcome {
            std::lock_guard lock(script->mutex);
            ++script->starts;
            // Leaves before the queues are made, so a failed start doesn't replace the test's
            // senders.
            if (script->stage_failure) {
                return {std::unexpected(media::MediaError{*script->stage_failure}), {}, {}};
            }
            auto [stage_tx, stage_rx] = rt::channel<StageNotice>(16);
            auto [mixer_tx, mixer_rx] = rt::channel<MixerNotice>(16);
            script->stage_events = std::move(stage_tx);
            script->mixer_events = std::move(mixer_tx);
            HeldPlayer held;
            held.control = script->player;
            held.stage_events = std::move(stage_rx);
            held.mixer_events = std::move(mixer_rx);
            held.stop = [script] {
                std::lock_guard lock(script->mutex);
                ++script->stops;
            };
            PlayerStartOutcome outcome{std::move(held), {}, {}};
            if (script->audio_failure) outcome.audio_failure = media::MediaError{*script->audio_failure};
            return outcome;
        };
        options.launch_watch = [script = watches_](WatchTaskStart s) {
            return scripted_watch(script, std::move(s));
        };
        task_ = runtime_->handle().spawn(viewer_task(std::move(start), std::move(options)));
    }
    ~ViewerTest() override {
        // Dropping the sender closes the command queue, which tells the viewer to shut down. The
        // runtime is checked because a test may end without start().
        commands_ = {};
        if (runtime_) runtime_->shutdown();
    }

    void send(NodeCommandBody body) {
        // A failed ASSERT leaves only this function, not the test that called it.
        ASSERT_TRUE(commands_.try_send(NodeCommand{std::move(body)}).has_value());
    }
    void add(const proto::Ticket& ticket) { send(cmd::AddWatch{proto::ZeroizingText(invite_of(ticket))}); }
    void confirm(std::string id, std::optional<std::string> consent = std::nullopt) {
        send(cmd::ConfirmWatch{WatchId{std::move(id)}, std::move(consent)});
    }

    // The next event of type E, waiting at most 5 s of real time; events of other types are skipped.
    template <class E>
    std::optional<E> next() {
        // Real time on purpose: the virtual clock would not move while the test waits.
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events_->try_recv();
            if (event) {
                if (auto* e = std::get_if<E>(&*event)) return *e;
                continue;
            }
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    }
    // Every event until the viewer has handled everything sent so far: a layout of 17 placements answers
    // one invalidLayout, which ends the list and is not part of it.
    std::vector<NodeEvent> drain() {
        // Items already queued on other channels are taken first: the task handles every ready item before it
        // waits again, and its wake-up is queued ahead of these.
        settle();
        // Seventeen placements are refused with or without watches or a player, so the answer
        // comes in every state the task may be in.
        LayoutDto probe;
        probe.tiles.resize(17);
        send(cmd::SetLayout{probe});
        std::vector<NodeEvent> out;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto event = events_->try_recv();
            if (!event) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // A test must not use drain() to look for an InvalidLayout of its own: the list would
            // end there and the probe's answer would stay behind for the next call.
            if (auto* e = std::get_if<ErrorEvent>(&*event); e && e->kind == NodeErrorKind::InvalidLayout) {
                break;
            }
            out.push_back(*event);
        }
        return out;
    }
    std::vector<NodeErrorKind> errors_in(const std::vector<NodeEvent>& events) {
        std::vector<NodeErrorKind> out;
        for (const auto& e : events)
            if (auto* err = std::get_if<ErrorEvent>(&e)) out.push_back(err->kind);
        return out;
    }
    // The predicate runs on the test thread, possibly many times, and has to take whatever lock
    // its data needs.
    template <class Pred>
    bool eventually(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (pred()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
    // `i` counts started tasks and is not the number in the watch id; the two agree only when
    // watches are confirmed in the order they were added. Null when no such task starts within
    // five seconds.
    std::shared_ptr<StartedWatch> watch(std::size_t i) {
        if (!eventually([&] {
                std::lock_guard lock(watches_->mutex);
                return watches_->watches.size() > i;
            }))
            return nullptr;
        std::lock_guard lock(watches_->mutex);
        return watches_->watches[i];
    }
    void settle() {
        // One round trip lets work queued before it run; the further ones give a turn to work
        // which that has queued in its place.
        for (int i = 0; i < 3; ++i) on_runtime([] {});
    }
    // Runs `fn` on the runtime thread and waits for it.
    template <class F>
    void on_runtime(F fn) {
        // `fn` and the promise are captured by reference, which holds because this call waits
        // until both are done with. Called on the runtime thread itself it would wait for ever.
        std::promise<void> done;
        runtime_->handle().post([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }
    void update(const std::shared_ptr<StartedWatch>& w, WatchUpdate u) {
        // Sent from the runtime thread, where a real watch task would send it; a full queue fails
        // the test.
        on_runtime([&] { ASSERT_TRUE(w->updates.try_send(std::move(u)).has_value()); });
    }

    std::shared_ptr<rt::VirtualClock> clock_;
    std::unique_ptr<rt::Runtime> runtime_;
    rt::Sender<NodeCommand> commands_;
    std::optional<rt::BroadcastReceiver<NodeEvent>> events_;
    std::optional<rt::WatchSender<std::string>> name_;
    // Both scripts exist from construction, so a test can set failures before start().
    std::shared_ptr<PlayerScript> players_ = std::make_shared<PlayerScript>();
    std::shared_ptr<WatchScript> watches_ = std::make_shared<WatchScript>();
    rt::JoinHandle<void> task_;
};

}  // namespace qm::node::viewer::testing
