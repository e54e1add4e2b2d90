// Invite links that the hand-off drops are wiped before their memory goes back to the allocator. The global
// operator delete is replaced here (except under a sanitizer, which brings its own): while a marker is armed,
// every block freed through it is searched for the marker first.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "app/handoff.hpp"
#include "app/instance.hpp"

#if defined(__has_feature)
#define QM_HAS_FEATURE(x) __has_feature(x)
#else
#define QM_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || QM_HAS_FEATURE(address_sanitizer) || \
    QM_HAS_FEATURE(thread_sanitizer)
#define QM_FREED_SCAN 0
#else
#define QM_FREED_SCAN 1
#endif

namespace {

constexpr char kMarker[] = "Zq7wipemarkerZq7";
std::atomic<bool> scan_armed{false};
std::atomic<int> freed_with_marker{0};

[[maybe_unused]] void scan_freed(void* block) noexcept {
    if (block == nullptr || !scan_armed.load(std::memory_order_relaxed)) return;
    if (::memmem(block, ::malloc_usable_size(block), kMarker, sizeof kMarker - 1) != nullptr)
        ++freed_with_marker;
}

// Counts the blocks holding the marker that are freed while it lives.
struct FreedScan {
    FreedScan() {
        freed_with_marker = 0;
        scan_armed = true;
    }
    ~FreedScan() { scan_armed = false; }
    int found() const { return freed_with_marker.load(); }
};

}  // namespace

#if QM_FREED_SCAN
// Not inlined into a caller: the compiler would then see new's pointer reach free.
[[gnu::noinline]] void operator delete(void* block) noexcept {
    scan_freed(block);
    std::free(block);
}
[[gnu::noinline]] void operator delete(void* block, std::size_t) noexcept {
    scan_freed(block);
    std::free(block);
}
#endif

namespace qm::app {
namespace {

const std::string kLink = std::string("quillmere://join/") + kMarker + std::string(100, 'v');

TEST(FreedInvites, ALinkTheBusyOrExitingCopyDropsIsWiped) {
    if (!QM_FREED_SCAN) GTEST_SKIP() << "a sanitizer's allocator is in place";
    for (const auto phase : {InstancePhase::Ready, InstancePhase::Exiting, InstancePhase::Running}) {
        InstanceShared shared;
        shared.phase = phase;
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        sys::UniqueFd client(ends[0]);
        sys::UniqueFd server(ends[1]);
        const std::string message = "\x01" + kLink;
        ASSERT_EQ(::send(client.get(), message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
        ASSERT_EQ(::shutdown(client.get(), SHUT_WR), 0);
        int found = 0;
        {
            FreedScan scan;
            serve_handoff_connection(server.get(), shared);
            found = scan.found();
        }
        EXPECT_EQ(found, 0) << static_cast<int>(phase);
        EXPECT_EQ(shared.inbox.queued_links(), phase == InstancePhase::Running ? 1u : 0u);
    }
}

TEST(FreedInvites, TheSecondStartsCopyOfItsLinkIsWiped) {
    if (!QM_FREED_SCAN) GTEST_SKIP() << "a sanitizer's allocator is in place";
    const LaunchMode mode = DeepLinkLaunch{kLink};
    StartSteps steps;
    int forwarded = 0;
    steps.forward = [&forwarded](const std::optional<HandOffMessage>& message, bool) {
        if (message && std::holds_alternative<std::string>(*message)) ++forwarded;
        return ForwardResult{ForwardResult::Status::Answered, 0};
    };
    InstanceOutcome outcome = 1;
    int found = 0;
    {
        FreedScan scan;
        outcome = check_single_instance(mode, steps);
        found = scan.found();
    }
    EXPECT_EQ(forwarded, 1);
    ASSERT_TRUE(std::holds_alternative<int>(outcome));
    EXPECT_EQ(std::get<int>(outcome), 0);
    EXPECT_EQ(found, 0);
}

}  // namespace
}  // namespace qm::app
