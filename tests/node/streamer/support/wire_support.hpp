#pragma once
// What the streamer's wire suites share: the process's one TLS key log and a loopback capture that skips the
// test where tshark or capturing is not to be had.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "p2p/wire_capture.hpp"  // tests/p2p
#include "support/facility.hpp"

namespace qm::node::streamer::testing {

namespace wire = p2p::testing::wire;

// GnuTLS reads SSLKEYLOGFILE once per process: one key log for the process, set before any handshake.
inline wire::TempDir* key_log_dir() {
    static std::unique_ptr<wire::TempDir> dir = [] {
        auto made = wire::TempDir::create();
        if (!made) return std::unique_ptr<wire::TempDir>();
        auto kept = std::make_unique<wire::TempDir>(std::move(*made));
        ::setenv("SSLKEYLOGFILE", (kept->path() / "keys.log").c_str(), 1);
        return kept;
    }();
    return dir.get();
}

// Starts tshark on the given ports into `out`, or skips or fails the test as the facility allows. With
// `while_waiting`, tshark starts on a thread of its own and `while_waiting` is called until it has: a loaded
// machine can take tens of seconds to start it, and connections the test holds open must not sit that long
// without their loop (their keep-alives and idle timers) running.
inline void start_capture(const std::filesystem::path& file, const std::vector<std::uint16_t>& ports,
                          std::optional<wire::Capture>& out, const std::function<void()>& while_waiting = {}) {
    bool failed = false;
    std::optional<std::expected<wire::Capture, std::string>> started;
    if (while_waiting) {
        std::atomic<bool> done{false};
        std::thread starter([&] {
            started.emplace(wire::Capture::start(file, ports, failed));
            done.store(true);
        });
        while (!done.load()) while_waiting();
        starter.join();
    } else {
        started.emplace(wire::Capture::start(file, ports, failed));
    }
    auto& capture = *started;
    if (capture) {
        out.emplace(std::move(*capture));
        return;
    }
    if (failed) FAIL() << capture.error();
    if (capture.error().starts_with(wire::kTsharkNotStarted)) {
        QM_REQUIRE_FACILITY("tshark", false, qm::testing::package("tshark"));
    }
    QM_REQUIRE_FACILITY("capturing on lo (" + capture.error() + ")", false,
                        "run the suite as root, or give dumpcap CAP_NET_RAW");
}

}  // namespace qm::node::streamer::testing
