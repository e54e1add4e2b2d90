/*
 * Tests how check_single_instance decides between becoming the running copy and ending with an
 * exit code. DecisionRig replaces each outside step with a scripted one that writes its call into
 * seen, so a case can compare the result and the exact order of calls. In the usual path an offer
 * to a running copy comes first, then the folder, the lock and the stores, and the stores are
 * loaded only once the lock is held. Pauses move a virtual clock, so long waits take no real time.
 */
#include "app/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <deque>

namespace qm::app {
namespace {

using Status = ForwardResult::Status;

// Scripted hand-off answers and lock attempts; every call is written down.
struct DecisionRig {
    std::deque<ForwardResult> answers;  // then none for ever
    // Applies to each take_lock call, whereas waits is used up one entry per wait_for_lock call;
    // when waits is empty, a wait acquires the lock.
    std::optional<sys::LockRefusal> take_refusal;
    std::deque<std::optional<sys::LockRefusal>> waits;  // none: acquired
    std::vector<std::string> seen;
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    int pauses = 0;

    // A real descriptor, so that the lock handed out is valid and can be closed like any other.
    static sys::UniqueFd some_fd() { return sys::UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)); }

    // The lambdas hold this, so the rig must outlive the steps it returns.
    StartSteps steps() {
        StartSteps s;
        s.resolve_folder = [this]() -> std::expected<portable::DataFolder, portable::StartupStoreFailure> {
            seen.push_back("resolve");
            return portable::DataFolder{.path = "/data"};
        };
        s.load_stores = [this](const portable::DataFolder&)
            -> std::expected<portable::LoadedStores, portable::StartupStoreFailure> {
            seen.push_back("load");
            return portable::LoadedStores{};
        };
        s.show_error_box = [this](std::string_view text) { seen.push_back("box " + std::string(text)); };
        s.take_lock = [this](const std::filesystem::path&) -> sys::LockAttempt {
            seen.push_back("take lock");
            if (take_refusal) return *take_refusal;
            return some_fd();
        };
        s.wait_for_lock = [this](const std::filesystem::path&, rt::Duration limit) -> sys::LockAttempt {
            // Written in whole seconds, so the log tells the 10 s wait for an exiting copy from
            // the 2 s wait for a held lock.
            seen.push_back("wait " +
                           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
                           " s");
            auto next = waits.empty() ? std::nullopt : waits.front();
            if (!waits.empty()) waits.pop_front();
            if (next) return *next;
            return some_fd();
        };
        s.forward = [this](const std::optional<HandOffMessage>& message, bool wait) {
            std::string what = !message ? "probe"
                               : std::holds_alternative<ActivateMessage>(*message)
                                   ? "activate"
                                   : "link " + std::get<std::string>(*message);
            seen.push_back("offer " + what + (wait ? " waiting" : ""));
            if (answers.empty()) return ForwardResult{Status::None, 0};
            auto answer = answers.front();
            // The last answer stays and is repeated, so a single kBusy means busy on every offer.
            // Status::None comes back only when no answers were scripted at all.
            if (answers.size() > 1) answers.pop_front();
            return answer;
        };
        s.clock = clock;
        s.pause = [this](rt::Duration pause) {
            ++pauses;
            // Time passes only here; without the advance the 25 s limit would never be reached and
            // a copy that stays busy would be asked for ever.
            clock->advance(pause);
        };
        return s;
    }
};

std::string decided(const InstanceOutcome& outcome) {
    if (const int* code = std::get_if<int>(&outcome)) return "exit " + std::to_string(*code);
    return "running copy";
}

// The details match the server's replies: 0 accepted, 1 malformed, 2 busy and worth another try, 3
// exiting, so wait for its lock.
constexpr ForwardResult kAccepted{Status::Answered, 0};
constexpr ForwardResult kRefused{Status::Answered, 1};
constexpr ForwardResult kBusy{Status::Answered, 2};
constexpr ForwardResult kExiting{Status::Answered, 3};

TEST(InstanceDecision, TheOutcomes) {
    // Which message is shown depends on how the attempt failed: 0 for a copy that stays busy, does
    // not let go or fails the offer, 1 for another user's server, 2 when nobody listens, 3 for a
    // missing lock file and 4 for an unusable one.
    const std::string box0 = std::string("box ") + kInstanceMessages[0];
    const std::string box1 = std::string("box ") + kInstanceMessages[1];
    const std::string box2 = std::string("box ") + kInstanceMessages[2];
    const std::string box3 = std::string("box ") + kInstanceMessages[3];
    const std::string box4 = std::string("box ") + kInstanceMessages[4];
    using Refusal = sys::LockRefusal;
    struct Case {
        const char* what;
        LaunchMode mode;
        std::deque<ForwardResult> answers;
        std::optional<Refusal> take;
        std::deque<std::optional<Refusal>> waits;
        std::string outcome;
        std::vector<std::string> seen;
    };
    // A busy lock leads to a second offer, this time waiting, and then a 2 s wait. For example, no
    // answers with Refusal::Busy for both the take and the wait gives offer, resolve, take lock,
    // offer waiting, wait 2 s, box2 and exit 1. An exiting copy skips take_lock and is waited for
    // 10 s, then 2 s more if still busy. Background and smoke test launches only probe, show no
    // box and end at once with 0 or 2 when a copy answers or the lock is held.
    const std::vector<Case> cases = {
        {"first copy",
         NormalLaunch{},
         {},
         std::nullopt,
         {},
         "running copy",
         {"offer activate", "resolve", "take lock", "load"}},
        {"handed over", NormalLaunch{}, {kAccepted}, std::nullopt, {}, "exit 0", {"offer activate"}},
        {"a link handed over",
         DeepLinkLaunch{.link = "quillmere://join/a"},
         {kAccepted},
         std::nullopt,
         {},
         "exit 0",
         {"offer link quillmere://join/a"}},
        {"a rejected link sends activate",
         DeepLinkRejectedLaunch{},
         {kAccepted},
         std::nullopt,
         {},
         "exit 0",
         {"offer activate"}},
        {"refused as malformed", NormalLaunch{}, {kRefused}, std::nullopt, {}, "exit 2", {"offer activate"}},
        {"background, a copy answers",
         BackgroundLaunch{},
         {kBusy},
         std::nullopt,
         {},
         "exit 0",
         {"offer probe"}},
        {"smoke test, a copy answers",
         SmokeTestLaunch{},
         {kAccepted},
         std::nullopt,
         {},
         "exit 2",
         {"offer probe"}},
        {"busy for 25 s", NormalLaunch{}, {kBusy}, std::nullopt, {}, "exit 1", {}},  // the offers are counted
                                                                                     // below
        {"exiting copy ends in time",
         NormalLaunch{},
         {kExiting},
         std::nullopt,
         {},
         "running copy",
         {"offer activate", "resolve", "wait 10 s", "load"}},
        {"exiting copy never lets go",
         NormalLaunch{},
         {kExiting},
         std::nullopt,
         {Refusal::Busy, Refusal::Busy},
         "exit 1",
         {"offer activate", "resolve", "wait 10 s", "wait 2 s", box0}},
        {"held, nobody listens",
         NormalLaunch{},
         {},
         Refusal::Busy,
         {Refusal::Busy},
         "exit 1",
         {"offer activate", "resolve", "take lock", "offer activate waiting", "wait 2 s", box2}},
        {"held, another user's server",
         NormalLaunch{},
         {{Status::Failed, 1}},
         Refusal::Busy,
         {Refusal::Busy},
         "exit 1",
         {"offer activate", "resolve", "take lock", "offer activate waiting", "wait 2 s", box1}},
        {"held, the offer failed",
         NormalLaunch{},
         {{Status::Failed, 0}},
         Refusal::Busy,
         {Refusal::Busy},
         "exit 1",
         {"offer activate", "resolve", "take lock", "offer activate waiting", "wait 2 s", box0}},
        {"held, freed within 2 s",
         NormalLaunch{},
         {},
         Refusal::Busy,
         {std::nullopt},
         "running copy",
         {"offer activate", "resolve", "take lock", "offer activate waiting", "wait 2 s", "load"}},
        {"held, background",
         BackgroundLaunch{},
         {},
         Refusal::Busy,
         {},
         "exit 0",
         {"offer probe", "resolve", "take lock"}},
        {"held, smoke test",
         SmokeTestLaunch{},
         {},
         Refusal::Busy,
         {},
         "exit 2",
         {"offer probe", "resolve", "take lock"}},
        {"lock file unusable",
         NormalLaunch{},
         {},
         Refusal::Unusable,
         {},
         "exit 1",
         {"offer activate", "resolve", "take lock", box4}},
        {"lock file gone while waiting",
         NormalLaunch{},
         {kExiting},
         std::nullopt,
         {Refusal::Missing},
         "exit 1",
         {"offer activate", "resolve", "wait 10 s", box3}},
    };
    for (const auto& c : cases) {
        DecisionRig rig;
        rig.answers = c.answers;
        rig.take_refusal = c.take;
        rig.waits = c.waits;
        EXPECT_EQ(decided(check_single_instance(c.mode, rig.steps())), c.outcome) << c.what;
        // The log would hold hundreds of equal offers, so this case checks the pauses and the
        // final box instead: 250 pauses in 25 s is 100 ms each.
        if (std::string(c.what) == "busy for 25 s") {
            EXPECT_EQ(rig.pauses, 250);
            EXPECT_EQ(rig.seen.back(), box0);
            continue;
        }
        EXPECT_EQ(rig.seen, c.seen) << c.what;
    }
}

TEST(InstanceDecision, BusyThriceThenAcceptedEndsAfterThreePauses) {
    DecisionRig rig;
    // Each busy answer costs one pause before the link is offered again, so three of them give
    // three pauses and four offers.
    rig.answers = {kBusy, kBusy, kBusy, kAccepted};
    EXPECT_EQ(decided(check_single_instance(DeepLinkLaunch{.link = "quillmere://join/b"}, rig.steps())),
              "exit 0");
    EXPECT_EQ(rig.pauses, 3);
    // Four entries are the four offers alone: once the link is accepted, neither the folder nor
    // the lock is touched.
    EXPECT_EQ(rig.seen.size(), 4u);
}

}  // namespace
}  // namespace qm::app
