/*
 * Drives a whole update install, from the pending offer through download and check to the swap of
 * the executable, against a local release server and a folder that stands for the installed
 * program. The fixture fills an UpdaterHost with callbacks that record events, exit requests and
 * error boxes. start() says just whether the install was accepted; the work goes on in the
 * runtime, so tests call wait_for_end() before they look at results. Callbacks can come from other
 * threads, and mutex_ guards what they share with the test.
 */
#include "portable/update/install.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "portable/update/https_client.hpp"
#include "portable/update/support/release_server.hpp"
#include "rt/runtime.hpp"
#include "support/test_dirs.hpp"

namespace qm::portable::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Members are public because the case table below uses captureless lambdas that reach them through
// an InstallTest reference, which protected access would not allow from a derived test class.
class InstallTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() { server_ = new testing::ReleaseServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Order matters here: the offer's URL comes from the config, and its size and digest from
    // new_bytes_, so both are filled in first.
    InstallTest() {
        server_->clear_routes();
        server_->clear_requests();
        runtime_ = std::move(*rt::Runtime::start("upd-install-test"));
        fs::create_directories(app_);
        // The temporary stream closes the file at the end of this statement, so the content is
        // complete before the mode is set.
        std::ofstream(exe_) << old_bytes_;
        fs::permissions(exe_, fs::perms(0755));
        // A real program is needed, because the install starts the new executable and rolls back
        // when it exits too early.
        new_bytes_ = contents_of(qm::testing::in_binary_dir(QM_NEW_VERSION_PROGRAM));

        host_->config = server_->config(main_, spare_);
        host_->running_version = {1, 2, 0};
        // Reads host_->config when called, so changes a test makes after construction still count.
        host_->make_client = [this] { return make_update_client(host_->config, blocking_); };
        host_->emit = [this](const UpdaterEvent& event) {
            std::lock_guard lock(mutex_);
            events_.push_back(event);
            // Runs with mutex_ held, which is not recursive. A hook must therefore not call
            // events() or failure(), nor anything that emits another event, or it would deadlock;
            // it may touch stores_ directly.
            if (on_event_) on_event_(event);
            changed_.notify_all();
        };
        // Hands out a copy taken under the lock, so the install sees one consistent view.
        host_->read_stores = [this] {
            std::lock_guard lock(mutex_);
            return stores_;
        };
        host_->blocking = blocking_;
        host_->update_folder = root_.path / "data" / "update";
        auto swap = std::make_shared<SwapHost>();
        swap->executable = exe_;
        // A folder that does not contain exe_. An executable under the temporary folder is
        // refused, and the test's own folder may well be under the system's one.
        swap->temp_folder = "/nonexistent-temporary-folder";
        swap->created_file = root_.path / "data" / "created.json";
        // Records the code where the shipped program would end, so the test process lives on.
        swap->exit_requester = [this](int code) {
            std::lock_guard lock(mutex_);
            exit_code_ = code;
            changed_.notify_all();
        };
        swap->error_box = [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            boxes_.push_back(text);
        };
        host_->swap_host = swap;
        fs::create_directories(root_.path / "data");

        offer_.version = {1, 4, 0};
        offer_.url = expected_download_url(host_->config, offer_.version);
        offer_.size = static_cast<std::uint32_t>(new_bytes_.size());
        crypto_hash_sha256(offer_.sha256.data(), reinterpret_cast<const std::uint8_t*>(new_bytes_.data()),
                           new_bytes_.size());
        // Cuts the 21 characters of scheme and host, leaving the path that the server's routes are
        // keyed by.
        asset_path_ = offer_.url.substr(std::string("https://releases.test").size());
        ::setenv("QM_NEW_VERSION_MODE", "healthy", 1);
    }
    ~InstallTest() override {
        // Comes first because the host's callbacks use mutex_, events_ and other members, which
        // are destroyed once this body ends.
        runtime_->shutdown(5s);
        ::unsetenv("QM_NEW_VERSION_MODE");
    }

    // start_update_install needs an executor, so it is called from a coroutine on the runtime. A
    // refusal is returned here; failures after that arrive as events.
    std::expected<void, InstallRefusal> start() {
        auto started = runtime_->handle().block_on(
            [](std::shared_ptr<UpdaterHost> host) -> asio::awaitable<std::expected<void, InstallRefusal>> {
                co_return start_update_install(host, co_await asio::this_coro::executor);
            }(host_),
            10s);
        return *started;
    }
    // Waits until the install has ended (the gate is free again), at most a minute.
    void wait_for_end() {
        for (int i = 0; i < 3000 && rt::is_busy(*host_->update_gate); ++i) std::this_thread::sleep_for(20ms);
        ASSERT_FALSE(rt::is_busy(*host_->update_gate));
    }
    // Returns a copy, so callers can walk it without holding the lock while more events arrive.
    std::vector<UpdaterEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Gives the first failure recorded, or nothing. It takes mutex_ through events(), so the
    // caller must not hold it.
    std::optional<UpdateFailure> failure() {
        for (const auto& event : events())
            if (const auto* failed = std::get_if<UpdateFailed>(&event)) return failed->reason;
        return std::nullopt;
    }
    void serve_release() {
        server_->route(asset_path_, {{"file", qm::testing::in_binary_dir(QM_NEW_VERSION_PROGRAM)}});
    }

    static testing::ReleaseServer* server_;
    testing::SigningKey main_ = testing::SigningKey::generate();
    testing::SigningKey spare_ = testing::SigningKey::generate();
    // Declared before app_ and exe_, whose initialisers use its path; members are set up in the
    // order of declaration.
    testing::TempFolder root_;
    fs::path app_ = root_.path / "app";
    fs::path exe_ = app_ / "quillmere";
    std::string old_bytes_ = "the running executable";
    std::string new_bytes_;
    std::string asset_path_;
    VerifiedManifest offer_;
    std::unique_ptr<rt::Runtime> runtime_;
    std::shared_ptr<rt::BlockingPool> blocking_ = std::make_shared<rt::BlockingPool>("upd-blocking", 2);
    std::shared_ptr<UpdaterHost> host_ = std::make_shared<UpdaterHost>();

    // Guards events_, stores_, exit_code_ and boxes_ once an install is running.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<UpdaterEvent> events_;
    std::function<void(const UpdaterEvent&)> on_event_;
    UpdaterStoreView stores_{};
    // Empty until an exit is asked for, so "no request" and "exit with 0" can be told apart.
    std::optional<int> exit_code_;
    std::vector<std::string> boxes_;
};
testing::ReleaseServer* InstallTest::server_ = nullptr;

// The real client, with the user's cancel arriving just as its download has ended.
struct CancelAsTheDownloadEnds final : UpdateClient {
    std::unique_ptr<UpdateClient> inner;
    std::function<void()> cancel;
    asio::awaitable<FetchOutcome> fetch_limited(std::string url, std::size_t limit) override {
        co_return co_await inner->fetch_limited(std::move(url), limit);
    }
    asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_release(DownloadJob job) override {
        // The download is complete and checked when this returns. The cancel comes after it but
        // before the caller sees the result, a moment that timing alone would rarely hit.
        auto done = co_await inner->download_release(std::move(job));
        cancel();
        co_return done;
    }
};

TEST_F(InstallTest, AHealthyInstallReplacesTheExecutableAndAsksToExit) {
    serve_release();
    host_->set_pending_offer(offer_);
    ASSERT_TRUE(start());
    wait_for_end();
    EXPECT_EQ(failure(), std::nullopt);
    {
        std::lock_guard lock(mutex_);
        // Comparing with the optional also fails when no exit was requested.
        EXPECT_EQ(exit_code_, 0);
    }
    const auto seen = events();
    const auto n = offer_.size;
    // The checks below count back three places from the end, so the size has to be settled first.
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(std::get<UpdateProgress>(seen.front()), (UpdateProgress{UpdatePhase::Downloading, 0, n}));
    // The number of download events varies with timing, hence the last three are found from the
    // end. The full count is reported as Downloading before Verifying begins.
    EXPECT_EQ(std::get<UpdateProgress>(seen[seen.size() - 3]),
              (UpdateProgress{UpdatePhase::Downloading, n, n}));
    EXPECT_EQ(std::get<UpdateProgress>(seen[seen.size() - 2]),
              (UpdateProgress{UpdatePhase::Verifying, n, n}));
    EXPECT_EQ(std::get<UpdateProgress>(seen.back()), (UpdateProgress{UpdatePhase::Restarting, n, n}));

    // Debian's tools read what was installed: its digest and its mode.
    const auto digest = testing::run_command("sha256sum " + exe_.string());
    // Two digits for each of the 32 digest bytes, and the closing zero.
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, offer_.sha256.data(), offer_.sha256.size());
    EXPECT_EQ(digest.substr(0, 64), hex);
    EXPECT_EQ(testing::run_command("stat -c '%a' " + exe_.string()), "755\n");
    // The old executable may be deleted after the gate is free again, so this waits for it, at
    // most 500 times 20 ms, or ten seconds.
    for (int i = 0; i < 500 && fs::exists(exe_.string() + ".old"); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(fs::exists(exe_.string() + ".old"));
    EXPECT_TRUE(fs::is_empty(host_->update_folder));
}

TEST_F(InstallTest, RefusalsComeBeforeAnyWork) {
    // No offer has been set yet. The gate must be free afterwards, or one refused start would
    // block later ones.
    EXPECT_EQ(start().error(), InstallRefusal::NotAvailable);
    EXPECT_FALSE(rt::is_busy(*host_->update_gate));
    host_->set_pending_offer(offer_);
    // Set without the lock, as no install is running yet that could read it.
    stores_.stream_active = true;
    EXPECT_EQ(start().error(), InstallRefusal::RefusedWhileLive);
    stores_.stream_active = false;
    // Takes the gate as another piece of update work would, so the install finds it in use.
    auto held = rt::try_enter_busy_gate(host_->update_gate, rt::real_clock()->now());
    EXPECT_EQ(start().error(), InstallRefusal::Busy);
    held->release();
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(install_refusal_code(InstallRefusal::RefusedWhileLive), "refusedWhileLive");
}

TEST_F(InstallTest, FailuresEndInOneEventAndKeepTheExecutable) {
    serve_release();
    // Each row changes one thing in an otherwise healthy setup. "network" says whether the server
    // should have seen a request: the first two rows must fail before anything is fetched.
    const struct {
        const char* what;
        std::function<void(InstallTest&)> arrange;
        UpdateFailure reason;
        bool network;
    } cases[] = {
        {"running from the temporary folder",
         [](InstallTest& t) { t.host_->swap_host->temp_folder = t.root_.path; },
         UpdateFailure::RunningFromTemp, false},
        {"an offer one character off",
         [](InstallTest& t) {
             auto offer = t.offer_;
             // The URL no longer equals the one derived from config and version, which is noticed
             // before the download.
             offer.url.back() = 'X';
             t.host_->set_pending_offer(offer);
         },
         UpdateFailure::SafetyCheck, false},
        {"a download that differs",
         [](InstallTest& t) {
             auto offer = t.offer_;
             // The URL and size still fit, so the release is fetched in full and fails on its
             // digest.
             offer.sha256[3] ^= 1;
             t.host_->set_pending_offer(offer);
         },
         UpdateFailure::SafetyCheck, true},
        {"streaming when the download finishes",
         [](InstallTest& t) {
             t.on_event_ = [&t](const UpdaterEvent& e) {
                 const auto* p = std::get_if<UpdateProgress>(&e);
                 // True at the end of the download. Asking for a total other than 0 keeps an event
                 // of 0 out of 0 from matching. The stream was not active at start(), so this
                 // tests the second look at the stores, after the download.
                 if (p && p->received_bytes == p->total_bytes && p->total_bytes)
                     t.stores_.stream_active = true;
             };
         },
         UpdateFailure::RefusedWhileLive, true},
        {"a new executable that exits", [](InstallTest&) { ::setenv("QM_NEW_VERSION_MODE", "exit", 1); },
         UpdateFailure::RolledBack, true},
    };
    for (const auto& c : cases) {
        {
            // The rows share one fixture, so what the last one recorded or changed is put back
            // before arrange() alters its one thing.
            std::lock_guard lock(mutex_);
            events_.clear();
            stores_ = {};
            on_event_ = nullptr;
        }
        host_->swap_host->temp_folder = "/nonexistent-temporary-folder";
        host_->set_pending_offer(offer_);
        ::setenv("QM_NEW_VERSION_MODE", "healthy", 1);
        // The network check below is about this row's requests alone.
        server_->clear_requests();
        c.arrange(*this);
        ASSERT_TRUE(start()) << c.what;
        wait_for_end();
        EXPECT_EQ(failure(), c.reason) << c.what;
        int failures = 0;
        // failure() shows just the first one, so the events are counted to catch a second.
        for (const auto& e : events()) failures += std::holds_alternative<UpdateFailed>(e);
        EXPECT_EQ(failures, 1) << c.what;
        EXPECT_EQ(contents_of(exe_), old_bytes_) << c.what;
        // The log must be empty exactly when the row expects no network use.
        EXPECT_EQ(server_->requests().empty(), !c.network) << c.what;
        // Taken after the calls above, which lock mutex_ themselves.
        std::lock_guard lock(mutex_);
        EXPECT_FALSE(exit_code_) << c.what;
    }
}

TEST_F(InstallTest, CancelReachesOnlyTheDownload) {
    cancel_update(*host_);  // nothing runs: "cancelled" at once
    ASSERT_EQ(failure(), UpdateFailure::Cancelled);
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }
    // The gate is in use but no install owns a cancel flag, so there is nothing to cancel and no
    // event to send.
    auto held = rt::try_enter_busy_gate(host_->update_gate, rt::real_clock()->now());
    cancel_update(*host_);  // a check runs: nothing
    EXPECT_TRUE(events().empty());
    held->release();

    // The pauses stretch the download, so the cancel lands while most of the body is still to
    // come.
    server_->route(asset_path_, {{"file", qm::testing::in_binary_dir(QM_NEW_VERSION_PROGRAM)},
                                 {"pause_every", 65536},
                                 {"pause_ms", 50}});
    host_->set_pending_offer(offer_);
    bool cancelled = false;
    on_event_ = [this, &cancelled](const UpdaterEvent& e) {
        const auto* p = std::get_if<UpdateProgress>(&e);
        // The install's slot holds its flag while it downloads, so this only sets it and sends nothing.
        if (p && p->received_bytes > 0 && !cancelled) {
            // Set before the call so that later progress events do not cancel again.
            cancelled = true;
            cancel_update(*host_);
        }
    };
    ASSERT_TRUE(start());
    wait_for_end();
    EXPECT_EQ(failure(), UpdateFailure::Cancelled);
    EXPECT_EQ(contents_of(exe_), old_bytes_);
    EXPECT_TRUE(fs::is_empty(host_->update_folder));

    // A cancel that comes as the download ends, complete and checked, still stops the swap.
    {
        std::lock_guard lock(mutex_);
        events_.clear();
        // The hook refers to a local of this test and belongs to the first half, so it is dropped
        // before the next install.
        on_event_ = nullptr;
    }
    serve_release();
    host_->set_pending_offer(offer_);
    // Wraps the real client, so the download itself is genuine and just the moment of the cancel
    // is arranged.
    host_->make_client = [this]() -> std::expected<std::unique_ptr<UpdateClient>, UpdateError> {
        auto inner = make_update_client(host_->config, blocking_);
        if (!inner) return std::unexpected(inner.error());
        auto client = std::make_unique<CancelAsTheDownloadEnds>();
        client->inner = std::move(*inner);
        client->cancel = [this] { cancel_update(*host_); };
        return client;
    };
    ASSERT_TRUE(start());
    wait_for_end();
    // The inner download returned success, so this result can come only from a look at the flag
    // after it.
    EXPECT_EQ(failure(), UpdateFailure::Cancelled);
    EXPECT_EQ(contents_of(exe_), old_bytes_);
}

// Uses a virtual clock, so the times are exact and nothing sleeps.
TEST(DownloadProgressThrottle, AtMostFourASecondAndAlwaysTheLast) {
    auto clock = std::make_shared<rt::VirtualClock>();
    std::vector<std::uint32_t> sent;
    DownloadProgress progress(clock, clock->now(), 1000, [&](const UpdaterEvent& e) {
        sent.push_back(std::get<UpdateProgress>(e).received_bytes);
    });
    progress.report(0);  // within 250 ms of the install's own first event
    for (int ms = 10; ms <= 1000; ms += 10) {
        clock->advance(10ms);
        // At 250 ms the count is 240 and is sent; the next go out at 500, 750 and 1000 ms with
        // 490, 740 and 990. Reports in between are dropped, not queued.
        progress.report(static_cast<std::uint64_t>(ms) - 10);
    }
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{240, 490, 740, 990}));
    progress.report(5000);  // beyond the total counts as the total, and the last is always sent
    // No time has passed since 990 was sent, so the throttle would hold this back if it were not
    // the last.
    EXPECT_EQ(sent.back(), 1000u);
}

}  // namespace
}  // namespace qm::portable::update

namespace qm::portable::update {
namespace {

// Checks the host as the program builds it, with none of the fixture's settings. The connect
// address and the extra root, which the tests rely on to reach their own server, must both be
// empty here.
TEST(UpdaterHostAsShipped, CarriesTheBuildsConfigurationAndTheRealClient) {
    auto pool = std::make_shared<rt::BlockingPool>("upd-host-test", 1);
    auto host = make_updater_host("/data", pool, {}, {}, nullptr);
    EXPECT_EQ(host->config.source_host, shipped_updater_config().source_host);
    EXPECT_EQ(host->config.allowed_hosts[0], host->config.source_host);
    EXPECT_TRUE(host->config.test_connect_to.empty());
    EXPECT_FALSE(host->config.extra_root_der);
    EXPECT_EQ(host->update_folder, "/data/update");
    EXPECT_EQ(host->running_version, build_version());
    EXPECT_TRUE(host->make_client());
}

}  // namespace
}  // namespace qm::portable::update
