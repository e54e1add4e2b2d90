// What writing an engine event for the page costs, each beside its anchor in the same run:
//   ViewerRowsOverTree   32 viewer rows through our writer against building and dumping the same
//                        nlohmann::ordered_json (counter "ratio"; the goal is at most 0.5)
//   LayoutTilesOverTree  the same for a layout of 16 tiles
//   ForwarderOverBare    one non-storage event through the forwarder (receive, store work, page text)
//                        against a bare receive plus the writer (counter "ratio"; the goal is at most 1.3)
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>

#include "app/bridge/event_json.hpp"
#include "app/bridge/forwarder.hpp"

namespace {

namespace n = qm::node;
using Clock = std::chrono::steady_clock;

// Each optional field that tree_text reads without a check must be filled in here, so a new row
// field needs a value in this builder as well as a line in tree_text.
n::ViewersEvent thirty_two_viewers() {
    n::ViewersEvent event;
    for (int i = 0; i < 32; ++i) {
        n::ViewerRow row;
        // One letter from a to f repeated 64 times: row 7 gives 7 % 6 = 1, so all b. The ids
        // repeat every six rows and are not unique.
        row.id = std::string(64, 'a' + i % 6);
        row.name = "Viewer " + std::to_string(i);
        row.fingerprint = "ABCD-EFGH-JKMN";
        // Every fourth row is Pending, so 8 of the 32 rows carry one state word and 24 the other.
        row.state = i % 4 ? n::ViewerState::Watching : n::ViewerState::Pending;
        row.seen_before = i % 2;
        // The limit stays empty because tree_text writes a null limit without looking at this
        // field.
        row.invite_uses = n::InviteUses{static_cast<std::uint16_t>(i), std::nullopt};
        row.quality = n::LinkQuality::Good;
        row.path = n::WatchPath(n::WatchPathKind::Direct);
        row.watching_since_ms = 1'765'000'000'000ULL + i;
        row.rtt_ms = 20 + i;
        row.frames_dropped = i;
        event.viewers.push_back(row);
    }
    return event;
}

n::LayoutEvent sixteen_tiles() {
    n::LayoutEvent event;
    for (int i = 0; i < 16; ++i) {
        // The tiles fill a 4 by 4 grid, with i / 4 as whole-number division: tile 6 lands at x
        // 0.5, y 0.25.
        event.layout.tiles.push_back({n::WatchId{"w" + std::to_string(i)},
                                      {0.25f * (i % 4), 0.25f * (i / 4), 0.25f, 0.25f},
                                      static_cast<std::uint8_t>(i),
                                      true});
    }
    return event;
}

// ordered_json keeps keys in the order they are assigned, so the order of the lines below is the
// order in the text.
std::string tree_text(const n::ViewersEvent& event) {
    nlohmann::ordered_json j;
    j["type"] = "viewers";
    // The reference points into j, so add no further key to j while rows is in use: that may move
    // its storage.
    auto& rows = j["viewers"] = nlohmann::ordered_json::array();
    for (const auto& r : event.viewers) {
        nlohmann::ordered_json row;
        row["id"] = r.id;
        row["name"] = r.name;
        row["fingerprint"] = r.fingerprint;
        row["state"] = r.state.word();
        row["seenBefore"] = r.seen_before;
        row["inviteUses"] = r.invite_uses
                                ? nlohmann::ordered_json{{"used", r.invite_uses->used}, {"limit", nullptr}}
                                : nlohmann::ordered_json(nullptr);
        row["quality"] =
            r.quality ? nlohmann::ordered_json(r.quality->word()) : nlohmann::ordered_json(nullptr);
        row["path"] =
            r.path ? nlohmann::ordered_json{{"type", r.path->word()}} : nlohmann::ordered_json(nullptr);
        // Precondition: this and the round-trip time must be set, as they are dereferenced
        // unchecked.
        row["watchingSinceMs"] = *r.watching_since_ms;
        row["rttMs"] = *r.rtt_ms;
        row["framesDropped"] = r.frames_dropped;
        row["mixedScriptName"] = r.mixed_script_name;
        row["joinedVia"] = r.joined_via.word();
        rows.push_back(std::move(row));
    }
    return j.dump();
}

std::string tree_text(const n::LayoutEvent& event) {
    nlohmann::ordered_json j;
    j["type"] = "layout";
    auto& tiles = j["layout"]["tiles"] = nlohmann::ordered_json::array();
    for (const auto& t : event.layout.tiles) {
        nlohmann::ordered_json tile;
        tile["watchId"] = t.watch_id.text;
        // Each inner pair starts with text, so nlohmann builds an object here and not an array of
        // arrays.
        tile["rect"] = {{"x", t.rect.x}, {"y", t.rect.y}, {"w", t.rect.w}, {"h", t.rect.h}};
        tile["z"] = t.z;
        tile["visible"] = t.visible;
        tiles.push_back(std::move(tile));
    }
    return j.dump();
}

// Both writers run in every round, so a change in machine load touches both sums. The library's
// own time covers the two halves together; only the counters tell them apart.
template <class Event>
void ours_over_tree(benchmark::State& state, const Event& event) {
    double ours = 0;
    double tree = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // A batch of 200 makes the cost of reading the clock negligible. Destroying each returned
        // string is timed on both sides.
        for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(qm::app::bridge::node_event_json_text(event));
        auto middle = Clock::now();
        for (int i = 0; i < 200; ++i) benchmark::DoNotOptimize(tree_text(event));
        auto end = Clock::now();
        ours += std::chrono::duration<double>(middle - start).count();
        tree += std::chrono::duration<double>(end - middle).count();
    }
    // Seconds become microseconds per call: 0.5 s over 1000 rounds is 0.5 / 1000 / 200 * 1e6 =
    // 2.5.
    state.counters["ours_us"] = ours / state.iterations() / 200 * 1e6;
    state.counters["tree_us"] = tree / state.iterations() / 200 * 1e6;
    state.counters["ratio"] = ours / tree;
}

void ViewerRowsOverTree(benchmark::State& state) {
    ours_over_tree(state, thirty_two_viewers());
}
void LayoutTilesOverTree(benchmark::State& state) {
    ours_over_tree(state, sixteen_tiles());
}

// The page's end of the forwarder: it writes the text the page would get and drops it.
class TextSink : public qm::app::bridge::UiEventSink {
  public:
    TextSink() : UiEventSink(nullptr) {}
    // Writing the text here gives the forwarder's side the same writer work as the bare side, so
    // the ratio shows what forwarding adds.
    void emit_node_event(const n::NodeEvent& event) override {
        benchmark::DoNotOptimize(qm::app::bridge::node_event_json_text(event));
    }
    void raise_notice(qm::app::bridge::AppNotice) override {}
};

// Two receivers on one channel get the same events; one is drained through the forwarder, the
// other directly.
void ForwarderOverBare(benchmark::State& state) {
    auto ends = qm::rt::broadcast<n::NodeEvent>(256);
    qm::app::bridge::EventForwarder forwarder;
    forwarder.events = ends.sender.subscribe();
    forwarder.stores = std::make_shared<qm::portable::AppStores>();
    forwarder.sink = std::make_shared<TextSink>();
    forwarder.copy_request = std::make_shared<qm::app::bridge::InviteCopyRequest>();
    auto bare = ends.sender.subscribe();
    n::StreamStatusEvent status;
    status.state = n::StreamState::Live;
    status.viewers = 3;
    status.codec = qm::proto::VideoCodec::H264;
    // The number of events must match the 3 in both timed loops, which dereference each receive
    // unchecked; a surplus would pile up in the channel.
    const n::NodeEvent events[] = {status, n::TipEvent{n::TipKind::FpsCap},
                                   n::WatchingEvent{{n::WatchRow{}}}};
    double through = 0;
    double plain = 0;
    for (auto _ : state) {
        // Sending happens before the clock starts, so neither side pays for it.
        for (const auto& e : events) ends.sender.send(e);
        auto start = Clock::now();
        for (int i = 0; i < 3; ++i)
            qm::app::bridge::handle_node_event(forwarder, *forwarder.events.try_recv());
        auto middle = Clock::now();
        for (int i = 0; i < 3; ++i)
            benchmark::DoNotOptimize(qm::app::bridge::node_event_json_text(*bare.try_recv()));
        auto end = Clock::now();
        through += std::chrono::duration<double>(middle - start).count();
        plain += std::chrono::duration<double>(end - middle).count();
    }
    state.counters["ratio"] = through / plain;
}

// The library may call each function several times with growing round counts; the sums are locals,
// so each call starts from zero.
BENCHMARK(ViewerRowsOverTree);
BENCHMARK(LayoutTilesOverTree);
BENCHMARK(ForwarderOverBare);

}  // namespace
