#pragma once
// What the engine stop needs beside the engine's handle: the engine runtime `node-rt` with its blocking
// threads, the bound endpoint, the media host and the event forwarder's thread. The engine start fills the
// exit state's slot with them; the exit path takes them out (app/instance_shared.hpp).

#include <memory>
#include <optional>

#include "app/media_host.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "sys/thread.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::app::bridge {

struct EngineStopParts {
    // `node-rt`: the one engine thread that runs the endpoint, the network check and the engine task.
    std::unique_ptr<rt::Runtime> runtime;
    // Its blocking threads (at most 4), for the media calls.
    std::shared_ptr<rt::BlockingPool> blocking;
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    std::unique_ptr<MediaHost> media_host;
    std::optional<sys::NamedThread> forwarder;  // `bridge-events`
};

}  // namespace qm::app::bridge
