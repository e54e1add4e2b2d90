/*
 * Builds a pipeline environment whose capture and encoder are scripted while the threads and stop
 * signals stay real. The constructor wraps the spawn and stop hooks to count their calls, and the
 * small methods steer the backend that the road hands to the pacer.
 */
#include "media/pipeline/pipeline_rig.hpp"

#include <thread>

#include "media/capture_clock.hpp"
#include "media/fakes/scripted_source.hpp"
#include "media/linux/cpu_device.hpp"
#include "media/pipeline/pacer_thread.hpp"

namespace qm::media::testing {

struct PipelineRig::Capture {
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
};

PipelineRig::PipelineRig() : capture_(std::make_shared<Capture>()) {
    auto pacer = std::make_shared<PacerEnvironment>();
    // The closure holds its own share of the capture, but reads road_delay through the rig, so the
    // rig must still exist when the road is opened.
    pacer->open_capture_road = [this, capture = capture_](CaptureTarget) -> std::expected<CaptureRoad, MediaError> {
        std::this_thread::sleep_for(road_delay);
        return CaptureRoad{capture->backend, CaptureDevice{std::make_shared<CpuDevice>(), kCpuAdapterLuid, 0},
                           [] { return std::pair{0.0, 0.0}; }};
    };
    pacer->launch_encoder = fake_encoder(encoder);
    pacer->gpu_load = false;
    environment.pacer = pacer;
    environment.encoder = nullptr;  // the fake in the pacer's environment
    // Copied before the hook is replaced; calling environment.spawn_thread from inside the wrapper
    // would call the wrapper again.
    auto spawn = environment.spawn_thread;
    environment.spawn_thread = [this, spawn](std::string name, std::move_only_function<void()> body,
                                             sys::ThreadOptions options) {
        ++threads;
        return spawn(std::move(name), std::move(body), options);
    };
    environment.make_stop = [this] {
        ++stop_signals;
        return StopSignal::create();
    };
}

PipelineRig::~PipelineRig() = default;

void PipelineRig::fail_open(MediaError error) { capture_->backend->fail_open = error; }
void PipelineRig::close_source() { capture_->backend->script->raise_closed(); }
void PipelineRig::deliver() { capture_->backend->script->deliver(monotonic_stamp_100ns()); }

}  // namespace qm::media::testing
