/*
 * Starts and stops the two halves of a player: a Stage with a window and a presenter thread, and a
 * Mixer with an audio output thread. Each starter makes its channels and events, launches threads
 * through start_limited, waits a limited time for their start reports and registers the result
 * with its media host last. To stop, the closing call or stop event comes first, then join_by
 * waits for the done signal and detaches a thread that misses its limit. The threads get shared
 * records but no reference to the Stage or Mixer, so the last outside release can end them.
 */
#include "node/player.hpp"

#include "node/media_calls.hpp"

namespace qm::node {

using media::MediaError;

// Waits on the done signal because a plain join has no time limit. A thread that never started, or
// that an earlier call already dealt with, counts as ended, so a second call succeeds even if the
// first one timed out.
std::expected<void, MediaError> LimitedThread::join_by(rt::Duration limit, const char* name) {
    if (!thread || !thread->joinable()) {
        thread.reset();
        return {};
    }
    std::expected<void, MediaError> result;
    if (done && done->wait_for(limit)) {
        if (!thread->join()) result = std::unexpected(MediaError::thread_panicked(name));
    } else {
        // Also reached when there is no done signal: the wait could not be bounded then, so the
        // thread is let go at once and reported as timed out.
        thread->detach();
        result = std::unexpected(MediaError::thread_timeout(name));
    }
    thread.reset();
    done.reset();
    return result;
}

namespace {

// Starts `body(context)` on a named thread whose done signal fires when the body's closure is gone.
template <class Context>
std::expected<LimitedThread, sys::SysError> start_limited(const PlayerPlatform& platform, const char* name,
                                                          const std::function<void(Context)>& body, Context context) {
    auto done = rt::done_signal();
    // Holding the context and the notifier through shared pointers lets the closure be copied even
    // if they can only be moved. The context is moved out once, so the closure can run only once.
    auto shared = std::make_shared<std::optional<Context>>(std::move(context));
    auto thread = platform.start_thread(
        name, [notifier = std::make_shared<rt::DoneNotifier>(std::move(done.notifier)), body, shared]() mutable {
            auto context = std::move(**shared);
            shared.reset();
            // A destructor sends the signal, so it also goes out when an exception unwinds through
            // the body. It runs after the body has returned, which is what lets join_by treat the
            // signal as the end of the work.
            struct Signal {
                std::shared_ptr<rt::DoneNotifier> n;
                ~Signal() { n->signal(); }
            } signal{std::move(notifier)};
            if (body) body(std::move(context));
        });
    if (!thread) return std::unexpected(thread.error());
    return LimitedThread{std::move(done.waiter), std::move(*thread)};
}

}  // namespace

// ---- Stage

Stage::~Stage() {
    // The last reference closes the stage and stops both threads.
    wait_stage_closed();
}

// Both threads share one deadline: with a limit of 5 seconds and a presenter that takes 3, the
// window thread has 2 left. The threads are moved out under the lock and joined outside it. A
// repeated call, such as the destructor's after a failed start, finds nothing to join.
void Stage::wait_stage_closed() {
    const auto deadline = std::chrono::steady_clock::now() + platform_.close_limit;
    shared_->close_stage(std::nullopt);
    LimitedThread presenter, window;
    {
        std::lock_guard lock(mutex_);
        presenter = std::move(presenter_);
        window = std::move(window_thread_);
    }
    // Clamped at zero, so a presenter that used up the whole limit leaves the window thread a wait
    // of zero, not a negative one.
    auto left = [&] { return std::max(rt::Duration::zero(), rt::Duration(deadline - std::chrono::steady_clock::now())); };
    (void)presenter.join_by(left(), "media-present");
    (void)window.join_by(left(), "media-player-win");
}

// The window thread goes first because the presenter's context needs the window value that it
// reports.
struct StageStarter {
    static StageResult run(MediaHostHandle host, rt::Instant origin, const PlayerBodies& bodies, const PlayerPlatform& platform) {
        auto events = rt::thread_channel<StageEvent>(media::kStageEventCapacity);
        auto wake = platform.create_event(false);
        if (!wake) return std::unexpected(MediaError::from_failed_call("CreateEventW", wake.error(), media::DeviceLossSet::Short));
        auto wake_record = std::make_shared<media::WakeRecord>();
        wake_record->wake = *wake;
        auto [command_tx, command_rx] = rt::thread_channel<StageCommand>(rt::kUnbounded);
        auto shared = std::make_shared<StageShared>(std::move(events), std::move(command_tx), wake_record);
        auto [window_report_tx, window_report_rx] = rt::thread_channel<std::expected<std::uint64_t, MediaError>>(1);

        auto window_thread = start_limited<WindowThreadContext>(platform, "media-player-win", bodies.window_main,
                                                                WindowThreadContext{shared, std::move(window_report_tx)});
        if (!window_thread) return std::unexpected(MediaError::hresult("spawn media-player-win", 0));
        auto window_report = window_report_rx.recv_for(platform.startup_limit);
        if (!window_report || !*window_report) {
            window_thread->thread->detach();  // left to itself
            if (!window_report) return std::unexpected(MediaError::hresult("stage window", 0));
            return std::unexpected(window_report->error());
        }
        shared->window.store(**window_report);

        // From here on the Stage owns the window thread, so every later return that gives up the
        // Stage also closes and joins it.
        auto stage = std::make_shared<Stage>(shared, platform);
        {
            std::lock_guard lock(stage->mutex_);
            stage->window_thread_ = std::move(*window_thread);
        }
        auto [present_report_tx, present_report_rx] = rt::thread_channel<std::expected<void, MediaError>>(rt::kUnbounded);
        auto presenter = start_limited<PresenterContext>(
            platform, "media-present", bodies.presenter_main,
            PresenterContext{std::move(command_rx), shared, **window_report, origin, std::move(present_report_tx)});
        // The three ways the presenter can fail are collected here so that they share the one
        // cleanup below.
        std::optional<MediaError> failure;
        if (!presenter) {
            failure = MediaError::hresult("spawn media-present", 0);
        } else {
            {
                std::lock_guard lock(stage->mutex_);
                stage->presenter_ = std::move(*presenter);
            }
            auto report = present_report_rx.recv_for(platform.startup_limit);
            if (!report) {
                failure = MediaError::hresult("stage presenter", 0);
            } else if (!*report) {
                failure = report->error();
            }
        }
        if (failure) {
            // The window destroys itself on the presenter's end once the stage is closed.
            shared->presenter_finished = true;
            shared->close_stage(std::nullopt);
            (void)shared->post_window(media::kPresenterEndedMessage, 0);
            // Comes after the flag and the posted message, which stand in for a presenter that may
            // never have run; waiting first would spend the limit on a window not yet told to go.
            stage->wait_stage_closed();
            return std::unexpected(*failure);
        }
        // Done last, so the host never lists a half-started stage. It can still fail if the host
        // was closed after this call passed the gate. No stop is given, so stop_media_holder_entry
        // counts the entry as stopped without touching the stage.
        if (auto registered = host->register_object(MediaObjectKind::Stage, stage); !registered) {
            return std::unexpected(registered.error());  // the Stage goes with this scope
        }
        return stage;
    }
};

// ---- Mixer

Mixer::~Mixer() { (void)stop_mixer(); }

// The lock is held through the join, so a second caller waits for the first and then finds no
// thread left. Closing the control and setting the event come before the join, which would
// otherwise wait for a thread nobody had told to end.
std::expected<void, MediaError> Mixer::stop_mixer() {
    control_->close();
    std::lock_guard lock(mutex_);
    if (stop_) stop_->set();
    return thread_.join_by(stop_limit_, "media-audio-out");
}

struct MixerStarter {
    static MixerResult run(MediaHostHandle host, rt::Instant origin, const PlayerBodies& bodies, const PlayerPlatform& platform) {
        auto shared = std::make_shared<media::MixerShared>();
        auto [command_tx, command_rx] = rt::thread_channel<MixerCommand>(media::kMixerCommandCapacity);
        auto [event_tx, event_rx] = rt::thread_channel<MixerEvent>(media::kMixerEventCapacity);
        auto own_events = std::make_shared<media::HeldEventEnd<MixerEvent>>(std::move(event_rx));
        auto [report_tx, report_rx] = rt::thread_channel<std::expected<void, MediaError>>(rt::kUnbounded);
        auto event_failure = [](std::uint32_t code) {
            return code == media::hresult::kAudioDeviceInvalidated ? MediaError::audio_device_unavailable()
                                                                   : MediaError::hresult("CreateEventW", code);
        };
        auto stop = platform.create_event(true);
        if (!stop) return std::unexpected(event_failure(stop.error()));
        auto device_changed = platform.create_event(false);
        if (!device_changed) return std::unexpected(event_failure(device_changed.error()));
        auto render_stats = std::make_shared<media::RenderStats>();

        auto mixer = std::make_shared<Mixer>();
        // stop_mixer, which the destructor also runs, uses control_ without a null check, so it is
        // filled before any return below.
        mixer->control_ = std::make_unique<media::MixerControl>(command_tx, shared, origin, platform.playouts);
        mixer->own_events_ = own_events;
        mixer->stop_ = *stop;
        mixer->device_changed_ = *device_changed;
        mixer->render_stats_ = render_stats;
        mixer->stop_limit_ = platform.mixer_stop_limit;
        auto thread = start_limited<AudioOutputContext>(
            platform, "media-audio-out", bodies.audio_output_main,
            AudioOutputContext{std::move(command_rx), shared, std::move(event_tx), own_events, *stop, *device_changed,
                               render_stats, origin, std::move(report_tx)});
        if (!thread) {
            mixer->control_->close();
            return std::unexpected(MediaError::not_supported("cannot spawn the audio thread"));
        }
        // Needs no lock, since the mixer has not left this function and the audio thread has no
        // reference to it.
        mixer->thread_ = std::move(*thread);
        auto report = report_rx.recv_for(platform.startup_limit);
        if (!report || !*report) {
            // A missing report is answered as an unavailable device, a failed one with its own
            // error. The caller gets this error whatever the stop below returns.
            const MediaError error = report ? report->error() : MediaError::audio_device_unavailable();
            (void)mixer->stop_mixer();
            return std::unexpected(error);
        }
        if (auto registered = host->register_object(MediaObjectKind::Mixer, mixer); !registered) {
            return std::unexpected(registered.error());  // the Mixer stops its thread as it goes
        }
        return mixer;
    }
};

std::pair<StageResult, MixerResult> start_player_call(MediaHostHandle stage_host, MediaHostHandle mixer_host,
                                                      rt::Instant time_origin, const PlayerBodies& bodies,
                                                      const PlayerPlatform& platform) {
    // The host is passed as a copy because the lambda reads stage_host by reference; moving it in
    // would leave the starter with a null handle. Each half has its own gate and panic catch, so a
    // failed stage does not keep the mixer from starting.
    StageResult stage = run_media_call(stage_host, [&] { return StageStarter::run(stage_host, time_origin, bodies, platform); });
    MixerResult mixer = run_media_call(mixer_host, [&] { return MixerStarter::run(mixer_host, time_origin, bodies, platform); });
    stage_host.reset();
    mixer_host.reset();
    return {std::move(stage), std::move(mixer)};
}

// Accepts a null mixer, and drops the result, so a timeout is not reported to the caller.
void stop_mixer_call(std::shared_ptr<Mixer> mixer) {
    if (mixer) (void)mixer->stop_mixer();
}

}  // namespace qm::node
