#pragma once
// Where the API host finds the engine's network check: the bound endpoint and the runtime it runs on, put
// there by the engine start once the endpoint is bound. Its lock is held only to read or replace them.

#include <memory>
#include <mutex>
#include <optional>

#include "rt/runtime.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::app::bridge {

struct NetworkCheckEngine {
    std::shared_ptr<transport::TransportEndpoint> endpoint;
    rt::RuntimeHandle runtime;  // the engine's runtime, on which the check runs
};

struct NetworkCheckSlot {
    std::mutex mutex;
    std::optional<NetworkCheckEngine> engine;

    void put(NetworkCheckEngine value) {
        std::lock_guard lock(mutex);
        engine = std::move(value);
    }
    std::optional<NetworkCheckEngine> get() {
        std::lock_guard lock(mutex);
        return engine;
    }
};

}  // namespace qm::app::bridge
