// A build given no release keys asks the release service nothing: the update check and the periodic task
// with the real HTTPS client, pointed at a local release server, never build the client and the server sees
// no request. The same check in a build with a key reaches the server, so the server would have seen one.
#include <gtest/gtest.h>

#include <atomic>

#include "portable/update/https_client.hpp"
#include "portable/update/support/release_server.hpp"
#include "portable/update/update_check.hpp"
#include "rt/runtime.hpp"

namespace qm::portable::update {
namespace {

using namespace std::chrono_literals;
using testing::ReleaseServer;
using testing::SigningKey;

struct CheckRig {
    std::unique_ptr<rt::Runtime> runtime = std::move(*rt::Runtime::start("keyless-test"));
    std::shared_ptr<rt::BlockingPool> blocking = std::make_shared<rt::BlockingPool>("keyless-blocking", 2);
    std::shared_ptr<UpdaterHost> host = std::make_shared<UpdaterHost>();
    std::shared_ptr<std::atomic<int>> clients = std::make_shared<std::atomic<int>>(0);

    explicit CheckRig(const UpdaterConfig& config) {
        host->config = config;
        host->make_client = [config, blocking = blocking, clients = clients] {
            ++*clients;
            return make_update_client(config, blocking);
        };
        host->read_stores = [] { return UpdaterStoreView{.stream_active = false, .auto_check = true}; };
    }
    ~CheckRig() { runtime->shutdown(); }
};

TEST(KeylessBuild, ChecksNothingAndAsksTheReleaseServiceNothing) {
    ReleaseServer server;
    const auto main = SigningKey::generate();
    const auto spare = SigningKey::generate();
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "a build with a key" : "a build without keys");
        auto config = server.config(main, spare);
        if (!keyed) {
            config.main_key.fill(0);  // what a build given no keys has
            config.spare_key.fill(0);
        }
        EXPECT_EQ(has_release_key(config), keyed);
        server.clear_requests();
        CheckRig rig(config);

        auto checked = rig.runtime->handle().block_on(start_update_check(rig.host), 60s);
        ASSERT_TRUE(checked);
        ASSERT_TRUE(*checked);
        const auto* failed = std::get_if<CheckFailed>(&**checked);
        ASSERT_NE(failed, nullptr);
        // No manifest is published on the server: a request there is answered 404.
        EXPECT_EQ(failed->reason, keyed ? UpdateFailure::NothingPublished : UpdateFailure::NotAvailable);
        EXPECT_EQ(rig.clients->load(), keyed ? 1 : 0);
        EXPECT_EQ(server.requests().size(), keyed ? 1u : 0u);
        if (keyed) continue;

        EXPECT_FALSE(rt::is_busy(*rig.host->update_gate));
        EXPECT_FALSE(rig.host->copy_last_verified().has_value());
        auto periodic = rig.runtime->handle().spawn(update_check_task(rig.host));
        EXPECT_TRUE(periodic.join_blocking(std::chrono::steady_clock::now() + 5s).has_value())
            << "the periodic task ends at once instead of waiting to check";
        EXPECT_EQ(rig.clients->load(), 0);
        EXPECT_TRUE(server.requests().empty());
    }

    // One usable key is enough: the other may still be the placeholder of a build given only one.
    for (const bool main_usable : {true, false}) {
        auto config = server.config(main, spare);
        (main_usable ? config.spare_key : config.main_key).fill(0);
        EXPECT_TRUE(has_release_key(config)) << (main_usable ? "the main key alone" : "the spare key alone");
    }
}

}  // namespace
}  // namespace qm::portable::update
