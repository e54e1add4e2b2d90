/*
 * Checks that log lines from the project's own loggers and from spdlog's default logger arrive in
 * one diagnostics ring, also while several threads write. The installation affects the whole
 * process, so the tests share it through installed_ring() and look for their own lines in
 * snapshots of the ring.
 */
#include "portable/diagnostics/ring_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <spdlog/spdlog.h>

#include "sys/log.hpp"

namespace qm::portable::diagnostics {
namespace {

// The one installation of this test program; every test here shares it.
const std::shared_ptr<DiagnosticsRing>& installed_ring() {
    // A local static is initialised once, on first use, so whichever test comes first installs the
    // log and the others get the same ring.
    static const auto ring = install_diagnostics_log();
    return ring;
}

bool ring_holds(const DiagnosticsRing& ring, std::string_view target, std::string_view text) {
    for (const auto& e : ring.snapshot()) {
        if (e.target == target && e.text == text) return true;
    }
    return false;
}

TEST(InstallDiagnosticsLog, LoggersMadeBeforeAndAfterReachTheRingAndASecondInstallChangesNothing) {
    // To be older than the installation, this logger needs a test that runs before any other call
    // of installed_ring().
    const sys::Log early("portable::early");  // made before the installation
    const auto& ring = installed_ring();
    ASSERT_NE(ring, nullptr);
    early.info("first", sys::field("n", 1));
    sys::Log("quillmere_app::bridge").info("second");
    spdlog::default_logger()->error("from the default logger");
    // Fields follow the message as name=value after a space, and the text must match in full.
    EXPECT_TRUE(ring_holds(*ring, "portable::early", "first n=1"));
    EXPECT_TRUE(ring_holds(*ring, "quillmere_app::bridge", "second"));
    // The default logger has no name, so its entries carry an empty target.
    EXPECT_TRUE(ring_holds(*ring, "", "from the default logger"));

    ::testing::internal::CaptureStderr();
    const auto again = install_diagnostics_log();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Quillmere: diagnostics log already installed\n");
    // The same ring and not a new one: lines already collected stay reachable after a second call.
    EXPECT_EQ(again, ring);
    sys::Log("portable::late").info("third");
    EXPECT_TRUE(ring_holds(*ring, "portable::late", "third"));
}

TEST(InstallDiagnosticsLog, ThreadsLogWhileASnapshotIsTaken) {
    const auto& ring = installed_ring();
    std::atomic<int> running{4};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it. running is shared by reference and
        // outlives the threads, which are joined below.
        loggers.emplace_back([t, &running] {
            const sys::Log log("transport::test" + std::to_string(t));
            for (int i = 0; i < 1000; ++i) log.info("event", sys::field("i", i));
            running.fetch_sub(1);
        });
    }
    int snapshots = 0;
    // The second condition ensures one snapshot even if the threads finish before the loop begins.
    // Checks in here must not return early, since destroying a thread that was not joined ends the
    // program.
    while (running.load() > 0 || snapshots == 0) {
        EXPECT_LE(ring->snapshot().size(), kRingCapacity);
        ++snapshots;
    }
    for (auto& t : loggers) t.join();
    // Taken after the joins, so all 4000 events have been logged.
    const auto last = ring->snapshot();
    EXPECT_EQ(last.size(), kRingCapacity) << "four threads fill the ring";
    // Lines from the other test must have been pushed out, and a text mixed up between threads
    // would show here.
    for (const auto& e : last) EXPECT_TRUE(e.text.starts_with("event i=")) << e.text;
}

}  // namespace
}  // namespace qm::portable::diagnostics
