/*
 * Drives the event forwarder with engine events and checks three outcomes: what reaches the page,
 * what lands on the clipboard and what is stored in memory or on disk. Most tests call
 * handle_node_event directly through the fixture, whose forwarder shares its stores, sink, copy
 * request and virtual clock with the test. The last test instead moves that forwarder into a
 * thread and feeds it through a broadcast channel. Expected page traffic is compared as whole
 * ordered lists, so an extra or swapped entry fails too.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/bridge/event_json.hpp"
#include "app/bridge/forwarder.hpp"
#include "node/streamer/invite_refresh.hpp"
#include "portable/settings/settings_file.hpp"
#include "proto/invite.hpp"
#include "sys/thread.hpp"

namespace qm::app::bridge {
namespace {

using namespace std::chrono_literals;
namespace n = qm::node;

// What the forwarder sent to the page, in order: "notice <word>" or the event's JSON text.
class RecordingSink : public UiEventSink {
  public:
    // The base gets no application handle; both overrides below record the call instead of passing
    // it on.
    RecordingSink() : UiEventSink(nullptr) {}
    void emit_node_event(const n::NodeEvent& event) override {
        std::lock_guard lock(mutex);
        sent.push_back(node_event_json_text(event));
    }
    void raise_notice(AppNotice kind) override {
        std::lock_guard lock(mutex);
        sent.push_back("notice " + std::string(app_notice_word(kind)));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(sent, {});
    }
    std::mutex mutex;
    std::vector<std::string> sent;
};

// Spreads n over the first two bytes, high byte first, so different numbers give different peers:
// 2000 becomes 7 and 208. The fixed last byte keeps peer 0 from being all zeros.
proto::PeerId forwarder_peer(std::uint16_t n) {
    proto::PeerId id{};
    id.bytes[0] = static_cast<std::uint8_t>(n >> 8);
    id.bytes[1] = static_cast<std::uint8_t>(n);
    id.bytes[31] = 1;
    return id;
}

// The fields are constants, so encoding a second ticket gives a link that can be compared with the
// one copied from the fixture's record.
proto::Ticket forwarder_ticket() {
    proto::Ticket ticket;
    ticket.peer_id = forwarder_peer(7);
    ticket.expires_at = 1'800'000'600;
    ticket.use_limit = 4;
    ticket.relay_url = "https://relay.example.com/";
    ticket.name = "Alice";
    return ticket;
}

// The record the streamer publishes on the current-invite channel: the encoded link and its preview.
n::CurrentInvite invite_record(const proto::Ticket& ticket) {
    auto record = std::make_shared<n::InviteRecord>();
    auto link = proto::encode_invite(ticket);
    // A ticket that fails to encode leaves the link empty, which is the state the "no link" case
    // below builds by hand.
    if (link) record->link = std::move(*link);
    record->masked_preview = n::streamer::masked_preview(record->link);
    return record;
}

// Each test gets its own directory and forwarder. The callbacks capture the fixture and read its
// members at call time, so a test can change invite_ or the clipboard switches after SetUp and the
// next event sees it.
class ForwarderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("qm-forwarder-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so files from an earlier run could otherwise be loaded or
        // counted by this one.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        auto& d = stores_->data;
        d.settings_path = dir_ / "settings.json";
        d.blocklist_path = dir_ / "blocklist.json";
        d.known_streamers_path = dir_ / "known_streamers.json";
        // The late part is optional and has to exist before its two paths can be set.
        d.late.emplace();
        d.late->seen_viewers_path = dir_ / "seen_viewers.json";
        d.late->layouts_path = dir_ / "layouts.json";
        d.settings.share_notice_shown = true;
        f_.stores = stores_;
        f_.sink = sink_;
        f_.copy_request = request_;
        f_.clock = clock_;
        f_.invite_source = [this] { return invite_; };
        // The throw is checked first, then the error, and a link is recorded only when neither is
        // set, so copied_ lists successful copies alone.
        f_.copy_to_clipboard = [this](std::string_view link) -> std::expected<void, ClipboardError> {
            if (clipboard_throws_) throw std::runtime_error("clipboard fault");
            if (clipboard_error_) return std::unexpected(*clipboard_error_);
            copied_.emplace_back(link);
            return {};
        };
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void handle(const n::NodeEvent& event) { handle_node_event(f_, event); }
    std::string json(const n::NodeEvent& event) { return node_event_json_text(event); }

    std::filesystem::path dir_;
    std::shared_ptr<portable::AppStores> stores_ = std::make_shared<portable::AppStores>();
    std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
    std::shared_ptr<InviteCopyRequest> request_ = std::make_shared<InviteCopyRequest>();
    // Time moves only through advance(). The wall clock starts 20000 whole days after its origin,
    // which is where the 20000 in the stored caches further down comes from.
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>(
        rt::Instant{} + 1h, rt::SystemTime{} + std::chrono::hours(24 * 20000));
    n::CurrentInvite invite_ = invite_record(forwarder_ticket());
    std::optional<ClipboardError> clipboard_error_;
    bool clipboard_throws_{false};
    std::vector<std::string> copied_;
    EventForwarder f_;
};

// Both ends of the window are pinned: an event exactly 2 s after the stamp copies, one a
// nanosecond later does not. The event itself goes to the page in either case.
TEST_F(ForwarderTest, CopyWindowIsTwoSecondsInclusiveAndOneInviteReadyCopiesOnce) {
    const n::InviteReadyEvent ready{"https://join\u2022\u2022\u2022"};
    request_->stamp(clock_->now());
    clock_->advance(2s);
    handle(ready);
    handle(ready);  // the first emptied the request
    ASSERT_EQ(copied_.size(), 1u);
    // The event's text has bullets in it, so this shows that the clipboard gets the full link from
    // invite_source and not the text the event carries.
    EXPECT_EQ(copied_[0], std::string_view(*proto::encode_invite(forwarder_ticket())));
    EXPECT_EQ(sink_->take(), (std::vector<std::string>{json(ready), json(ready)}));

    request_->stamp(clock_->now());
    clock_->advance(2s + 1ns);
    handle(ready);
    EXPECT_EQ(copied_.size(), 1u);
    EXPECT_EQ(sink_->take(), (std::vector<std::string>{json(ready)}));

    // A stamp later than now still counts as within the window.
    request_->stamp(clock_->now() + 5s);
    handle(ready);
    EXPECT_EQ(copied_.size(), 2u);
    sink_->take();
}

// When a pending copy fails, the page gets one error event in place of the invite event, and the
// request is used up, so a later invite does not retry it.
TEST_F(ForwarderTest, CopyFailuresReplaceTheEventAndStatusesEmptyTheRequest) {
    const n::InviteReadyEvent ready{"x"};
    struct Case {
        const char* what;
        std::function<void()> arrange;
        n::NodeErrorKind kind;
    };
    // Each row breaks one thing and names the error kind the page should see. A missing record
    // gives NotLive, while a record with an empty link gives Internal, and an exception from the
    // clipboard callback is turned into Internal as well.
    const Case cases[] = {
        {"no invite", [this] { invite_.reset(); }, n::NodeErrorKind::NotLive},
        {"busy", [this] { clipboard_error_ = ClipboardError::InUse; }, n::NodeErrorKind::Busy},
        {"not writable", [this] { clipboard_error_ = ClipboardError::WriteFailed; },
         n::NodeErrorKind::Internal},
        {"no link", [this] { invite_ = std::make_shared<n::InviteRecord>(); }, n::NodeErrorKind::Internal},
        {"throwing", [this] { clipboard_throws_ = true; }, n::NodeErrorKind::Internal},
    };
    for (const auto& c : cases) {
        // Undoes the previous row's change, so that each row fails for its own reason only.
        invite_ = invite_record(forwarder_ticket());
        clipboard_error_.reset();
        clipboard_throws_ = false;
        c.arrange();
        request_->stamp(clock_->now());
        handle(ready);
        EXPECT_EQ(sink_->take(), (std::vector<std::string>{json(n::ErrorEvent{c.kind})})) << c.what;
        EXPECT_FALSE(request_->pending()) << c.what;
    }
    EXPECT_TRUE(copied_.empty());

    // notLive from the engine, and a stream that goes offline or stopping, empty a pending request.
    n::StreamStatusEvent stopping;
    stopping.state = n::StreamState::Stopping;
    for (const n::NodeEvent& event : {n::NodeEvent(n::ErrorEvent{n::NodeErrorKind::NotLive}),
                                      n::NodeEvent(stopping), n::NodeEvent(n::StreamStatusEvent{})}) {
        request_->stamp(clock_->now());
        handle(event);
        EXPECT_FALSE(request_->pending()) << json(event);
    }
    // Busy is the counterexample: an error kind other than NotLive leaves the request waiting.
    request_->stamp(clock_->now());
    handle(n::ErrorEvent{n::NodeErrorKind::Busy});
    EXPECT_TRUE(request_->pending());
}

// Storage events change the stores without telling the page. Values outside the accepted range are
// dropped whole, leaving memory and file untouched, while the limits themselves are accepted.
TEST_F(ForwarderTest, TallyFollowsTheStreamAndStorageOnlyEventsNeverReachThePage) {
    int reinstalls = 0;
    f_.reinstall_crash_filter = [&reinstalls] { return ++reinstalls > 0; };
    n::StreamStatusEvent live;
    live.state = n::StreamState::Live;
    handle(live);
    EXPECT_TRUE(stores_->data.stream_tally.has_value());
    handle(n::WatchStatusEvent{});
    // One reinstall came from the stream status and one from the watch status.
    EXPECT_EQ(reinstalls, 2);

    handle(n::PersistSeenViewerEvent{forwarder_peer(1), "Ana"});
    // Peer 9 was never stored, so forgetting it must leave the one entry for peer 1 alone.
    handle(n::ForgetSeenViewerEvent{forwarder_peer(9)});
    handle(n::PersistEncoderCapsEvent{
        {0x10DE, 0x2484, {31, 0, 15, 3742}, proto::VideoCodec::Hevc, n::CapsPreset::Max, 1'000'001}});
    // These two miss the range by one on either side: 99'999 is below the lowest accepted value of
    // 100'000, and 200'000'001 is above the highest of 200'000'000. The encoder caps above
    // likewise exceed their limit of 1'000'000 by one.
    handle(n::PersistLinkMemoryEvent{99'999});
    handle(n::PersistLinkMemoryEvent{200'000'001});
    EXPECT_EQ(sink_->take(), (std::vector<std::string>{json(live), json(n::WatchStatusEvent{})}));
    ASSERT_EQ(stores_->data.late->seen_viewers.size(), 1u);
    EXPECT_EQ(stores_->data.settings.encoder_caps, std::nullopt);
    EXPECT_EQ(stores_->data.settings.link_memory, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "settings.json"));  // nothing out of range was saved

    for (const std::uint32_t bps : {100'000u, 200'000'000u}) {
        handle(n::PersistLinkMemoryEvent{bps});
        EXPECT_EQ(stores_->data.settings.link_memory, (portable::settings::LinkMemoryCache{bps, 20000}));
    }
    handle(n::PersistEncoderCapsEvent{
        {1, 2, {3, 4, 5, 6}, proto::VideoCodec::Av1, n::CapsPreset::Smooth, 1'000'000}});
    // The engine's preset is converted to the settings type, and the clock's day, 20000, is added
    // as the last field.
    EXPECT_EQ(stores_->data.settings.encoder_caps,
              (portable::settings::EncoderCapsCache{
                  1, 2, {3, 4, 5, 6}, portable::settings::QualityPreset::Smooth, 1'000'000, 20000}));
    // Reading the file back shows that the change was written out and not just held in memory.
    auto saved = portable::settings::load_settings(dir_ / "settings.json");
    ASSERT_TRUE(std::holds_alternative<portable::settings::Settings>(saved));
    EXPECT_EQ(std::get<portable::settings::Settings>(saved).link_memory, stores_->data.settings.link_memory);
    EXPECT_TRUE(sink_->take().empty());

    handle(n::StreamStatusEvent{});  // offline
    EXPECT_FALSE(stores_->data.stream_tally.has_value());
}

TEST_F(ForwarderTest, AFailedSaveIsNoticedBeforeItsEventAndTheEntryStaysInMemory) {
    // The parent directory does not exist, so writing the block list fails.
    stores_->data.blocklist_path = dir_ / "missing" / "blocklist.json";
    handle(n::PersistBlockEvent{forwarder_peer(3)});
    EXPECT_EQ(sink_->take(),
              (std::vector<std::string>{"notice saveFailed", json(n::PersistBlockEvent{forwarder_peer(3)})}));
    EXPECT_TRUE(stores_->data.block_list.contains(forwarder_peer(3)));

    // The 1025th known streamer is refused with its notice; the event still reaches the page.
    for (std::uint16_t i = 0; i < 1024; ++i) stores_->data.known_streamers.emplace(forwarder_peer(i), "S");
    // Peers 0 to 1023 fill the list, so 2000 is sure to be a new entry and not an update of an
    // existing one.
    const n::PersistKnownStreamerEvent extra{proto::key_to_hex(forwarder_peer(2000)), "Late"};
    handle(extra);
    EXPECT_EQ(sink_->take(), (std::vector<std::string>{"notice knownStreamersFull", json(extra)}));
    EXPECT_FALSE(stores_->data.known_streamers.contains(forwarder_peer(2000)));
}

TEST_F(ForwarderTest, ThreadForwardsInOrderReportsALagOnceAndEndsWhenTheEngineGoes) {
    auto ends = rt::broadcast<n::NodeEvent>(4);
    // Subscribing comes before the first send, so the subscription counts every event sent,
    // including those it loses. The original receiver is then dropped and plays no part.
    f_.events = ends.sender.subscribe();
    { auto first = std::move(ends.receiver); }
    // Six events into four slots before the thread reads: two are lost.
    for (std::uint32_t i = 0; i < 6; ++i) ends.sender.send(n::PersistLinkMemoryEvent{i});
    // The tip takes a slot as well, so the thread finds link memory values 3, 4 and 5 and then the
    // tip. Those values are far below the accepted range and send nothing to the page, which
    // leaves just the lag notice and the tip.
    ends.sender.send(n::TipEvent{n::TipKind::FpsCap});
    // The forwarder moves into the thread with its receiver, so f_ must not be used after this.
    auto thread = sys::NamedThread::start(
        "bridge-events", [f = std::move(f_)]() mutable { forward_node_events(std::move(f)); });
    ASSERT_TRUE(thread);
    // The last event waits until the thread has read the four slots: sent sooner, it would push out another
    // one, and that second lag gives a second notice.
    const auto tip_forwarded = [&] {
        std::lock_guard lock(sink_->mutex);
        return sink_->sent.size() == 2;
    };
    for (int i = 0; i < 6000 && !tip_forwarded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(tip_forwarded()) << "the thread forwarded nothing within a minute";
    // Sent while the sender still exists; dropping the sender next is what lets the thread's loop
    // end and the join return, after this event has been read.
    ends.sender.send(n::ErrorEvent{n::NodeErrorKind::Busy});
    { auto gone = std::move(ends.sender); }  // the engine's last sender
    (void)thread->join();
    EXPECT_EQ(sink_->take(),
              (std::vector<std::string>{"notice saveFailed", json(n::TipEvent{n::TipKind::FpsCap}),
                                        json(n::ErrorEvent{n::NodeErrorKind::Busy})}));
}

}  // namespace
}  // namespace qm::app::bridge
