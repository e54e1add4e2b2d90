/*
 * The viewer's commands change the watch list here and tell the page about it. add_watch turns an
 * invite into a record in the Confirming stage without dialling; confirm_watch then settles the
 * relay question, makes sure the one shared player exists and spawns the watch task. remove_watch
 * and leave_all undo this, stopping the task, releasing the tile and letting an idle player stop.
 * All of them work on the shared ViewerState, and confirm_watch can suspend in the middle, so
 * references into the list do not survive that point.
 */
#include "node/viewer/commands.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "node/viewer/tiles.hpp"
#include "portable/text_util.hpp"
#include "proto/ids.hpp"
#include "proto/invite.hpp"
#include "proto/relay_url.hpp"
#include "sys/log.hpp"
#include "transport/endpoint/relay/default_relays.hpp"

namespace qm::node::viewer {

namespace {

// The cast to unsigned char is required: std::tolower has undefined behaviour for negative values,
// which a plain char can hold.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The key decides first, over the whole list, so a streamer already known by key is not flagged
// because another entry has a similar name. Only then is the invite's name compared, and a
// lookalike returns the fingerprint of the stored entry, not of the invite, so the two can be told
// apart. An invite without a name can match by key only.
KnownStreamerMatch match_known_streamer(const std::vector<KnownStreamer>& known,
                                        const proto::Ticket& ticket) {
    for (const auto& entry : known) {
        if (entry.key == ticket.peer_id) return KnownStreamerMatch{KnownStreamerKind::Known, entry.name, {}};
    }
    if (ticket.name) {
        for (const auto& entry : known) {
            if (portable::is_confusable_with(*ticket.name, entry.name)) {
                return KnownStreamerMatch{KnownStreamerKind::SameNameDifferentKey, entry.name,
                                          proto::short_id_text(proto::key_fingerprint(entry.key))};
            }
        }
    }
    return KnownStreamerMatch{};
}

p2p::SocketAddr socket_address(const proto::SocketAddr& address) {
    if (address.ip.is_v4()) {
        asio::ip::address_v4::bytes_type bytes;
        std::copy_n(address.ip.octets().begin(), 4, bytes.begin());
        return {asio::ip::address_v4(bytes), address.port};
    }
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(address.ip.octets().begin(), 16, bytes.begin());
    // The scope id goes along because a link-local IPv6 address cannot be dialled without its
    // interface.
    return {asio::ip::address_v6(bytes, address.scope_id), address.port};
}

transport::DialTarget dial_target(const proto::Ticket& ticket, bool with_relay) {
    transport::DialTarget target;
    for (const auto& address : ticket.addrs) target.direct_addresses.push_back(socket_address(address));
    if (with_relay) target.relay_url = ticket.relay_url;
    target.remote_key = ticket.peer_id;
    return target;
}

// Numbers are not handed back when a watch is removed, so a late message for an old id does not
// hit a newer watch. At the maximum the counter stays put instead of wrapping to 0.
std::string next_watch_id(ViewerState& state) {
    std::string id = "w" + std::to_string(state.next_watch_number);
    if (state.next_watch_number != std::numeric_limits<std::uint64_t>::max()) ++state.next_watch_number;
    return id;
}

// The fixed session values of every watch: the viewer's own (see the session's defaults).
session::viewer::ViewerSessionConfig watch_session_config() {
    // Fields ending in _us are microseconds: 9'000'000 is 9 s, 300'000 is 0.3 s and 120'000'000 is
    // 2 minutes.
    session::viewer::ViewerSessionConfig config;
    config.relay_only_limit_us = 9'000'000;
    config.direct_settle_us = 2'000'000;
    config.stall_base_us = 300'000;
    config.decode_error_window_us = 10'000'000;
    config.reconnect_window_us = 120'000'000;
    config.denied_retry_delay_us = 5'000'000;
    config.clock_ping_interval_us = 1'000'000;
    config.decode_error_threshold = 5;
    config.max_attempts = 3;
    return config;
}

}  // namespace

// None means that no consent is needed: the invite names no relay, or its host lies below the
// default relay domain. Lower-casing and dropping one final dot serve the comparison only. The
// host is returned as the invite spells it, and confirm_watch compares the consent with exactly
// that text.
std::optional<std::string> custom_relay_host_of(const proto::Ticket& ticket) {
    if (!ticket.relay_url) return std::nullopt;
    const std::string_view host = proto::relay_url_host(*ticket.relay_url);
    std::string normal = lower_ascii(host);
    if (!normal.empty() && normal.back() == '.') normal.pop_back();
    // The leading dot makes the match end at a label boundary. If the domain were example.org,
    // eu.example.org would be inside, while notexample.org and the bare example.org would count as
    // custom.
    const std::string suffix = "." + std::string(transport::kDefaultRelayDomain);
    const bool inside = normal.size() > suffix.size() && normal.ends_with(suffix);
    if (inside) return std::nullopt;
    return std::string(host);
}

std::expected<void, NodeErrorKind> add_watch(ViewerState& state, std::string_view invite) {
    const std::uint64_t now = state.unix_seconds();
    if (state.watches.size() >= kMaxWatches) return std::unexpected(NodeErrorKind::TooManyWatches);
    auto ticket = proto::parse_invite(invite, /*paste_mode=*/true, now);
    if (!ticket) {
        return std::unexpected(ticket.error().kind == proto::ErrorKind::TicketExpired
                                   ? NodeErrorKind::InviteExpired
                                   : NodeErrorKind::InvalidInvite);
    }
    // Watches are told apart by the streamer's key, so a second invite from the same streamer is
    // refused in whatever state the first watch is. The test comes before next_watch_id, so a
    // refusal uses up no number.
    for (const auto& record : state.watches) {
        if (record.ticket.peer_id == ticket->peer_id) return std::unexpected(NodeErrorKind::AlreadyWatching);
    }
    WatchRecord record;
    record.summary.watch_id = next_watch_id(state);
    record.summary.fingerprint = proto::short_id_text(proto::key_fingerprint(ticket->peer_id));
    record.summary.streamer_name = ticket->name;
    record.known_streamer = match_known_streamer(state.known_streamers, *ticket);
    record.custom_relay_host = custom_relay_host_of(*ticket);
    // Moved last, since the lines above still read the ticket.
    record.ticket = std::move(*ticket);
    state.watches.push_back(std::move(record));
    state.emit_watch_status(state.watches.back());
    state.emit_watching();
    return {};
}

// Starts the shared player at most once and returns at once when it exists. The start runs on a
// blocking worker while this coroutine is suspended, so the task's other work can go on; the
// starter is copied into the job and does not touch the state from that thread.
asio::awaitable<std::expected<void, NodeErrorKind>> ensure_player(ViewerState& state) {
    if (state.player) co_return std::expected<void, NodeErrorKind>{};
    if (!state.blocking || !state.start_player) co_return std::unexpected(NodeErrorKind::Internal);
    auto job = state.blocking->spawn_blocking([starter = state.start_player] { return starter(); });
    auto outcome = co_await job.result();
    if (!outcome) co_return std::unexpected(NodeErrorKind::Internal);
    if (!outcome->player) {
        // A failed start can leave parts behind that still need stopping. They go to the stop job,
        // so the error can be returned without waiting for them.
        if (outcome->leftovers) {
            HeldPlayer leftovers;
            leftovers.stop = std::move(outcome->leftovers);
            state.hand_player_to_stop_job(std::move(leftovers));
        }
        co_return std::unexpected(node_error_kind_for(outcome->player.error()));
    }
    // Missing audio does not fail the start: the page gets the error and the player is kept.
    if (outcome->audio_failure) state.emit_error(node_error_kind_for(*outcome->audio_failure));
    state.player = std::move(*outcome->player);
    state.player->captions_unavailable = false;
    co_return std::expected<void, NodeErrorKind>{};
}

// What a confirmation does depends on the record's state: Confirming launches a task, Denied may
// ask the existing task to retry, and other states succeed without effect, so a repeated
// confirmation does not launch a second task.
asio::awaitable<std::expected<void, NodeErrorKind>> confirm_watch(ViewerState& state,
                                                                  const cmd::ConfirmWatch& command) {
    using Result = std::expected<void, NodeErrorKind>;
    WatchRecord* record = state.find(command.watch_id.text);
    if (!record) co_return std::unexpected(NodeErrorKind::UnknownWatch);
    const auto& consent = command.custom_relay_consent;
    // Tested before the state, and also refused when the watch has no custom relay: a consent must
    // name the very host the page was told about.
    if (consent && (!record->custom_relay_host || *consent != *record->custom_relay_host)) {
        co_return std::unexpected(NodeErrorKind::CustomRelayConsentMismatch);
    }
    if (record->state == WatchState::Denied) {
        if (!record->retry_waiting) co_return Result{};
        if (!record->handle) co_return std::unexpected(NodeErrorKind::UnknownWatch);
        // The task of a denied watch is still there, so the retry is a message to it. A message
        // that cannot be queued is reported as Busy and leaves the record unchanged.
        const auto sent = try_send_watch_command(record->handle->commands, WatchCommand{kRetryTag, 0, 0});
        if (sent.outcome != WatchSendOutcome::Queued) co_return std::unexpected(NodeErrorKind::Busy);
        co_return Result{};
    }
    if (record->state != WatchState::Confirming) co_return Result{};

    // The dial addresses: a custom relay only with the consent to exactly its host.
    WatchTaskStart start;
    const proto::Ticket& ticket = record->ticket;
    if (!record->custom_relay_host) {
        start.dial = dial_target(ticket, true);
        // A second target without the relay is prepared only when the first one has a relay;
        // otherwise the two would be the same.
        if (ticket.relay_url) start.direct_only = dial_target(ticket, false);
    } else if (consent) {
        start.dial = dial_target(ticket, true);
        start.dial.consented_relay = *consent;
    } else {
        // Without consent the watch still starts, but only with the direct addresses, and the
        // relay URL stays out of the target.
        start.dial = dial_target(ticket, false);
    }
    // A copy, because the record and the ticket reference taken from it may dangle after the
    // co_await below. Everything needed from the ticket is put into the start before that point,
    // and the record is looked up again by this id.
    const std::string id = record->id();
    start.watch_id = id;
    start.display_name = state.display_name ? state.display_name->borrow() : std::string();
    start.own_key = state.settings.own_key;
    start.streamer_key = ticket.peer_id;
    start.stream_token = ticket.stream_token;
    start.session_config = watch_session_config();
    start.time_origin = state.settings.time_origin;
    start.value32 = state.settings.value32;
    start.value16 = state.settings.value16;
    start.endpoint = state.endpoint;

    // The player: started by the first watch that needs it (the record may move meanwhile).
    if (auto started = co_await ensure_player(state); !started) co_return std::unexpected(started.error());
    record = state.find(id);
    if (!record) co_return Result{};  // nothing can remove it while the command runs; kept for safety

    auto [commands_tx, commands_rx] = rt::channel<WatchCommand>(kWatchQueueCapacity);
    // Shared by the task, through the start, and by the record, so either side may let go first.
    auto stats = std::make_shared<WatchLinkStats>();
    start.player = state.player->control;
    start.updates = state.update_sender;
    start.commands = std::move(commands_rx);
    start.link_stats = stats;
    if (state.share_setting) {
        start.share_setting = state.share_setting->subscribe();
        start.has_share_setting = true;
    }
    const rt::TaskId task = state.watch_tasks.spawn(state.launch_watch(std::move(start)));
    // Pairs the task with its watch id, so that a finished task can be traced back to its watch.
    state.task_ids.emplace_back(task, id);

    record->handle = WatchHandle{std::move(commands_tx), {}, task};
    record->link_stats = std::move(stats);
    record->summary.state = WatchState::Connecting;
    record->state = WatchState::Connecting;
    // Leftovers of an earlier outcome are cleared before the page is told, so the Connecting
    // update carries no old message or flag.
    record->required_app_version.reset();
    record->blocked = false;
    record->retry_waiting = false;
    record->message.reset();
    state.emit_watch_status(*record);
    state.emit_watching();
    co_return Result{};
}

std::expected<void, NodeErrorKind> remove_watch(ViewerState& state, std::string_view id) {
    const std::size_t index = state.index_of(id);
    if (index == state.watches.size()) return std::unexpected(NodeErrorKind::UnknownWatch);
    // The record is moved out before the erase, so stopping the task and releasing the tile work
    // on a local that later changes to the list cannot invalidate.
    WatchRecord record = std::move(state.watches[index]);
    state.watches.erase(state.watches.begin() + static_cast<std::ptrdiff_t>(index));
    state.stop_watch(record);
    if (record.tile) release_tile(state, *record.tile);
    // The focus must be cleared before the audio is applied again, or the audio would still follow
    // the removed watch.
    if (state.focus == record.id()) state.focus.reset();
    apply_focus_audio(state);
    state.emit_watching();
    state.stop_player_if_idle();
    return {};
}

// The list is emptied first, so whatever the stops below look up in the state finds no watches.
// The page gets one update for the whole batch rather than one for each watch.
void leave_all(ViewerState& state) {
    std::vector<WatchRecord> records = std::move(state.watches);
    state.watches.clear();
    for (auto& record : records) {
        state.stop_watch(record);
        if (record.tile) release_tile(state, *record.tile);
    }
    state.focus.reset();
    state.emit_watching();
    state.stop_player_if_idle();
}

// Acts once per watch: the flag is set even when the invite has no name or the key is already
// known, so later calls return at once.
void remember_streamer(ViewerState& state, WatchRecord& record) {
    if (record.streamer_remembered) return;
    record.streamer_remembered = true;
    if (!record.ticket.name) return;
    const auto& key = record.ticket.peer_id;
    if (std::any_of(state.known_streamers.begin(), state.known_streamers.end(),
                    [&](const KnownStreamer& k) { return k.key == key; })) {
        return;
    }
    state.emit(PersistKnownStreamerEvent{proto::key_to_hex(key), *record.ticket.name});
    // The limit applies to the list in memory only. At the limit the event above has still gone
    // out, but match_known_streamer will not find this streamer in the list.
    if (state.known_streamers.size() < kMaxKnownStreamers)
        state.known_streamers.push_back({key, *record.ticket.name});
}

}  // namespace qm::node::viewer
