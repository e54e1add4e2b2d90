/*
 * Drives the update check and its periodic task on a virtual clock with scripted answers, so
 * deadlines and day-long waits pass at once. The fixture signs manifests with keys made for the
 * test and queues them by URL; the host's make_client hook builds a ScriptedClient over that
 * queue. Tests then advance the driver and look at the status, the stored offer, the gates, the
 * events and the fetches. The script is shared with the fixture, so its counts and times outlast
 * the client that recorded them.
 */
#include "portable/update/update_check.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "portable/update/support/release_keys.hpp"
#include "rt/driver.hpp"
#include "rt/timer.hpp"

namespace qm::portable::update {
namespace {

using namespace std::chrono_literals;
using rt::testing::Driver;

// Answers each URL from a script: after an optional wait on the task's clock, a body or a failure.
class ScriptedClient final : public UpdateClient {
  public:
    struct Answer {
        rt::Duration delay{0};
        FetchOutcome outcome;
    };
    struct Script {
        std::map<std::string, std::deque<Answer>> answers;  // the last answer of a URL repeats
        std::map<std::string, int> calls;
        std::vector<rt::Instant> times;
    };
    explicit ScriptedClient(std::shared_ptr<Script> script, std::shared_ptr<rt::Clock> clock)
        : script_(std::move(script)), clock_(std::move(clock)) {}

    // The size limit is ignored here; a test that wants a body to be too large scripts that
    // failure itself.
    asio::awaitable<FetchOutcome> fetch_limited(std::string url, std::size_t) override {
        // The local copy keeps the script alive in the coroutine while it is suspended in the wait
        // below.
        auto script = script_;
        // Recorded before the wait, so a fetch that a deadline cuts off still counts.
        ++script->calls[url];
        script->times.push_back(clock_->now());
        auto& queue = script->answers[url];
        // A URL without a script answers 404, the same as a release that was not published.
        if (queue.empty()) co_return std::unexpected(FetchFailure{false, UpdateError::bad_status(404)});
        Answer answer = queue.front();
        // Taken off before the wait, so a later fetch gets the next answer. With two queued, the
        // first call gets the first, and the second call and those after it get the second.
        if (queue.size() > 1) queue.pop_front();
        if (answer.delay > rt::Duration::zero()) co_await rt::sleep_for(answer.delay);
        co_return answer.outcome;
    }
    asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_release(DownloadJob) override {
        co_return std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    }

  private:
    std::shared_ptr<Script> script_;
    std::shared_ptr<rt::Clock> clock_;
};

class UpdateCheckTest : public ::testing::Test {
  protected:
    UpdateCheckTest() {
        host_->config = testing::test_config(main_, spare_);
        host_->running_version = {1, 2, 0};
        // The hook holds the script and the clock by shared pointer, so each client it makes
        // records into the same script.
        host_->make_client =
            [script = script_,
             clock = driver_.clock]() -> std::expected<std::unique_ptr<UpdateClient>, UpdateError> {
            return std::make_unique<ScriptedClient>(script, clock);
        };
        host_->emit = [this](const UpdaterEvent& event) { events_.push_back(event); };
        // Returns the current value at each call, so a test can change stores_ while a task is
        // running.
        host_->read_stores = [this] { return stores_; };
    }

    // Publishes a manifest for `version`, signed by `key` (none: by a key nobody trusts).
    void publish(ReleaseVersion version, ReleaseVersion min_version = {1, 0, 0},
                 rt::Duration manifest_delay = {}, rt::Duration signature_delay = {}, bool trusted = true) {
        auto values = testing::good_values(host_->config);
        values.version = version;
        values.min_version = min_version;
        // The URL is derived from the version being published, to keep the manifest consistent
        // with itself.
        values.url = expected_download_url(host_->config, version);
        const auto text = write_canonical_manifest(values);
        const auto signature = testing::sign_manifest(text, trusted ? main_ : stranger_);
        // Added behind what is already queued, so publishing twice scripts a first and a second
        // attempt.
        script_->answers[manifest_url(host_->config)].push_back(
            {manifest_delay, std::vector<std::uint8_t>(text.begin(), text.end())});
        script_->answers[signature_url(host_->config)].push_back({signature_delay, signature});
    }
    void answer(const std::string& url, FetchFailure failure) {
        script_->answers[url].push_back({{}, std::unexpected(failure)});
    }

    // Lets the check run until it waits, then moves time in steps of 1 s, at most 100, which is
    // well past the 30 s deadline. A check that does not wait leaves the clock where it was, and
    // the tests of the gates rely on that.
    std::expected<UpdateStatus, CheckRefusal> check() {
        auto task = driver_.spawn(start_update_check(host_));
        driver_.run();
        for (int i = 0; i < 100 && !task.is_finished(); ++i) driver_.advance(1s);
        return driver_.value(task);
    }

    Driver driver_;
    testing::SigningKey main_ = testing::SigningKey::generate();
    testing::SigningKey spare_ = testing::SigningKey::generate();
    testing::SigningKey stranger_ = testing::SigningKey::generate();
    std::shared_ptr<ScriptedClient::Script> script_ = std::make_shared<ScriptedClient::Script>();
    std::shared_ptr<UpdaterHost> host_ = std::make_shared<UpdaterHost>();
    std::vector<UpdaterEvent> events_;
    UpdaterStoreView stores_{.stream_active = false, .auto_check = true};
};

TEST_F(UpdateCheckTest, ANewerReleaseIsOfferedAndRecorded) {
    publish({1, 4, 0}, {1, 3, 0});
    auto status = check();
    ASSERT_TRUE(status);
    const auto* info = std::get_if<ReleaseInfo>(&*status);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(*info, (ReleaseInfo{"1.4.0", "2026-03-14", "Faster start.\nFixes for tiles.", ReleaseKey::Main,
                                  true}));
    ASSERT_TRUE(host_->copy_pending_offer());
    EXPECT_EQ(host_->copy_pending_offer()->version, (ReleaseVersion{1, 4, 0}));
    // The record holds the version, the minimum version and the key that signed, all from the
    // manifest just verified.
    EXPECT_EQ(host_->copy_last_verified(), (LastVerified{{1, 4, 0}, {1, 3, 0}, ReleaseKey::Main}));
    EXPECT_FALSE(rt::is_busy(*host_->update_gate));
    EXPECT_FALSE(rt::is_busy(*host_->check_gate));
}

TEST_F(UpdateCheckTest, EqualOrOlderIsUpToDateAndEmptiesTheOffer) {
    for (ReleaseVersion offered : {ReleaseVersion{1, 2, 0}, ReleaseVersion{1, 1, 9}}) {
        // An offer is put in place first, so finding none afterwards shows that the check removed
        // it.
        host_->set_pending_offer(VerifiedManifest{});
        script_->answers.clear();
        publish(offered);
        auto status = check();
        ASSERT_TRUE(status);
        EXPECT_EQ(std::get<UpToDate>(*status).version, "1.2.0");
        EXPECT_FALSE(host_->copy_pending_offer());
        // Even the older 1.1.9 is recorded, because its manifest was verified; only the offer
        // depends on being newer.
        EXPECT_EQ(host_->copy_last_verified()->version, offered);
        // Lets the check gate's ten seconds pass before the next turn of the loop.
        driver_.advance(10s);
    }
}

TEST_F(UpdateCheckTest, GatesRefuseOverlapAndChecksWithinTenSeconds) {
    publish({1, 2, 0});
    ASSERT_TRUE(check());
    driver_.advance(5s);
    EXPECT_EQ(check().error(), CheckRefusal::Busy);
    EXPECT_FALSE(rt::is_busy(*host_->update_gate));  // the refused check gate freed the first one
    // Now 11 s after the first start but only 6 s after the refused one, so the next check can
    // pass only if a refusal does not count as a start.
    driver_.advance(6s);
    EXPECT_TRUE(check());

    driver_.advance(11s);
    // Holds the gate as an install would. The check gate itself is free by now, so the refusal
    // must come from this one.
    auto install = rt::try_enter_busy_gate(host_->update_gate, driver_.now());
    ASSERT_TRUE(install);
    EXPECT_EQ(check().error(), CheckRefusal::Busy);
    install->release();
    EXPECT_TRUE(check());  // the refusal did not move the check gate's last start
}

TEST_F(UpdateCheckTest, FailuresBecomeTheirReasonAndKeepTheOffer) {
    // A 404 means that nothing is published, while a 500 counts as unreachable. An answer that is
    // too large (the flag set to true) and a redirect to a refused host count as safety failures.
    const struct {
        FetchFailure manifest;
        std::optional<FetchFailure> signature;
        UpdateFailure reason;
    } cases[] = {
        {{false, UpdateError::bad_status(404)}, {}, UpdateFailure::NothingPublished},
        {{false, UpdateError::bad_status(500)}, {}, UpdateFailure::Unreachable},
        {{true, {}}, {}, UpdateFailure::SafetyCheck},
        {{false, UpdateError::redirect_refused(RedirectRefusal::Host)}, {}, UpdateFailure::SafetyCheck},
    };
    VerifiedManifest previous;
    // A version that no case publishes, so an equal offer afterwards must be this one, left alone.
    previous.version = {9, 9, 9};
    for (const auto& c : cases) {
        host_->set_pending_offer(previous);
        script_->answers.clear();
        answer(manifest_url(host_->config), c.manifest);
        auto status = check();
        ASSERT_TRUE(status);
        EXPECT_EQ(std::get<CheckFailed>(*status).reason, c.reason) << c.manifest.error.text();
        EXPECT_EQ(host_->copy_pending_offer(), previous);
        EXPECT_FALSE(host_->copy_last_verified());
        driver_.advance(10s);
    }
}

TEST_F(UpdateCheckTest, ABadSignatureIsFetchedOnceMoreTwoSecondsLater) {
    // The queues now hold an untrusted pair followed by a good one, so only a second round of
    // fetches can succeed.
    publish({1, 4, 0}, {1, 0, 0}, {}, {}, /*trusted=*/false);
    publish({1, 4, 0});
    const auto start = driver_.now();
    auto status = check();
    ASSERT_TRUE(status);
    EXPECT_TRUE(std::holds_alternative<ReleaseInfo>(*status));
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 2);
    ASSERT_EQ(script_->times.size(), 4u);
    // Fetches 0 and 1 are the first manifest and signature, 2 and 3 the second pair, so the pause
    // shows at index 2.
    EXPECT_EQ(script_->times[2] - start, 2s);

    driver_.advance(10s);
    script_->answers.clear();
    script_->calls.clear();
    publish({1, 4, 0});
    answer(signature_url(host_->config), {true, {}});  // a 70-byte signature file is too large
    // publish() queued a good signature ahead of the failure. Removing it leaves the failure alone
    // in the queue, where it repeats, so the second attempt fails too and the check stops after
    // two.
    script_->answers[signature_url(host_->config)].pop_front();
    status = check();
    EXPECT_EQ(std::get<CheckFailed>(*status).reason, UpdateFailure::SafetyCheck);
    EXPECT_EQ(script_->calls[signature_url(host_->config)], 2);
}

TEST_F(UpdateCheckTest, BothFetchesShareOneThirtySecondDeadline) {
    // Each delay alone is below 30 s, but one after the other they take 35 s. With a deadline for
    // each fetch this check would succeed.
    publish({1, 4, 0}, {1, 0, 0}, 25s, 10s);
    const auto start = driver_.now();
    // Spawned directly because check() would run on to the end, and the test has to look at the
    // task after 29 s.
    auto task = driver_.spawn(start_update_check(host_));
    driver_.advance(29s);
    EXPECT_FALSE(task.is_finished());
    driver_.advance(1s);
    ASSERT_TRUE(task.is_finished());
    auto status = driver_.value(task);
    EXPECT_EQ(std::get<CheckFailed>(*status).reason, UpdateFailure::Unreachable);
    EXPECT_EQ(driver_.now() - start, 30s);
    EXPECT_FALSE(rt::is_busy(*host_->update_gate));
}

TEST_F(UpdateCheckTest, ThePeriodicTaskFollowsTheSettingAndTheStream) {
    publish({1, 4, 0});
    stores_.auto_check = false;
    auto task = driver_.spawn(update_check_task(host_));
    // The task wakes after 60 s and then every 300 s, so this covers the first wake and three
    // more.
    driver_.advance(60s + 300s * 3);
    EXPECT_TRUE(script_->calls.empty());  // "manual" never checks

    stores_.auto_check = true;  // takes effect at the next 300 s wake
    driver_.advance(299s);
    EXPECT_TRUE(script_->calls.empty());
    driver_.advance(1s);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 1);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(std::get<UpdateAvailable>(events_[0]).info.version, "1.4.0");

    // One second short of a day (86,400 s) since the last check, so no other is due yet.
    driver_.advance(86'399s);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 1);
    stores_.stream_active = true;  // live: no check at all
    // Passes the moment the daily check falls due and four more wakes, all while the stream is
    // active.
    driver_.advance(1s + 300s * 4);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 1);
    EXPECT_EQ(events_.size(), 1u);
}

TEST_F(UpdateCheckTest, AReleaseFoundAsTheStreamStartsIsNotAnnounced) {
    publish({1, 4, 0});
    auto original = host_->make_client;
    // The client is made after the task has decided to check and before it has a result, so the
    // stream starts exactly between the two.
    host_->make_client = [this, original]() {
        stores_.stream_active = true;  // the stream starts while the check runs
        return original();
    };
    auto task = driver_.spawn(update_check_task(host_));
    driver_.advance(60s);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 1);
    EXPECT_TRUE(events_.empty());
    stores_.stream_active = false;
    host_->make_client = original;
    // The unannounced check still counts as the day's check: the next one comes a full day later
    // and not at the next 300 s wake.
    driver_.advance(86'399s);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 1);
    driver_.advance(1s);
    EXPECT_EQ(script_->calls[manifest_url(host_->config)], 2);
}

}  // namespace
}  // namespace qm::portable::update
