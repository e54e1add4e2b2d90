/*
 * Runs the capture side of a video pipeline on one thread. pacer_thread_body packs the start
 * record into a closure that calls run_pacer_thread, which runs pacer_thread_main under a
 * catch-all, joins the encode thread and reduces what happened to one final event. Start-up builds
 * each part from the one before it, and its first failure is both sent as the answer and returned
 * as the outcome. The end order matters: the request sender goes before the join, the join before
 * the final event, and the done signal after everything shared is released.
 */
#include "media/pipeline/pacer_start.hpp"
#include "media/pipeline/pacer_thread.hpp"

#include "media/convert.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/linux/x11_capture.hpp"
#include "media/pipeline/request_channel.hpp"

namespace qm::media {

// The order of the tests is the precedence: with the stop flag set, an encode thread that timed
// out in its join still gives Stopped. An empty encoder_result means no encode thread was
// launched, so the loop's outcome decides.
PipelineEnd pipeline_end_of(bool stop_requested, bool pacer_panicked,
                            const std::optional<std::expected<void, MediaError>>& encoder_result,
                            const PacerOutcome& outcome) {
    if (stop_requested) return PipelineEnd::stopped();
    if (pacer_panicked) return PipelineEnd::failed(MediaError::thread_panicked(kPacerThreadName));
    if (encoder_result && !*encoder_result) {
        // Closed counts as an ordinary end, not as an error to report.
        if (encoder_result->error().kind == MediaErrorKind::Closed) return PipelineEnd::stopped();
        return PipelineEnd::failed(encoder_result->error());
    }
    switch (outcome.kind) {
        case PacerOutcome::Kind::Stopped:
            return PipelineEnd::stopped();
        case PacerOutcome::Kind::SourceGone:
            return PipelineEnd::source_gone();
        case PacerOutcome::Kind::EncodeThreadGone:
            return PipelineEnd::failed(MediaError::codec_error("encoder thread ended"));
        case PacerOutcome::Kind::Failed:
            break;
    }
    return PipelineEnd::failed(outcome.error);
}

std::expected<CaptureRoad, MediaError> open_x11_capture_road(CaptureTarget target, const std::string& display) {
    auto connected = X11CaptureBackend::connect(display);
    if (!connected) return std::unexpected(connected.error());
    // Shared because the adapter callbacks and the returned road each keep a copy; the
    // refresh_periods closure needs the back end after this function returns.
    std::shared_ptr<X11CaptureBackend> backend = std::move(*connected);
    LinuxAdapterOptions options;
    options.monitors = [backend] { return backend->monitors(); };
    options.monitor_of_window = [backend](std::uint64_t window) { return backend->monitor_of_window(window); };
    LinuxAdapters adapters(std::move(options));
    const auto preferred = adapter_for_source(adapters, target.kind, target.handle);
    auto device = create_capture_device(adapters, preferred);
    if (!device) return std::unexpected(device.error());
    return CaptureRoad{backend, std::move(*device), [backend, target] {
                           const auto periods = backend->refresh_periods(target);
                           return std::pair{periods.monitor, periods.compositor};
                       }};
}

namespace {

PacerOutcome failed_outcome(MediaError e) { return {PacerOutcome::Kind::Failed, e}; }

// Start-up and loop. Any failure before the answer goes to the pipeline start as the answer.
PacerOutcome pacer_thread_main(PacerArgs& args, std::unique_ptr<EncoderJoin>& encoder) {
    auto& env = args.environment;
    // The same error goes out twice: here as the answer, and through the returned outcome into the
    // final event.
    auto fail = [&](MediaError e) {
        (void)args.ready.try_send(std::unexpected(e));
        return failed_outcome(e);
    };
    auto road = env.open_capture_road ? env.open_capture_road(args.source) : open_x11_capture_road(args.source);
    if (!road) return fail(road.error());
    auto capture = CaptureHandle::start(*road->backend, args.source, road->device, args.epoch, env.clock);
    if (!capture) return fail(capture.error());
    auto& handle = **capture;
    const auto item = handle.source().size();
    if (!item) return fail(item.error());
    // A negative size becomes 0 before the cast; -1 would otherwise turn into 4294967295.
    const ImageSize item_size{static_cast<std::uint32_t>(std::max(0, item->width)),
                              static_cast<std::uint32_t>(std::max(0, item->height))};
    const bool minimised = args.source.kind == CaptureTargetKind::Window && handle.source().minimised();

    // The waiter keeps a bare pointer to the capture's frame event. It is declared after the
    // capture, so it is destroyed first.
    auto waiter = env.make_waiter ? env.make_waiter(args.stop, &handle.frame_event())
                                  : TimerfdWaiter::create(args.stop, &handle.frame_event());
    if (!waiter) return fail(waiter.error());

    const auto rate = clamped_frame_rate(args.fps);
    // When no size can be fitted, the tier's whole box is used.
    const auto encode_size = fit_encode_size(item_size, size_box(args.tier), FitContext::StartOrTier).value_or(size_box(args.tier));
    // Optional so that the sender can be dropped by hand at the end, before the function returns.
    std::optional<RequestChannel> requests(make_request_channel());
    if (!env.launch_encoder) return fail(MediaError::no_hardware_encoder(args.codec));
    auto started = env.launch_encoder(
        EncoderLaunch{road->device, args.epoch, encode_size.width, encode_size.height,
                      start_bitrate_for(args.tier, args.codec), rate, args.codec, std::move(requests->receiver),
                      args.events, args.stats},
        kEncoderReadyLimit);
    if (!started) return fail(started.error());
    // The thread goes into the caller's variable at once, so run_pacer_thread can still join it if
    // something below throws.
    encoder = std::move(started->thread);
    auto control = std::move(started->control);

    Nv12Converter converter(road->device);
    PacerOutcome outcome;
    {
        // The inner scope destroys the loop before the sender is released and the capture stopped,
        // since the loop is built on both.
        PacerLoop loop(PacerLoopParts{handle, converter, **waiter, requests->sender, *control, *args.stats, *args.stop,
                                      args.events, env.clock, args.epoch,
                                      capture_rate_target(handle, road->refresh_periods)},
                       rate, args.tier, item_size, minimised);
        (void)args.ready.try_send(control);
        // Started only after the answer is sent, so it cannot delay the pipeline start.
        std::optional<GpuLoadSampler> sampler;
        if (env.gpu_load) sampler = start_gpu_load_sampler(env.gpu_load_options);
        outcome = loop.run();
        if (sampler) stop_gpu_load_sampler(std::move(*sampler));
    }
    requests.reset();  // the encode thread sees its input close and finishes
    handle.stop();
    return outcome;
}

}  // namespace

void run_pacer_thread(PacerArgs args, rt::DoneNotifier done) {
    std::unique_ptr<EncoderJoin> encoder;
    PacerOutcome outcome;
    bool panicked = false;
    try {
        // An exception unwinds the request channel and the capture inside this call, so the join
        // below finds the sender already gone.
        outcome = pacer_thread_main(args, encoder);
    } catch (...) {
        panicked = true;  // the payload is dropped
    }
    std::optional<std::expected<void, MediaError>> encoder_result;
    // Joined before the event is posted because the result is an input to the end rules.
    if (encoder) encoder_result = encoder->join_for(kEncoderJoinLimit);
    args.events.post_final_event(pipeline_end_of(args.stop->requested(), panicked, encoder_result, outcome));
    encoder.reset();
    {
        // The parameter itself lives until the function returns, which is after the signal. Moving
        // it into this scope drops its channel ends and shared records first.
        PacerArgs released = std::move(args);
    }
    done.signal();
}

}  // namespace qm::media

namespace qm::media {

// One shared instance for all callers. Its launch_encoder is empty, so the launcher has to come
// from the start record.
std::shared_ptr<const PacerEnvironment> default_pacer_environment() {
    static const auto environment = std::make_shared<const PacerEnvironment>();
    return environment;
}

std::move_only_function<void()> pacer_thread_body(PacerStart start, std::shared_ptr<const PacerEnvironment> environment,
                                                  rt::DoneNotifier done) {
    // A copy, because the environment is shared and const while the launcher may be replaced for
    // this pipeline alone.
    PacerEnvironment env = environment ? *environment : *default_pacer_environment();
    if (start.launch_encoder) env.launch_encoder = std::move(start.launch_encoder);
    PacerArgs args{CaptureTarget{start.kind, start.handle}, start.epoch, start.fps, start.tier, start.codec,
                   std::move(start.events), std::move(start.ready), std::move(start.stop), std::move(start.stats),
                   std::move(env)};
    // Calling the closure moves its captures out, so it can run only once.
    return [args = std::move(args), done = std::move(done)]() mutable { run_pacer_thread(std::move(args), std::move(done)); };
}

}  // namespace qm::media
