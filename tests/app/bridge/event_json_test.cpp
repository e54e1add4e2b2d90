/*
 * Checks the JSON text written for node events, the words used for enumerators and the writer's
 * float format. One function builds sample events; some are compared with fixed strings, and all
 * of them go to a Python helper that reads the text back. Floats take the same two routes, first
 * as a table of chosen values and then as thousands of generated ones. The helper takes all lines
 * in one call and must report nothing for a test to pass.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>

#include <unistd.h>

#include "app/bridge/event_json.hpp"
#include "json_oracle.hpp"
#include "portable/store/json_writer.hpp"

namespace qm::app::bridge {
namespace {

namespace n = qm::node;

// The float is the writer's only value, so the bytes hold just the number's text.
std::string float_text(float f) {
    portable::store::JsonWriter w(portable::store::JsonLayout::Compact);
    w.value(f);
    return w.bytes();
}

proto::PeerId peer(std::uint8_t fill) {
    proto::PeerId id{};
    id.bytes.fill(fill);
    return id;
}

// One of each variant with every optional filled, and the same with them absent.
std::vector<n::NodeEvent> every_variant() {
    n::ViewerRow full;
    full.id = std::string(64, 'a');
    full.name = "Zo\u00eb \"the\" \\ best\n\x01\x7f";
    full.fingerprint = "ABCD-EFGH-JKMN";
    full.state = n::ViewerState::Watching;
    full.seen_before = true;
    full.invite_uses = n::InviteUses{3, 5};
    full.quality = n::LinkQuality::Fair;
    full.path = n::WatchPath::via(peer(0xAB), "Kai");
    full.watching_since_ms = 1'765'000'000'000ULL;
    full.rtt_ms = 42;
    full.frames_dropped = 7;
    full.mixed_script_name = true;
    full.joined_via = n::JoinedVia::Discord;
    n::ViewerRow bare;
    // A missing limit inside a present inviteUses must come out as "limit":null, with the used
    // count kept.
    bare.invite_uses = n::InviteUses{3, std::nullopt};

    n::StreamStatusEvent live;
    live.state = n::StreamState::Live;
    live.viewers = 2;
    live.viewer_cap = 8;
    // Larger than a signed 32-bit integer can hold (2,147,483,647), so a narrowing to int on the
    // way would show as a wrong number.
    live.upload_bps = 4'000'000'000u;
    live.codec = proto::VideoCodec::Av1;
    live.rung = n::Rung{1920, 1080, 60};
    live.auto_rung = true;

    n::WatchStatusEvent watch;
    watch.watch_id = "w12";
    watch.state = n::WatchState::UpdateRequired;
    watch.streamer_name = "Ann";
    watch.fingerprint = "ABCD-EFGH-JKMN";
    watch.known_streamer = {n::KnownStreamerKind::SameNameDifferentKey, "Ann", "ZZZZ-YYYY-XXXX"};
    watch.custom_relay_host = "relay.example.org";
    watch.required_app_version = "1.4.0";
    watch.blocked = true;
    watch.message = n::WatchMessage::StreamerOutdated;
    // Copied so that only the known streamer differs between the two events.
    n::WatchStatusEvent known = watch;
    known.known_streamer = {n::KnownStreamerKind::Known, "Annie", ""};
    n::WatchStatusEvent first;

    n::WatchRow row;
    row.watch_id = "w1";
    row.state = n::WatchState::Reconnecting;
    row.path = n::WatchPath(n::WatchPathKind::Relay);
    row.tile_number = 3;
    row.reconnect_in_s = 65535;

    n::LayoutEvent layout;
    layout.layout.tiles.push_back({n::WatchId{"w1"}, {0.5f, 0.0f, 1.0f, 0.33333334f}, 2, true});
    // NaN and both infinities have no JSON form and become null; 1e-45f rounds to the smallest
    // positive float and must keep its digits.
    layout.layout.tiles.push_back({n::WatchId{"w2"}, {std::nanf(""), INFINITY, -INFINITY, 1e-45f}, 0, false});

    n::EncoderCapsRecord caps{0x10DE, 0x2484, {31, 0, 15, 3742}, proto::VideoCodec::Hevc, n::CapsPreset::Max,
                              8000};

    // EventJson.FixedTextsByteForByte picks events by position: 3, 6, 7, 14 and 20. Add new
    // samples at the end, or adjust those indexes.
    return {
        n::StreamStatusEvent{},
        live,
        n::ViewersEvent{},
        n::ViewersEvent{{full, bare}},
        n::SourcesEvent{{{"w:1", "Game", n::SourceKind::Window}, {"d:0", "", n::SourceKind::Display}}},
        watch,
        known,
        first,
        n::WatchingEvent{{row, n::WatchRow{}}},
        n::InviteReadyEvent{"quillmere://j/AbC\u2022\u2022\u2022"},
        n::TipEvent{n::TipKind::RelayUnreachable},
        n::ErrorEvent{n::NodeErrorKind::Busy},
        n::PersistKnownStreamerEvent{std::string(64, 'f'), "Bo"},
        n::PersistBlockEvent{peer(0x01)},
        layout,
        n::LayoutEvent{},
        n::ViewerActivityEvent{n::ViewerActivityKind::Left, peer(0xFE), "Cy"},
        n::NetworkHealthEvent{n::HomeRelayHealth::Unreachable, true},
        n::ForgetSeenViewerEvent{peer(0x10)},
        n::PersistSeenViewerEvent{peer(0x20), "Di"},
        n::PersistEncoderCapsEvent{caps},
        n::PersistLinkMemoryEvent{200'000'000},
    };
}

TEST(EventJson, FixedTextsByteForByte) {
    n::StreamStatusEvent offline;
    offline.viewer_cap = 8;
    offline.auto_rung = true;
    // Absent optionals such as codec and rung are written as null, not left out, so the page finds
    // the same keys each time.
    EXPECT_EQ(
        node_event_json_text(offline),
        R"({"type":"streamStatus","state":"offline","viewers":0,"pending":0,"viewerCap":8,"uploadBps":0,)"
        R"("bitrateBps":0,"codec":null,"paused":false,"rung":null,"auto":true})");
    EXPECT_EQ(node_event_json_text(n::ViewersEvent{}), R"({"type":"viewers","viewers":[]})");
    EXPECT_EQ(node_event_json_text(n::ErrorEvent{n::NodeErrorKind::Busy}),
              R"({"type":"error","kind":"busy"})");

    const auto events = every_variant();
    // The rows of the full and the bare viewer.
    const std::string viewers = node_event_json_text(events[3]);
    EXPECT_NE(viewers.find(R"("inviteUses":{"used":3,"limit":5})"), std::string::npos) << viewers;
    EXPECT_NE(viewers.find(R"("inviteUses":{"used":3,"limit":null},"quality":null,"path":null,)"),
              std::string::npos)
        << viewers;
    EXPECT_NE(viewers.find(R"("path":{"type":"via","parentId":")" + proto::key_to_hex(peer(0xAB)) +
                           R"(","parentName":"Kai"})"),
              std::string::npos)
        << viewers;
    // The literal is split because a raw string would keep \x7f as four characters instead of one
    // byte.
    EXPECT_NE(viewers.find(R"("name":"Zoë \"the\" \\ best\n\u0001)"
                           "\x7f"
                           R"(")"),
              std::string::npos)
        << viewers;
    // The fields depend on the kind: a new streamer has only its type, a known one adds the saved
    // name but no fingerprint.
    EXPECT_NE(node_event_json_text(events[7]).find(R"("knownStreamer":{"type":"new"},)"), std::string::npos);
    EXPECT_NE(node_event_json_text(events[6]).find(R"("knownStreamer":{"type":"known","savedName":"Annie"})"),
              std::string::npos);
    EXPECT_EQ(
        node_event_json_text(events[14]),
        R"({"type":"layout","layout":{"tiles":[{"watchId":"w1","rect":{"x":0.5,"y":0.0,"w":1.0,"h":0.33333334},)"
        R"("z":2,"visible":true},{"watchId":"w2","rect":{"x":null,"y":null,"w":null,"h":1e-45},"z":0,)"
        R"("visible":false}]}})");
    // The ids are written in decimal: 0x10DE is 4318 and 0x2484 is 9348.
    EXPECT_EQ(
        node_event_json_text(events[20]),
        R"({"type":"persistEncoderCaps","caps":{"vendorId":4318,"deviceId":9348,"driver":[31,0,15,3742],)"
        R"("codec":"hevc","maxPreset":"max","encodeP95Us":8000}})");
    // Codec words follow the enumerators (H.264 is 1), not their positions.
    n::StreamStatusEvent h264;
    h264.codec = proto::VideoCodec::H264;
    EXPECT_NE(node_event_json_text(h264).find(R"("codec":"h264")"), std::string::npos);
    EXPECT_EQ(node_event_to_json("node-event", n::TipEvent{})->event, "node-event");
}

TEST(EventJson, EveryVariantReadsBackThroughPythonsJson) {
    std::vector<std::string> lines;
    std::set<std::size_t> seen;
    for (const auto& event : every_variant()) {
        seen.insert(event.index());
        lines.push_back(node_event_json_text(event));
        // Searching backwards from position 0 can match only at the very start, so "type" has to
        // be the first key.
        EXPECT_EQ(
            lines.back().rfind(std::string(R"({"type":")") + std::string(n::node_event_tag(event)) + "\"", 0),
            0u);
    }
    // Several samples share an alternative, so the set counts distinct ones. An alternative added
    // without a sample in every_variant fails here.
    EXPECT_EQ(seen.size(), n::kNodeEventVariants);
    EXPECT_EQ(python_oracle("texts", lines), "");
}

TEST(EventJson, NamesGoByEnumeratorAndWordsReadBack) {
    EXPECT_EQ(n::node_error_kind_name(n::NodeErrorKind::InvalidInvite), "invalidInvite");
    EXPECT_EQ(n::node_error_kind_name(n::NodeErrorKind::Internal), "internal");
    // Pins the number itself, so inserting or removing an enumerator before Busy shows up here.
    EXPECT_EQ(static_cast<int>(n::NodeErrorKind::Busy), 22);
    EXPECT_EQ(n::node_error_kind_log_name(n::NodeErrorKind::CustomRelayConsentMismatch),
              "CustomRelayConsentMismatch");
    for (std::size_t i = 0; i < n::kNodeErrorKinds; ++i) {
        const auto kind = static_cast<n::NodeErrorKind>(i);
        EXPECT_EQ(n::node_error_kind_from_name(n::node_error_kind_name(kind)), kind);
    }
    // Lookup is case-sensitive: "busy" is the word, "Busy" is not.
    EXPECT_EQ(n::node_error_kind_from_name("Busy"), std::nullopt);
    // A producer may assign a page word; an unknown word reads as the first value.
    n::Named<n::WatchState> state = "waitingForApproval";
    EXPECT_EQ(state, n::WatchState::WaitingForApproval);
    state = "nonsense";
    EXPECT_EQ(state, n::WatchState::Confirming);
    EXPECT_EQ(n::Named<proto::VideoCodec>("av1").value(), proto::VideoCodec::Av1);
    // A side task's block written as page JSON becomes the typed event; any other text an internal error.
    const std::string hex = proto::key_to_hex(peer(0x5A));
    // The text is parsed while the NodeEvent is built, so both sides compare as the same typed
    // alternative.
    EXPECT_EQ(n::NodeEvent(n::OtherEvent{"persistBlock", R"({"type":"persistBlock","id":")" + hex + "\"}"}),
              n::NodeEvent(n::PersistBlockEvent{peer(0x5A)}));
    EXPECT_EQ(n::NodeEvent(n::OtherEvent{"persistBlock", R"({"id":"zz"})"}),
              n::NodeEvent(n::ErrorEvent{n::NodeErrorKind::Internal}));
    EXPECT_EQ(n::NodeEvent(n::OtherEvent{"tip", "{"}),
              n::NodeEvent(n::ErrorEvent{n::NodeErrorKind::Internal}));
}

// The expected text is the shortest that reads back as the same float. 16777217 is 2^24 + 1, which
// a float cannot hold, so it is already 16777216 before writing.
TEST(JsonWriterFloat, ShortestRoundTripAgainstPython) {
    struct Case {
        float value;
        const char* text;
    };
    const Case cases[] = {
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {1.0f / 3.0f, "0.33333334"},
        {16777217.0f, "16777216.0"},
        {FLT_MAX, "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {-0.0f, "-0.0"},
        {-2.5f, "-2.5"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {std::numeric_limits<float>::infinity(), "null"},
        {-std::numeric_limits<float>::infinity(), "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.text;

    std::vector<std::string> lines;
    // A fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937 rng(20261216);
    // Each line pairs the float's bytes, lowest first, with its text: 1.0f has the bits 0x3F800000
    // and gives "0000803f 1.0". Non-finite values are skipped, since null can't be read back as a
    // float.
    auto add = [&lines](float f) {
        if (!std::isfinite(f)) return;
        const auto bits = std::bit_cast<std::uint32_t>(f);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", bits & 0xFF, (bits >> 8) & 0xFF,
                      (bits >> 16) & 0xFF, bits >> 24);
        lines.push_back(std::string(hex) + " " + float_text(f));
    };
    for (const auto& c : cases) add(c.value);
    // Random bit patterns reach the whole exponent range, including denormals.
    for (int i = 0; i < 4000; ++i) add(std::bit_cast<float>(static_cast<std::uint32_t>(rng())));
    // Adds everyday sizes, 0 to 99.999 in steps of a thousandth, which random bits seldom produce.
    for (int i = 0; i < 1000; ++i) add(static_cast<float>(rng() % 100000) / 1000.0f);
    EXPECT_EQ(python_oracle("floats", lines), "");
}

TEST(JsonWriterFloat, CompactWriterStartsWithRoomForAnEvent) {
    portable::store::JsonWriter w(portable::store::JsonLayout::Compact);
    // The room is there before anything is written, so a short event can be appended without the
    // buffer growing.
    EXPECT_GE(w.bytes().capacity(), 128u);
}

}  // namespace
}  // namespace qm::app::bridge
