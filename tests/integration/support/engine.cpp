/*
 * Builds a complete node on its own runtime thread and taps it where the viewer meets its player,
 * its dialer and its frame statistics. Engine::start binds the endpoint, fills the node's parts,
 * swaps in wrappers around the viewer's defaults and then spawns the runtime task. The wrappers
 * write into one shared Recorder under its mutex, and the Engine's getters read it back under the
 * same mutex from the test's thread. Events take another path: wait_event pulls them from the
 * subscription into seen_, without a lock, so one thread should do the waiting and the reading.
 */
#include "integration/support/engine.hpp"

#include <thread>

#include "node/audio_calls.hpp"
#include "node/player_bodies.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "node/streamer/mod.hpp"
#include "node/video_calls.hpp"
#include "node/viewer/task.hpp"
#include "node/viewer/watch.hpp"
#include "proto/signer.hpp"

// Fontconfig keeps its configuration to the end of the process (the stage's caption fonts load it, and nothing
// calls FcFini): the leak checker of a sanitizer build is told so by every program that starts an engine.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace qm::integration {

using namespace std::chrono_literals;
namespace viewer = node::viewer;

// Shared by the engine, the player wrapper and the dial coroutine, all through shared_ptr, so it
// lives as long as the last of them. Every field is read and written under mutex. The vectors only
// grow, so ended connections and watches still count in the sums.
struct Engine::Recorder {
    mutable std::mutex mutex;
    std::vector<SubmittedUnit> units;
    std::optional<media::TileStats> overlay;  // the last figures the viewer gave a tile's panel
    std::vector<std::shared_ptr<transport::LinkCounters>> links;  // of every connection a watch dialled
    std::vector<transport::LinkHandle> handles;                    // the same connections
    std::vector<std::shared_ptr<viewer::WatchFrameStats>> watches;  // of every watch started
    std::function<void(bool)> set_smooth;                            // of the player last started
};

namespace {

// The watch's own dial, with the connection's counters kept.
asio::awaitable<transport::TransportResult<transport::DialedConnection>> dial_and_keep(
    std::shared_ptr<transport::TransportEndpoint> endpoint, transport::DialTarget target,
    std::shared_ptr<Engine::Recorder> recorder) {
    // The wait for the dial ends before the lock is taken, so the mutex is not held while the
    // coroutine is suspended. A failed dial, or one without a link, is passed on but leaves no
    // entry.
    auto dialled = co_await transport::dial_peer(endpoint->shared, std::move(target));
    if (dialled && dialled->handle.link) {
        std::lock_guard lock(recorder->mutex);
        recorder->links.push_back(dialled->handle.link->shared_counters());
        // Pushed under the same lock as the counters, so an index names the same connection in
        // both vectors. connection_ends asks these handles later how each connection ended.
        recorder->handles.push_back(transport::LinkHandle{dialled->handle.link, dialled->handle.close_reason});
    }
    co_return dialled;
}

// The node's player with every access unit it is given kept first.
class RecordingPlayer final : public viewer::PlayerControl {
  public:
    RecordingPlayer(std::shared_ptr<viewer::PlayerControl> inner, std::shared_ptr<Engine::Recorder> recorder)
        : inner_(std::move(inner)), recorder_(std::move(recorder)) {}

    std::expected<viewer::TileId, media::MediaError> add_tile(const viewer::TileSpec& description) override {
        return inner_->add_tile(description);
    }
    void remove_tile(viewer::TileId tile) override { inner_->remove_tile(tile); }
    std::expected<void, media::MediaError> set_layout(std::span<const viewer::StagePlacement> placements) override {
        return inner_->set_layout(placements);
    }
    void focus_tile(std::optional<viewer::TileId> tile) override { inner_->focus_tile(tile); }
    void pop_out_tile(viewer::TileId tile) override { inner_->pop_out_tile(tile); }
    void pop_in_tile(viewer::TileId tile) override { inner_->pop_in_tile(tile); }
    std::expected<viewer::TileNumbers, media::MediaError> tile_numbers(viewer::TileId tile) override {
        return inner_->tile_numbers(tile);
    }
    // There is one slot for all tiles: with several tiles, the figures given last replace those of
    // any other. The inner block ends the lock before the call is forwarded, so a slow player does
    // not hold up the test's getters.
    void set_tile_overlay(viewer::TileId tile, const media::TileStats& overlay) override {
        {
            std::lock_guard lock(recorder_->mutex);
            recorder_->overlay = overlay;
        }
        inner_->set_tile_overlay(tile, overlay);
    }
    viewer::SubmitAnswer submit_access_unit(viewer::TileId tile, viewer::ReleasedAccessUnit unit) override {
        {
            std::lock_guard lock(recorder_->mutex);
            // The bytes must be copied before the unit is moved into the inner player. The copy is
            // kept whatever the inner player answers, so a unit it turns down is counted too.
            recorder_->units.push_back(
                {unit.number, std::vector<std::uint8_t>(unit.payload.bytes.begin(), unit.payload.bytes.end())});
        }
        return inner_->submit_access_unit(tile, std::move(unit));
    }
    bool has_mixer() const override { return inner_->has_mixer(); }
    void add_tile_stream(viewer::TileId tile) override { inner_->add_tile_stream(tile); }
    void remove_tile_stream(viewer::TileId tile) override { inner_->remove_tile_stream(tile); }
    void set_stream_volume(viewer::TileId tile, std::uint8_t percent) override {
        inner_->set_stream_volume(tile, percent);
    }
    void set_stream_muted(viewer::TileId tile, bool muted) override { inner_->set_stream_muted(tile, muted); }
    void set_audio_delay(viewer::TileId tile, std::uint32_t delay_us) override {
        inner_->set_audio_delay(tile, delay_us);
    }
    void push_audio_packet(viewer::TileId tile, viewer::AudioUnit unit) override {
        inner_->push_audio_packet(tile, std::move(unit));
    }

  private:
    std::shared_ptr<viewer::PlayerControl> inner_;
    std::shared_ptr<Engine::Recorder> recorder_;
};

}  // namespace

// An early error return destroys the partly built engine, and the destructor copes because it
// tests each member before using it. The members are therefore filled in the order in which they
// come to life: runtime, endpoint, then handle.
std::expected<std::unique_ptr<Engine>, std::string> Engine::start(std::uint8_t seed, std::string name,
                                                                  node::MediaEnvironment media) {
    std::unique_ptr<Engine> engine(new Engine());
    auto started = rt::Runtime::start("node-rt");
    if (!started) return std::unexpected("the engine runtime did not start");
    engine->runtime_ = std::move(*started);
    const rt::RuntimeHandle handle = engine->runtime_->handle();

    std::array<std::uint8_t, 32> secret{};
    // The same 32 bytes make both the signing key and the endpoint's key, so the two identities
    // agree. A seed of 7 gives 32 bytes of 7, and the same seed gives the same key again: engines
    // that must differ need different seeds.
    secret.fill(seed);
    auto signer = std::make_shared<const proto::Ed25519Signer>(secret);
    engine->key_ = signer->public_key();
    auto bound = handle.block_on(transport::bind_endpoint(transport::EndpointConfig{}, p2p::SecretKey::from_seed(secret)),
                                 30s);
    // Two results are nested here: the outer one is block_on's own, which has the 30 s limit, and
    // the inner one is the bind's. Both must hold before the double dereference below.
    if (!bound || !*bound) return std::unexpected("the endpoint did not bind");
    engine->endpoint_ = std::move(**bound);

    // A default std::thread::id names no thread. This one host fills all the host slots below.
    const auto host = std::make_shared<node::MediaHost>(std::thread::id{});
    node::NodeParts parts;
    parts.endpoint = engine->endpoint_;
    parts.endpoint_second = engine->endpoint_;
    // Kept in the engine as well as in the parts, so that encode_p95_us can read the pipeline's
    // figures from the test's thread.
    engine->video_holder_ = node::make_video_pipeline_holder();
    parts.video_holder = engine->video_holder_;
    parts.video_host = host;
    parts.audio_holder = node::make_audio_capture_holder();
    parts.audio_host = host;
    parts.host_a = host;
    parts.host_b = host;
    parts.host_c = host;
    parts.identity = signer;
    parts.blocking = std::make_shared<rt::BlockingPool>("node-rt-block", 4);
    parts.media = std::move(media);
    node::NodeConfig config;
    config.display_name = std::move(name);
    config.own_public_key = engine->key_;

    // Must exist before the lambdas below, which capture a copy of the pointer. Their share keeps
    // the recorder alive for a task that still holds it when the engine lets go.
    engine->recorder_ = std::make_shared<Recorder>();
    node::RuntimeOptions options;
    options.sides = viewer::with_viewer_side(node::streamer::streamer_side_tasks());
    // Assigned after with_viewer_side, so it replaces the viewer side set there while the other
    // sides stay as they are.
    options.sides.viewer = [recorder = engine->recorder_](node::ViewerStart start) {
        viewer::ViewerOptions viewer_options;
        auto node_start = viewer::default_player_starter(
            start.stage_host, start.mixer_host, start.time_origin,
            std::make_shared<const node::PlayerBodies>(node::playback_bodies(start.media)));
        // Runs the default starter first and wraps only a player that did start; a failed outcome
        // goes back unchanged and records nothing. Each later start overwrites set_smooth, so
        // set_stage_smooth acts on the newest player.
        viewer_options.start_player = [node_start, recorder] {
            auto outcome = node_start();
            if (outcome.player) {
                outcome.player->control = std::make_shared<RecordingPlayer>(outcome.player->control, recorder);
                std::lock_guard lock(recorder->mutex);
                recorder->set_smooth = outcome.player->set_smooth;
            }
            return outcome;
        };
        viewer_options.launch_watch = [recorder](viewer::WatchTaskStart watch) {
            // Each watch gets counters of its own, handed over before its task is made. The
            // recorder's share keeps them readable after the watch has ended.
            watch.frame_stats = std::make_shared<viewer::WatchFrameStats>();
            {
                std::lock_guard lock(recorder->mutex);
                recorder->watches.push_back(watch.frame_stats);
            }
            // The endpoint is copied into the lambda because watch itself, with this dialer
            // inside, is moved into watch_task below.
            watch.dialer = [endpoint = watch.endpoint, recorder](transport::DialTarget target) {
                return dial_and_keep(endpoint, std::move(target), recorder);
            };
            return viewer::watch_task(std::move(watch));
        };
        return viewer::viewer_task(std::move(start), std::move(viewer_options));
    };

    auto node_start = node::make_node_start(std::move(parts), std::move(config));
    // Subscribing comes before the handle is moved away and before the runtime task is spawned, so
    // the events of the very start are not missed.
    engine->events_.emplace(node_start.handle.events.subscribe());
    engine->handle_.emplace(std::move(node_start.handle));
    engine->done_.emplace(std::move(node_start.done));
    handle.spawn_detached(node::node_runtime_task(std::move(node_start.inputs), std::move(options)));
    // As the application does at its start: the engine starts without sound here (no build figure), and
    // these engines stream the whole PC's sound.
    if (!engine->send(node::NodeCommand{node::cmd::SetAudioMode{node::AudioMode::AllPcAudio}}))
        return std::unexpected("the engine took no audio mode");
    return engine;
}

// The order matters: dropping the command sender lets the runtime task finish, and the wait for
// done gives it time to do so while the endpoint and the runtime still exist. After a start that
// failed before the handle was set, this first step is skipped.
Engine::~Engine() {
    if (handle_) {
        handle_->commands = {};
        if (done_) (void)done_->wait_for(10s);
    }
    handle_.reset();
    events_.reset();
    // close_endpoint runs on the runtime's thread, so the runtime can be shut down only after it.
    // With the three limits of 10 s, 5 s and 5 s, the waits here come to about 20 s at worst.
    if (endpoint_ && runtime_) (void)runtime_->handle().block_on(transport::close_endpoint(*endpoint_), 5s);
    endpoint_.reset();
    if (runtime_) (void)runtime_->shutdown(5s);
}

bool Engine::send(node::NodeCommand command) {
    return handle_ && node::send_node_command(*handle_, std::move(command)).has_value();
}

// Only events read during this call are tested: one that an earlier call already put into seen_
// does not match again. A predicate that is always false therefore just collects events for the
// whole limit. Reading can grow seen_, so iterators taken from events() before the call must not
// be used after it.
bool Engine::wait_event(const std::function<bool(const node::NodeEvent&)>& wanted, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto event = events_->try_recv();
        if (!event) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        seen_.push_back(*event);
        if (wanted(seen_.back())) return true;
    }
    return false;
}

// Polls the current value instead of reading events, so an invite published before the call is
// found at once and no event is consumed.
std::optional<std::string> Engine::wait_invite(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const node::CurrentInvite current = handle_->current_invite.borrow();
        if (current) return std::string(current->link.begin(), current->link.end());
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::vector<std::uint16_t> Engine::ports() const {
    std::vector<std::uint16_t> ports;
    for (const auto& address : endpoint_->shared->endpoint()->local_addresses()) ports.push_back(address.port());
    return ports;
}

std::optional<std::uint16_t> Engine::ipv4_port() const {
    for (const auto& address : endpoint_->shared->endpoint()->local_addresses())
        if (address.address().is_v4()) return address.port();
    return std::nullopt;
}

std::vector<std::string> Engine::connection_ends() const {
    std::lock_guard lock(recorder_->mutex);
    std::vector<std::string> ends;
    for (const auto& handle : recorder_->handles) {
        const auto& connection = handle.link->connection();
        // A connection without an error has not ended; a handle with no connection object is
        // listed as open too.
        if (!connection || !connection->error()) {
            ends.emplace_back("open");
            continue;
        }
        const transport::CloseReason reason = transport::close_reason_now(*connection);
        static constexpr const char* kKinds[] = {"closed here", "closed by the peer", "idle timeout", "failed"};
        // The kind's numeric value picks the text, so the order of kKinds has to follow that of
        // CloseKind. The mask keeps the index within 0 to 3. A peer's close with code 7 reads
        // "closed by the peer with 7".
        std::string text = kKinds[static_cast<std::size_t>(reason.kind) & 3];
        if (reason.kind == transport::CloseKind::ClosedByPeer) text += " with " + std::to_string(reason.peer_code);
        if (reason.kind == transport::CloseKind::ClosedLocally && handle.close_code)
            text += " with " + std::to_string(handle.close_code->code().value_or(0));
        ends.push_back(std::move(text));
    }
    return ends;
}

std::size_t Engine::connections() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->links.size();
}

// Copies every payload while holding the lock, which the player wrapper also needs for each unit.
// For polling, submitted_count is much cheaper.
std::vector<SubmittedUnit> Engine::submitted() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->units;
}

std::uint64_t Engine::link_counter(transport::LinkCounter which) const {
    std::lock_guard lock(recorder_->mutex);
    std::uint64_t sum = 0;
    for (const auto& counters : recorder_->links) sum += counters->get(which);
    return sum;
}

namespace {
// The caller must hold the recorder's mutex, which guards the vector but not the counters: watches
// go on adding to those, so the sum is no snapshot of one instant. Two watches at 3 and 5 give 8,
// and no watches give 0.
std::uint64_t sum_of(const std::vector<std::shared_ptr<viewer::WatchFrameStats>>& watches,
                     std::atomic<std::uint64_t> viewer::WatchFrameStats::*field) {
    std::uint64_t sum = 0;
    for (const auto& stats : watches) sum += ((*stats).*field).load(std::memory_order_relaxed);
    return sum;
}
}  // namespace

std::uint64_t Engine::released_from_shards() const {
    std::lock_guard lock(recorder_->mutex);
    return sum_of(recorder_->watches, &viewer::WatchFrameStats::released_from_shards);
}

std::uint64_t Engine::playout_statistics_resets() const {
    std::lock_guard lock(recorder_->mutex);
    return sum_of(recorder_->watches, &viewer::WatchFrameStats::statistics_resets);
}

std::optional<std::uint32_t> Engine::encode_p95_us() const {
    const auto stats = node::video_pipeline_stats(video_holder_);
    if (!stats) return std::nullopt;
    return stats->encode_p95_us.load();
}

bool Engine::set_stage_smooth(bool smooth) {
    // The function is copied under the lock and called after it is released, so the call cannot
    // deadlock on the recorder or stall the viewer's wrappers. True means that the function was
    // called, nothing more.
    std::function<void(bool)> set;
    {
        std::lock_guard lock(recorder_->mutex);
        set = recorder_->set_smooth;
    }
    if (!set) return false;
    set(smooth);
    return true;
}

std::optional<media::TileStats> Engine::last_overlay() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->overlay;
}

std::size_t Engine::submitted_count() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->units.size();
}

}  // namespace qm::integration
