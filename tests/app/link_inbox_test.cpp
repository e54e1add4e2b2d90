/*
 * Exercises the inbox that queues links, notices and activation requests, and the loop that
 * carries them to the page and the engine. The inbox tests call it directly; most loop tests run
 * the loop on a reader thread, with virtual sleeps that advance a shared clock at once. Results
 * are read from two ends: commands arriving at the engine's receiver, and events recorded by the
 * fake app. The loop delivers nothing before the inbox is marked ready, and closing the inbox is
 * what ends it.
 */
#include "app/link_inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/setup.hpp"
#include "bridge/fake_app.hpp"
#include "node/handle.hpp"
#include "proto/invite.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using bridge::AppNotice;
using bridge::testing::Emitted;
using bridge::testing::FakeApp;

// Builds a valid deep link that expires 600 seconds after the given clock's time. The token byte
// fills the stream token, so different values give different links, which matters because the
// inbox drops repeats.
std::string invite_link(std::uint8_t token, const rt::Clock& clock) {
    proto::Ticket ticket;
    ticket.peer_id =
        *proto::parse_peer_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    ticket.stream_token.bytes.fill(token);
    ticket.expires_at = bridge::unix_now_secs(clock) + 600;
    ticket.use_limit = 4;
    ticket.name = "Alice";
    ticket.addrs = {{proto::IpAddress::v4(11, 0, 0, 1), 7000}};
    auto link = proto::encode_invite(ticket);
    // EXPECT rather than ASSERT, since a fatal assertion can't be used in a function that returns
    // a value; the next line then leaves with an empty string.
    EXPECT_TRUE(link.has_value());
    if (!link) return {};
    // The same payload as the scheme's deep link.
    return std::string(proto::kDeepLinkPrefix) +
           std::string(link->begin() + static_cast<std::ptrdiff_t>(proto::kInviteLinkPrefixBytes),
                       link->end());
}

}  // namespace
}  // namespace qm::app

namespace qm::app::bridge::testing {
// Stands in the namespace of Emitted because GoogleTest finds PrintTo by argument-dependent
// lookup; a failed comparison then shows the events as text.
void PrintTo(const Emitted& e, std::ostream* out) {
    *out << e.label << " " << e.event << " " << e.payload;
}
}  // namespace qm::app::bridge::testing

namespace qm::app {
namespace {

// The rows share one inbox, so their order counts. The second run of 512 'a' is refused as a
// repeat, and after c, d and e four links are queued, so f is refused although it is valid and
// new.
TEST(DeepLinkInbox, QueuesOnlyShortPrintableNewLinksUpToFour) {
    struct Case {
        std::string link;
        bool queued;
    };
    const Case cases[] = {
        {std::string(512, 'a'), true},
        {std::string(513, 'b'), false},
        {"", false},
        {"quillmere://join/\tx", false},
        {"quillmere://\x7f", false},
        {std::string(512, 'a'), false},
        {"c", true},
        {"d", true},
        {"e", true},
        {"f", false},  // a fifth
    };
    DeepLinkInbox inbox;
    for (const auto& c : cases) {
        // A fresh copy, because push_link empties the string it is handed and the table is const.
        std::string link = c.link;
        EXPECT_EQ(inbox.push_link(link), c.queued) << c.link.size() << " bytes";
        EXPECT_TRUE(link.empty());  // the caller's copy is wiped either way
    }
    EXPECT_EQ(inbox.queued_links(), 4u);
    // Four links are still queued here, yet wait_next returns nothing: closing drops what is
    // waiting instead of letting it drain.
    inbox.close();
    EXPECT_FALSE(inbox.request_activate());
    EXPECT_FALSE(inbox.push_notice(AppNotice::SaveFailed));
    EXPECT_FALSE(inbox.wait_next().has_value());
}

// The reader on its own thread over a virtual clock: every sleep it asks for moves the clock at once.
struct Dispatcher {
    std::shared_ptr<rt::VirtualClock> clock = std::make_shared<rt::VirtualClock>();
    FakeApp app;
    DeepLinkInbox inbox;
    node::NodeStart engine = node::make_node_start({}, {});
    // Called on the reader thread without a lock, so it must be set before start().
    std::function<void(rt::Duration)> on_sleep;  // runs after each step of the clock
    std::vector<rt::Duration> sleeps;
    std::mutex sleeps_mutex;
    std::optional<std::thread> reader;

    // Puts a running engine into the slot and keeps the receiving end in engine.inputs, where the
    // tests read the commands. Tests of other engine states replace app.state before start().
    Dispatcher() { app.state->engine.store(bridge::EngineHandle{.node = std::move(engine.handle)}); }
    // Joins the reader before the members it uses are destroyed.
    ~Dispatcher() { stop(); }

    void start() {
        LinkDispatchTime time;
        time.clock = clock;
        // Advances the clock first, so on_sleep sees the time after the step. The lock is released
        // before on_sleep runs, so the hook isn't called with sleeps_mutex held.
        time.sleep = [this](rt::Duration step) {
            clock->advance(step);
            {
                std::lock_guard lock(sleeps_mutex);
                sleeps.push_back(step);
            }
            if (on_sleep) on_sleep(step);
        };
        reader.emplace([this, time] { link_inbox_loop(app, inbox, time); });
    }
    // Closing comes first because the reader may be blocked waiting for an item and the join would
    // then never return. Calling it again, or without start(), is harmless: the join is skipped
    // when there is no joinable thread.
    void stop() {
        inbox.close();
        if (reader && reader->joinable()) reader->join();
    }
    // The invites the engine received, waiting (for real, generously) until `count` have arrived.
    std::vector<std::string> watches(std::size_t count) {
        std::vector<std::string> invites;
        // The limit is real time, as the reader is a real thread. On timeout the shorter list is
        // returned, so the caller's comparison fails instead of hanging. Commands are taken off
        // the queue, so a later call sees just the newer ones.
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        while (invites.size() < count && std::chrono::steady_clock::now() < give_up) {
            auto command = engine.inputs.commands.try_recv();
            if (!command) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            auto* watch = std::get_if<node::cmd::AddWatch>(&command->body);
            invites.emplace_back(watch ? std::string(watch->invite.view()) : "other command");
        }
        return invites;
    }
    // Waits up to 20 real seconds for the count, then hands over whatever was recorded. The break
    // leaves the inner scope, which releases app.mutex before take_emitted is called.
    std::vector<Emitted> emitted_after(std::size_t count) {
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            {
                std::lock_guard lock(app.mutex);
                if (app.emitted.size() >= count || std::chrono::steady_clock::now() > give_up) break;
            }
            std::this_thread::sleep_for(2ms);
        }
        return app.take_emitted();
    }
};

// Everything is queued before the reader starts, so the outcome doesn't depend on thread timing.
// The window is brought forward three times, for the request and the two distinct links, and nine
// recorded window requests mean three for each time.
TEST(LinkDispatch, WaitsForThePageThenNoticesWindowAndLinksInOrder) {
    Dispatcher d;
    const std::string first = invite_link(1, *d.clock);
    const std::string second = invite_link(2, *d.clock);
    d.inbox.push_link(std::string(first));
    d.inbox.request_activate();
    d.inbox.push_notice(AppNotice::LinkHandOffUnavailable);
    d.inbox.request_activate();  // collapses into the first request
    for (int i = 0; i < 3; ++i) d.inbox.push_link(std::string(second));
    d.start();
    // Real time for the reader to deliver something too early; without it the checks below could
    // pass before the thread had run.
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard lock(d.app.mutex);
        EXPECT_TRUE(d.app.emitted.empty());  // the page has not started
        EXPECT_TRUE(d.app.window_requests.empty());
    }
    d.inbox.mark_ready();
    EXPECT_EQ(d.watches(2), (std::vector<std::string>{first, second}));
    d.inbox.mark_ready();  // a reload changes nothing
    // After the join the reader is gone, so the window requests and sleeps below can be read
    // without their locks.
    d.stop();
    EXPECT_EQ(d.engine.inputs.commands.try_recv().has_value(), false);  // each link once
    EXPECT_EQ(d.app.take_emitted(),
              (std::vector<Emitted>{{"main", "app-notice", "\"linkHandOffUnavailable\""}}));
    // Forward once for the request, then once for each link.
    EXPECT_EQ(d.app.window_requests.size(), 9u);
    EXPECT_EQ(d.sleeps.front(), 300ms);  // the first item waits, once
    EXPECT_EQ(d.sleeps.size(), 1u);
}

// The reader starts after the pushes, so links five and six meet a full queue and are lost.
// Receiving four watches then shows there is room again for the later links.
TEST(LinkDispatch, SixLinksGiveTheFirstFourAndBadLinksOneNotice) {
    Dispatcher d;
    std::vector<std::string> links;
    for (std::uint8_t i = 0; i < 6; ++i) links.push_back(invite_link(i, *d.clock));
    for (const auto& link : links) d.inbox.push_link(std::string(link));
    d.inbox.mark_ready();
    d.start();
    EXPECT_EQ(d.watches(4), std::vector<std::string>(links.begin(), links.begin() + 4));

    d.inbox.push_link("quillmere://join/not-an-invite");
    d.inbox.push_link("https://example.invalid/j#AAAA");
    const std::string after = invite_link(9, *d.clock);
    d.inbox.push_link(std::string(after));
    // Items are handled in order, so the arrival of this link's watch proves that both bad links
    // before it are done.
    EXPECT_EQ(d.watches(1), std::vector<std::string>{after});
    d.stop();
    // The second within 10 s was throttled.
    EXPECT_EQ(d.app.take_emitted(), (std::vector<Emitted>{{"main", "app-notice", "\"invalidInviteLink\""}}));
}

TEST(LinkDispatch, AStartingEngineIsWaitedForUpToItsLimit) {
    struct Case {
        const char* what;
        int ready_after_polls;  // -1: never
        std::optional<std::string> error;
        std::size_t polls;
    };
    // The engine is polled every 50 ms of virtual time, so the limit of 10 s is 10000 / 50 = 200
    // polls.
    const Case cases[] = {
        {"ready after three polls", 3, std::nullopt, 3},
        {"still starting after 10 s", -1, R"({"type":"error","kind":"busy"})", 200},
    };
    for (const auto& c : cases) {
        Dispatcher d;
        auto handle = take_engine_handle(d.app.state->engine);  // leaves the slot stopped: start again
        d.app.state = std::make_shared<AppState>();
        int polls = 0;
        d.on_sleep = [&](rt::Duration step) {
            // Filtering on 50 ms leaves out the 300 ms wait before the first item. The handle is
            // moved out once, as the growing count equals the target a single time, and -1 is
            // never reached.
            if (step == 50ms && ++polls == c.ready_after_polls) d.app.state->engine.store(std::move(*handle));
        };
        const std::string link = invite_link(7, *d.clock);
        d.inbox.push_link(std::string(link));
        d.inbox.mark_ready();
        d.start();
        if (!c.error) {
            EXPECT_EQ(d.watches(1), std::vector<std::string>{link}) << c.what;
        } else {
            EXPECT_EQ(d.emitted_after(1), (std::vector<Emitted>{{"main", "node-event", *c.error}})) << c.what;
        }
        // The hook refers to handle and polls, which die before d does, so the reader must be
        // joined while they still exist. The join also makes polls readable here.
        d.stop();
        EXPECT_EQ(static_cast<std::size_t>(polls), c.polls) << c.what;
    }
}

TEST(LinkDispatch, RefusalsAreErrorEventsAndAnExitDuringTheWaitSendsNothing) {
    {
        // A slot marked unavailable is a final answer, unlike one that is still starting, so the
        // link is reported as an error.
        Dispatcher failed;
        failed.app.state = std::make_shared<AppState>();
        failed.app.state->engine.mark_unavailable();
        failed.inbox.push_link(invite_link(1, *failed.clock));
        failed.inbox.mark_ready();
        failed.start();
        EXPECT_EQ(failed.emitted_after(1),
                  (std::vector<Emitted>{
                      {"main", "node-event", R"({"type":"error","kind":"networkUnavailable"})"}}));
    }
    {
        Dispatcher exiting;
        auto handle = take_engine_handle(exiting.app.state->engine);
        exiting.app.state = std::make_shared<AppState>();  // starting
        int polls = 0;
        exiting.on_sleep = [&](rt::Duration step) {
            // Closes from within the fifth poll, on the reader's own thread. A count of exactly
            // five shows the loop notices the close before sleeping again.
            if (step == 50ms && ++polls == 5) exiting.inbox.close();
        };
        exiting.inbox.push_link(invite_link(3, *exiting.clock));
        exiting.inbox.mark_ready();
        exiting.start();
        // A plain join instead of stop(), which would close the inbox itself and hide a loop that
        // failed to end.
        exiting.reader->join();  // ends by itself
        EXPECT_EQ(polls, 5);
        EXPECT_TRUE(exiting.app.take_emitted().empty());
        EXPECT_FALSE(exiting.engine.inputs.commands.try_recv().has_value());
    }
}

// Closes the inbox after each event, so the reader ends once it has reported.
struct ClosingApp : FakeApp {
    DeepLinkInbox* inbox{nullptr};
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload) override {
        // The event goes to the base class first, so it is recorded or refused before the inbox
        // closes. The close happens in both cases, otherwise a failed send would leave the loop
        // waiting.
        auto sent = FakeApp::emit_to(label, event, std::move(payload));
        inbox->close();
        return sent;
    }
};

TEST(LinkDispatch, WithoutStateTheErrorIsInternalAndAFailedSendOneLine) {
    for (const bool fail : {false, true}) {
        auto clock = std::make_shared<rt::VirtualClock>();
        DeepLinkInbox inbox;
        ClosingApp app;
        app.inbox = &inbox;
        app.state = nullptr;
        app.fail_emits = fail;
        inbox.push_link(invite_link(9, *clock));
        inbox.mark_ready();
        LinkDispatchTime time;
        time.clock = clock;
        time.sleep = [&clock](rt::Duration step) { clock->advance(step); };
        ::testing::internal::CaptureStderr();
        // Runs on the test's own thread, so it returns only because the app closes the inbox from
        // emit_to.
        link_inbox_loop(app, inbox, time);
        const std::string line = ::testing::internal::GetCapturedStderr();
        if (fail) {
            EXPECT_EQ(line, "Quillmere: error Internal not delivered: no listener\n");
        } else {
            EXPECT_EQ(
                app.take_emitted(),
                (std::vector<Emitted>{{"main", "node-event", R"({"type":"error","kind":"internal"})"}}));
        }
    }
}

}  // namespace
}  // namespace qm::app
