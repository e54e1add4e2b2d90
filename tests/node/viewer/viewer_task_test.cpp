// The viewer task against a scripted player and scripted watch tasks: watch commands, updates, ended
// watch tasks, the player's lifetime, tiles and the shut-down.
#include <cmath>
#include <limits>

#include "node/viewer/commands.hpp"
#include "viewer_fixture.hpp"

namespace qm::node::viewer::testing {
namespace {

// The status event is awaited before the list: next() discards events of other types, so asking in
// the reverse order of their arrival would lose one.
TEST_F(ViewerTest, AddWatchListsTheNewWatchWithItsDefaults) {
    start();
    add(ticket_of(1));
    auto status = next<WatchStatusEvent>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->watch_id, "w0");
    EXPECT_EQ(status->state, WatchState::Confirming);
    EXPECT_EQ(status->streamer_name, "Alice");
    EXPECT_EQ(status->fingerprint, proto::short_id_text(proto::key_fingerprint(streamer_key(1))));
    EXPECT_EQ(status->known_streamer.kind, KnownStreamerKind::New);
    EXPECT_FALSE(status->custom_relay_host.has_value());
    auto watching = next<WatchingEvent>();
    ASSERT_TRUE(watching);
    ASSERT_EQ(watching->watches.size(), 1u);
    // A new row starts at full volume and not muted; path, tile number and reconnect time stay
    // empty until there is something to show.
    const WatchRow& row = watching->watches[0];
    EXPECT_EQ(row.watch_id, "w0");
    EXPECT_EQ(row.state, WatchState::Confirming);
    EXPECT_EQ(row.volume, 100);
    EXPECT_FALSE(row.muted || row.focused || row.popped_out || row.captions_unavailable);
    EXPECT_FALSE(row.path || row.tile_number || row.reconnect_in_s);
}

TEST_F(ViewerTest, AddWatchRefusals) {
    start();
    proto::Ticket expired = ticket_of(9);
    // A whole day in the past, 86,400 seconds, because a ticket that ran out only just before is
    // still accepted.
    expired.expires_at = kNowSeconds - 86'400;  // past the grace
    send(cmd::AddWatch{proto::ZeroizingText(invite_of(expired))});
    send(cmd::AddWatch{proto::ZeroizingText("not an invite")});
    // Spaces, tabs and line breaks around the invite are ignored, as they come along easily when a
    // text is pasted.
    send(cmd::AddWatch{proto::ZeroizingText(" \t\r\n" + invite_of(ticket_of(1)) + "\r\n ")});  // w0
    add(ticket_of(1));                                                // the same streamer, still confirming
    add(ticket_of(2));                                                // w1
    add(ticket_of(3));                                                // w2
    add(ticket_of(4));                                                // w3
    send(cmd::AddWatch{proto::ZeroizingText("also not an invite")});  // a fifth: the count comes first
    const auto events = drain();
    // Four errors from eight commands, in the order sent. The last text is not an invite either,
    // yet the answer is TooManyWatches, because four watches already exist.
    EXPECT_EQ(errors_in(events),
              (std::vector<NodeErrorKind>{NodeErrorKind::InviteExpired, NodeErrorKind::InvalidInvite,
                                          NodeErrorKind::AlreadyWatching, NodeErrorKind::TooManyWatches}));
    std::vector<std::string> ids;
    for (const auto& e : events)
        if (auto* s = std::get_if<WatchStatusEvent>(&e)) ids.push_back(s->watch_id);
    // The refused invites in between used up no id: the numbers run on without a gap.
    EXPECT_EQ(ids, (std::vector<std::string>{"w0", "w1", "w2", "w3"}));  // no number skipped
}

TEST_F(ViewerTest, KnownStreamerMatchesByKeyThenByConfusableName) {
    start({{streamer_key(1), "Saved"}, {streamer_key(7), "Bob"}});
    // The key decides before the name: this ticket says "Whoever", but its key is saved, so the
    // match shows the saved name.
    add(ticket_of(1, "Whoever"));
    // The key of seed 2 is unknown, but the name reads like the saved "Bob". The match carries the
    // fingerprint of the saved key, so the page can show both.
    add(ticket_of(2, "\xEF\xBC\xA2ob"));  // a full-width B
    add(ticket_of(3, "Carol"));
    std::vector<KnownStreamerMatch> matches;
    // value() throws if no status arrives in time, which fails the test at once.
    for (int i = 0; i < 3; ++i) matches.push_back(next<WatchStatusEvent>().value().known_streamer);
    EXPECT_EQ(matches[0], (KnownStreamerMatch{KnownStreamerKind::Known, "Saved", ""}));
    EXPECT_EQ(matches[1],
              (KnownStreamerMatch{KnownStreamerKind::SameNameDifferentKey, "Bob",
                                  proto::short_id_text(proto::key_fingerprint(streamer_key(7)))}));
    EXPECT_EQ(matches[2].kind, KnownStreamerKind::New);
}

// A plain function test that needs neither the runtime nor the scripts.
TEST(CustomRelayHost, OnlyNamesUnderTheDefaultDomainAreNotCustom) {
    struct Row {
        std::optional<std::string> relay;
        std::optional<std::string> custom;
    };
    // Letter case and a final dot do not matter when the host is compared with the default domain.
    // The last row holds that domain in the middle of a longer name; only the end of the host
    // counts, so it is custom.
    const Row rows[] = {
        {std::nullopt, std::nullopt},
        {"https://eu1.relay.quillmere.net/", std::nullopt},
        {"https://EU1.Relay.Quillmere.NET./", std::nullopt},
        {"https://relay.quillmere.net/", "relay.quillmere.net"},  // the bare domain counts as custom
        {"https://Relay.Example.com./", "Relay.Example.com."},    // as the ticket writes it
        {"https://evilrelay.quillmere.net.example.com/", "evilrelay.quillmere.net.example.com"},
    };
    for (const Row& r : rows) {
        // Prints the relay of the failing row, since the rows have no names.
        EXPECT_EQ(custom_relay_host_of(ticket_of(1, "A", r.relay)), r.custom) << r.relay.value_or("none");
    }
}

TEST_F(ViewerTest, ConfirmWatchDialsTheRelayOnlyWithExactConsent) {
    start();
    add(ticket_of(1, "A", "https://eu1.relay.quillmere.net/"));  // w0: default domain
    add(ticket_of(2, "B", "https://Relay.Example.com/"));        // w1: custom
    add(ticket_of(3, "C", "https://relay.example.org/"));        // w2: custom
    add(ticket_of(4, "D"));                                      // w3: no relay
    // Consent must fit what the ticket asks for, so consent to a host where the ticket names none
    // is a mismatch as well.
    confirm("w3", "relay.example.org");                          // consent without a custom host
    // The consent is compared letter by letter with the host as the ticket writes it,
    // "Relay.Example.com".
    confirm("w1", "relay.example.com");                          // letter case differs
    confirm("w9");
    const auto refused = drain();
    EXPECT_EQ(errors_in(refused), (std::vector<NodeErrorKind>{NodeErrorKind::CustomRelayConsentMismatch,
                                                              NodeErrorKind::CustomRelayConsentMismatch,
                                                              NodeErrorKind::UnknownWatch}));

    // The refused commands changed nothing: w1 can still be confirmed, now with the exact text. w0
    // needs no consent, as its relay lies under the default domain.
    confirm("w0");
    confirm("w1", "Relay.Example.com");
    confirm("w2");
    // Indices match the ids here, because w0, w1 and w2 are confirmed in that order and the
    // earlier attempts started no task.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(watch(i));
    const auto w0 = watch(0), w1 = watch(1), w2 = watch(2);
    EXPECT_EQ(w0->dial.relay_url, "https://eu1.relay.quillmere.net/");
    // A default relay comes with a second target that leaves the relay out, so the task can also
    // dial without it.
    ASSERT_TRUE(w0->direct_only);
    EXPECT_FALSE(w0->direct_only->relay_url);
    EXPECT_EQ(w0->dial.remote_key, streamer_key(1));
    ASSERT_EQ(w0->dial.direct_addresses.size(), 1u);
    EXPECT_EQ(w0->dial.direct_addresses[0].address().to_string(), "11.0.0.1");
    EXPECT_EQ(w0->display_name, "Ann");
    EXPECT_EQ(w1->dial.relay_url, "https://Relay.Example.com/");
    EXPECT_EQ(w1->dial.consented_relay, "Relay.Example.com");
    // With a consented custom relay there is no second target: the task gets the one the user
    // agreed to.
    EXPECT_FALSE(w1->direct_only);
    EXPECT_FALSE(w2->dial.relay_url);  // no consent: without the relay, and no alternative
    EXPECT_FALSE(w2->direct_only);

    const auto events = drain();
    std::vector<std::pair<std::string, std::string>> states;
    for (const auto& e : events)
        if (auto* s = std::get_if<WatchStatusEvent>(&e))
            states.emplace_back(s->watch_id, std::string(s->state.word()));
    // Exactly three changes of state. w3 is not among them, since its mismatched consent left it
    // confirming.
    EXPECT_EQ(states, (std::vector<std::pair<std::string, std::string>>{
                          {"w0", "connecting"}, {"w1", "connecting"}, {"w2", "connecting"}}));
    EXPECT_EQ(players_->starts, 1);  // one player for every watch

    confirm("w0");  // already connecting: nothing
    const auto again = drain();
    EXPECT_TRUE(again.empty());
}

// confirmWatch is also the retry of a denied watch: queued to its task only while it waits for a retry.
TEST_F(ViewerTest, ConfirmingADeniedWatchSendsItsTaskTheRetry) {
    start();
    add(ticket_of(1));
    add(ticket_of(2));
    confirm("w0");
    {
        // From here on tasks leave their queue unread, so retries stay where they are and can fill
        // it up.
        std::lock_guard lock(watches_->mutex);
        watches_->read_no_commands = true;  // w1's task will not take its commands
    }
    confirm("w1");
    const auto w0 = watch(0), w1 = watch(1);
    ASSERT_TRUE(w0 && w1);
    // The second flag is false: no retry is waiting, so this denial is final.
    update(w0, update::StatusChanged{"w0", std::nullopt, false, false, WatchState::Denied,
                                     WatchMessage::StreamFull});
    drain();
    confirm("w0");  // denied for good: nothing to send, no error
    EXPECT_TRUE(errors_in(drain()).empty());
    {
        std::lock_guard lock(watches_->mutex);
        // The confirm was dropped silently, without even a command the task would have had to
        // ignore.
        EXPECT_TRUE(w0->commands.empty());
    }

    // Here the second flag is true: the task waits for a retry, and a confirm is passed on to it.
    update(w1, update::StatusChanged{"w1", std::nullopt, false, true, WatchState::Denied,
                                     WatchMessage::ApprovalTimedOut});
    drain();
    // Fills the queue to exactly its capacity. The task doesn't read it, so the next confirm finds
    // no room and is answered with Busy.
    for (std::size_t i = 0; i < kWatchQueueCapacity; ++i) confirm("w1");
    EXPECT_TRUE(errors_in(drain()).empty()) << "each retry was queued";
    confirm("w1");  // the task's queue is full
    EXPECT_EQ(errors_in(drain()), (std::vector<NodeErrorKind>{NodeErrorKind::Busy}));

    // Orders from the test are still read, so the task can be ended even though its command queue
    // is full.
    on_runtime([&] { ASSERT_TRUE(w1->control.try_send(0).has_value()); });  // its task ends: the watch goes
    drain();
    confirm("w1");
    EXPECT_EQ(errors_in(drain()), (std::vector<NodeErrorKind>{NodeErrorKind::UnknownWatch}));
}

TEST_F(ViewerTest, APlayerThatCannotStartLeavesTheWatchConfirming) {
    // Set before start(); the first confirm is what makes the viewer try to start a player.
    players_->stage_failure = media::MediaErrorKind::NoHardwareDecoder;
    start();
    add(ticket_of(1));
    confirm("w0");
    const auto events = drain();
    EXPECT_EQ(errors_in(events), (std::vector<NodeErrorKind>{NodeErrorKind::NoHardwareDecoder}));
    for (const auto& e : events)
        if (auto* s = std::get_if<WatchStatusEvent>(&e)) {
            // Whether or not a status comes, none may show the watch as connecting, for without a
            // player it has not moved on.
            EXPECT_EQ(s->state, WatchState::Confirming);
        }

    {
        // The runtime thread is running by now and reads these fields under the same mutex.
        std::lock_guard lock(players_->mutex);
        players_->stage_failure.reset();
        players_->audio_failure = media::MediaErrorKind::AudioDeviceUnavailable;
    }
    confirm("w0");  // the audio output's failure is reported and the watch starts without sound
    const auto started = drain();
    EXPECT_EQ(errors_in(started), (std::vector<NodeErrorKind>{NodeErrorKind::AudioDevice}));
    // The watch kept its confirming state after the failure, so the same id could be confirmed
    // again and its task started.
    EXPECT_TRUE(watch(0));
}

TEST_F(ViewerTest, StatusUpdatesStopAtFinalStates) {
    start();
    add(ticket_of(1));
    add(ticket_of(2));
    confirm("w0");
    confirm("w1");
    auto w0 = watch(0), w1 = watch(1);
    ASSERT_TRUE(w0 && w1);
    drain();
    // Kicked can't be left again: the Watching that follows is dropped without an event.
    update(w0, update::StatusChanged{"w0", {}, true, false, WatchState::Kicked, {}});
    update(w0, update::StatusChanged{"w0", {}, false, false, WatchState::Watching, {}});  // kicked is final
    // The second flag marks a waiting retry, which keeps this Denied open; the Connecting after it
    // is therefore applied.
    update(w1,
           update::StatusChanged{"w1", {}, false, true, WatchState::Denied, WatchMessage::ApprovalTimedOut});
    update(w1, update::StatusChanged{
                   "w1", {}, false, false, WatchState::Connecting, {}});  // retry waiting: applied
    // Sent through the queue of w1 but naming w9: the id inside the update decides, and an unknown
    // one is ignored.
    update(w1, update::StatusChanged{"w9", {}, false, false, WatchState::Watching, {}});  // no such watch
    std::vector<std::string> seen;
    for (const auto& e : drain())
        if (auto* s = std::get_if<WatchStatusEvent>(&e))
            seen.push_back(s->watch_id + " " + std::string(s->state.word()));
    // Five updates, three statuses: those after Kicked and for w9 leave no trace.
    EXPECT_EQ(seen, (std::vector<std::string>{"w0 kicked", "w1 denied", "w1 connecting"}));
}

TEST_F(ViewerTest, AnEndedWatchTaskEndsItsWatchAndAnIdlePlayerStops) {
    start();
    add(ticket_of(1));
    add(ticket_of(2));
    confirm("w0");
    confirm("w1");
    auto w0 = watch(0), w1 = watch(1);
    ASSERT_TRUE(w0 && w1);
    // The two watches are put in different states on purpose: w0 is live, w1 is denied without a
    // retry and so already final.
    update(w0, update::StatusChanged{"w0", {}, false, false, WatchState::Watching, {}});
    update(w1, update::StatusChanged{"w1", {}, false, false, WatchState::Denied, WatchMessage::NotAdmitted});
    drain();

    on_runtime([&] { (void)w0->control.try_send(0); });  // ends on its own while watching
    // Awaited one by one, status before list, because the viewer announces the end of the watch
    // before it drops the row.
    auto status = next<WatchStatusEvent>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->watch_id, "w0");
    EXPECT_EQ(status->state, WatchState::Ended);
    EXPECT_EQ(status->message, Named<WatchMessage>(WatchMessage::ConnectionLost));
    auto listed = next<WatchingEvent>();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->watches.size(), 1u);
    EXPECT_EQ(listed->watches[0].watch_id, "w1");

    on_runtime([&] { (void)w1->control.try_send(0); });  // ends while its watch is already final
    const auto events = drain();
    for (const auto& e : events) {
        EXPECT_FALSE(std::holds_alternative<WatchStatusEvent>(e));
    }
    // Checked before front(), which needs an element. The first event must already be the empty
    // list, since no status comes for a watch that was final.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<WatchingEvent>(events.front()).watches.size(), 0u);
    // The last watch is gone, so the player is stopped; the count is polled because this may
    // happen after the drain.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(players_->mutex);
        return players_->stops == 1;
    }));

    // Ids go on counting after watches have ended: the third one added is w2, and its task is also
    // the third to start, hence watch(2).
    add(ticket_of(3));
    confirm("w2");  // a new player for the next watch
    ASSERT_TRUE(watch(2));
    EXPECT_EQ(players_->starts, 2);
}

TEST_F(ViewerTest, AFailedWatchTaskEndsItsWatchWithAnInternalError) {
    start();
    add(ticket_of(1));
    confirm("w0");
    auto w0 = watch(0);
    ASSERT_TRUE(w0);
    drain();
    // Order 1 makes the scripted task throw instead of returning.
    on_runtime([&] { (void)w0->control.try_send(1); });
    auto status = next<WatchStatusEvent>();
    ASSERT_TRUE(status);
    // A task that returns by itself while watching gives ConnectionLost, one that throws gives
    // InternalError.
    EXPECT_EQ(status->message, Named<WatchMessage>(WatchMessage::InternalError));
    EXPECT_TRUE(errors_in(drain()).empty());  // no error event for it
}

TEST_F(ViewerTest, SetShareStreamsAndLeaveWithoutWatches) {
    start();
    send(cmd::SetShareStreams{true});
    send(cmd::Leave{});
    const auto events = drain();
    // One event for two commands: sharing streams changes no row and is not announced, while Leave
    // announces the list even though it was empty before.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<WatchingEvent>(events[0]).watches.size(), 0u);
}

TEST_F(ViewerTest, ShutDownAbortsWatchTasksThatIgnoreTheStopAfterHalfASecond) {
    // Set before the watch is confirmed, since a task copies this flag when it starts.
    watches_->ignore_stop = true;
    start();
    add(ticket_of(1));
    confirm("w0");
    auto w0 = watch(0);
    ASSERT_TRUE(w0);
    drain();
    // This is the only sender, so the command queue closes and the viewer begins to shut down.
    commands_ = {};
    // Waits for the stop to reach the task before the clock moves, so that the shut-down is under
    // way when the half second is measured.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(watches_->mutex);
        return !w0->commands.empty();
    }));
    // 499 ms is still inside the limit; the extra millisecond makes it 500 and the viewer aborts
    // the task.
    clock_->advance(499ms);
    EXPECT_FALSE(task_.is_finished());
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return task_.is_finished(); }));
    EXPECT_EQ(w0->commands.back().tag, kWatchEndTag);
    {
        std::lock_guard lock(watches_->mutex);
        EXPECT_FALSE(w0->ended);  // aborted, never ended on its own
    }
    std::optional<NodeEvent> last;
    while (auto e = events_->try_recv()) last = *e;
    // The loop above read the queue to its end, so `last` is the final event of the viewer: an
    // empty list, sent even though the task had to be aborted.
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<WatchingEvent>(*last).watches.size(), 0u);
    // The player is stopped exactly once, also on this way out.
    EXPECT_EQ(players_->stops, 1);
}

}  // namespace
}  // namespace qm::node::viewer::testing
