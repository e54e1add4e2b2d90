/*
 * Builds the side tasks for an engine whose viewer answers commands from a JSON script and whose
 * streamer just drains its channel. The script is read and checked in full first, so a bad one
 * comes back as an error before a record file is opened. Each viewer run then gets its own copy of
 * the scripted streamers and a new ScriptedViewer, while all runs share one Recorder. A run takes
 * commands one at a time, and handle() writes the record line before it sends any event, so
 * whoever has seen an event can already find its command in the record.
 */
#include "stand_in_viewer.hpp"

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "node/event.hpp"

namespace qm::app::testing {

namespace {

using node::NodeErrorKind;
using node::WatchState;

struct ScriptedStreamer {
    std::string name;
    std::string fingerprint;
    node::KnownStreamerKind known{node::KnownStreamerKind::New};
    // When this is empty, a confirm sends nothing and the watch stays Confirming, so it can be
    // confirmed again.
    std::vector<WatchState> after_confirm;
};

struct Watch {
    std::string id;
    ScriptedStreamer streamer;
    WatchState state{WatchState::Confirming};
};

std::expected<std::vector<ScriptedStreamer>, std::string> read_script(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("the stand-in viewer's script " + path.string() + " does not open");
    // With exceptions turned off, malformed text parses to a discarded value. That is not an
    // object, so it ends in the error below instead of a throw.
    const auto script = nlohmann::json::parse(std::istreambuf_iterator<char>(file), {}, nullptr, false);
    if (!script.is_object() || !script.contains("streamers") || !script["streamers"].is_array())
        return std::unexpected(std::string("the stand-in viewer's script has no \"streamers\" list"));
    std::vector<ScriptedStreamer> streamers;
    for (const auto& entry : script["streamers"]) {
        ScriptedStreamer streamer;
        // is_object() has to come first, because value() throws on anything else. The null default
        // makes a missing key fail is_string() just as a key of the wrong type does.
        if (!entry.is_object() || !entry.value("name", nlohmann::json()).is_string() ||
            !entry.value("fingerprint", nlohmann::json()).is_string())
            return std::unexpected(std::string("a scripted streamer needs a \"name\" and a \"fingerprint\""));
        streamer.name = entry["name"].get<std::string>();
        streamer.fingerprint = entry["fingerprint"].get<std::string>();
        const std::string known = entry.value("known", std::string("new"));
        if (known == "known") {
            streamer.known = node::KnownStreamerKind::Known;
        } else if (known == "sameNameDifferentKey") {
            streamer.known = node::KnownStreamerKind::SameNameDifferentKey;
        } else if (known != "new") {
            // "new" needs no branch, since the field already starts as New; a word outside the
            // three is refused.
            return std::unexpected("a scripted streamer's \"known\" is " + known);
        }
        // A missing "afterConfirm" reads as an empty array. value() returns a temporary, which the
        // range-for keeps alive for the whole loop.
        for (const auto& word : entry.value("afterConfirm", nlohmann::json::array())) {
            auto state =
                word.is_string() ? node::Named<WatchState>::parse(word.get<std::string>()) : std::nullopt;
            // A non-string and an unknown state name both arrive here as nullopt; dump() quotes
            // the offending value whatever its type is.
            if (!state) return std::unexpected("a scripted watch state is " + word.dump());
            streamer.after_confirm.push_back(*state);
        }
        streamers.push_back(std::move(streamer));
    }
    return streamers;
}

class Recorder {
  public:
    // Append mode keeps the lines already in the file, so runs given the same path add to it.
    explicit Recorder(const std::filesystem::path& path) : file_(path, std::ios::app) {}
    void write(const nlohmann::json& line) {
        std::lock_guard lock(mutex_);
        // dump() without an indent escapes newlines inside strings, so a command takes exactly one
        // line. The flush lets a test read that line while the engine still runs.
        file_ << line.dump() << '\n' << std::flush;
    }

  private:
    std::mutex mutex_;
    std::ofstream file_;
};

class ScriptedViewer {
  public:
    ScriptedViewer(std::vector<ScriptedStreamer> script, rt::BroadcastSender<node::NodeEvent> events,
                   std::shared_ptr<Recorder> recorder)
        : script_(std::move(script)), events_(std::move(events)), recorder_(std::move(recorder)) {}

    void handle(const node::NodeCommand& command) {
        if (const auto* add = command.get<node::cmd::AddWatch>()) {
            recorder_->write({{"type", "addWatch"}, {"invite", std::string(add->invite.view())}});
            // added_ is also the index of the next script entry. With two streamers, the third add
            // finds 2 >= 2 and is refused; a refusal leaves added_ as it is.
            if (added_ >= script_.size()) return error(NodeErrorKind::InvalidInvite);
            // The number comes from added_, not from watches_.size(), so an id is not reused after
            // a removal: with w1 and w2 added and w1 removed, the next is w3, from script_[2].
            watches_.push_back(
                Watch{"w" + std::to_string(added_ + 1), script_[added_], WatchState::Confirming});
            ++added_;
            announce(watches_.back());
        } else if (const auto* confirm = command.get<node::cmd::ConfirmWatch>()) {
            // A command without a consent value is recorded as null, which keeps "not given" apart
            // from a given value.
            recorder_->write({{"type", "confirmWatch"},
                              {"watchId", confirm->watch_id.text},
                              {"customRelayConsent", confirm->custom_relay_consent
                                                         ? nlohmann::json(*confirm->custom_relay_consent)
                                                         : nlohmann::json()}});
            Watch* watch = find(confirm->watch_id.text);
            if (!watch) return error(NodeErrorKind::UnknownWatch);
            // Once a scripted state has moved the watch on, a repeated confirm is recorded but
            // sends no event.
            if (watch->state != WatchState::Confirming) return;
            // The state is stored before announce(), because both events read it from the watch.
            // For ["connecting", "watching"] this sends four events: a status and a list for each
            // state. The watch then keeps the last state.
            for (const WatchState state : watch->streamer.after_confirm) {
                watch->state = state;
                announce(*watch);
            }
        } else if (const auto* remove = command.get<node::cmd::RemoveWatch>()) {
            recorder_->write({{"type", "removeWatch"}, {"watchId", remove->watch_id.text}});
            std::erase_if(watches_, [&](const Watch& w) { return w.id == remove->watch_id.text; });
            // Sent even if no watch had that id; the list is then unchanged.
            events_.send(watching());
        } else if (const auto* layout = command.get<node::cmd::SetLayout>()) {
            nlohmann::json tiles = nlohmann::json::array();
            for (const auto& tile : layout->layout.tiles) {
                // The JSON library turns braces made up of string-first pairs into an object,
                // while the four numbers of "rect" become an array.
                tiles.push_back({{"watchId", tile.watch_id.text},
                                 {"rect", {tile.rect.x, tile.rect.y, tile.rect.w, tile.rect.h}},
                                 {"z", tile.z},
                                 {"visible", tile.visible}});
            }
            recorder_->write({{"type", "setLayout"}, {"tiles", std::move(tiles)}});
            // The layout goes back as it came; its tiles are not compared with watches_.
            events_.send(node::LayoutEvent{layout->layout});
        } else {
            recorder_->write({{"type", "command"}, {"kind", static_cast<int>(command.kind())}});
        }
    }

  private:
    // The pointer goes into watches_, so it holds only until a watch is added or removed. The
    // confirm branch does neither while using it.
    Watch* find(const std::string& id) {
        for (auto& watch : watches_)
            if (watch.id == id) return &watch;
        return nullptr;
    }
    void error(NodeErrorKind kind) { events_.send(node::ErrorEvent{kind}); }

    // Sends the status of one watch, then the whole list. The watch must already be in watches_
    // with its new state, or the two events would disagree.
    void announce(const Watch& watch) {
        node::WatchStatusEvent status;
        status.watch_id = watch.id;
        status.state = watch.state;
        status.streamer_name = watch.streamer.name;
        status.fingerprint = watch.streamer.fingerprint;
        status.known_streamer.kind = watch.streamer.known;
        if (watch.streamer.known != node::KnownStreamerKind::New)
            status.known_streamer.name = watch.streamer.name;
        events_.send(std::move(status));
        events_.send(watching());
    }

    // Rows come in the order the watches were added; with none left the event carries an empty
    // list.
    node::WatchingEvent watching() const {
        node::WatchingEvent event;
        for (const auto& watch : watches_) {
            node::WatchRow row;
            row.watch_id = watch.id;
            row.streamer_name = watch.streamer.name;
            row.fingerprint = watch.streamer.fingerprint;
            row.state = watch.state;
            event.watches.push_back(std::move(row));
        }
        return event;
    }

    std::vector<ScriptedStreamer> script_;
    rt::BroadcastSender<node::NodeEvent> events_;
    std::shared_ptr<Recorder> recorder_;
    std::vector<Watch> watches_;
    std::size_t added_{0};
};

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions.
asio::awaitable<void> run_scripted_viewer(node::ViewerStart start, std::vector<ScriptedStreamer> script,
                                          std::shared_ptr<Recorder> recorder) {
    // Only the events sender is moved out of `start`; its command receiver stays and feeds the
    // loop below.
    ScriptedViewer viewer(std::move(script), std::move(start.events), std::move(recorder));
    // No co_await in a loop condition: g++ 12 miscompiles it.
    for (;;) {
        auto command = co_await start.commands.recv();
        if (!command) break;
        viewer.handle(*command);
    }
}

// The streamer side of these runs takes its commands and does nothing with them: the page suites script the
// viewer alone.
asio::awaitable<void> run_silent_streamer(node::StreamerStart start) {
    for (;;) {
        auto command = co_await start.commands.recv();
        if (!command) break;
    }
}

}  // namespace

std::expected<node::SideTasks, std::string> stand_in_viewer_sides(const std::filesystem::path& script,
                                                                  const std::filesystem::path& record) {
    auto streamers = read_script(script);
    if (!streamers) return std::unexpected(streamers.error());
    // Recorder holds a mutex and cannot be copied; sharing it by pointer keeps the lambda below
    // copyable.
    auto recorder = std::make_shared<Recorder>(record);
    node::SideTasks sides;
    sides.streamer = run_silent_streamer;
    // This lambda is not a coroutine itself: it copies its captures into the coroutine's
    // parameters, so the running task does not depend on the lambda's lifetime.
    sides.viewer = [streamers = std::move(*streamers), recorder](node::ViewerStart start) {
        return run_scripted_viewer(std::move(start), streamers, recorder);
    };
    return sides;
}

}  // namespace qm::app::testing
