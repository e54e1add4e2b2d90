// quillmere-transport-demo: the road of a frame from a streamer to a viewer, end to end, before the streamer
// and viewer sessions exist. The streamer side signs each frame with a key it makes for the run and sends it
// on a stream of its own; the viewer side checks the stream tag and signature of every frame that arrives,
// writes the payloads in frame order and prints what it got. See README.md beside this file.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "p2p/endpoint_builder.hpp"
#include "proto/random.hpp"
#include "proto/signer.hpp"
#include "rt/timer.hpp"
#include "transport/drivers/access_units.hpp"
#include "transport/drivers/frame_check.hpp"
#include "transport/drivers/frame_sender.hpp"
#include "transport/endpoint/endpoint.hpp"
#include "transport/frames/frame_intake.hpp"
#include "transport/transport_config.hpp"

namespace qm::transport::demo {
namespace {

using namespace std::chrono_literals;
using p2p::Bytes;
using p2p::Task;

// The option names and the defaults are repeated here by hand. A change in Options or in parse
// does not reach this text, so change them together.
constexpr const char* kUsage =
    "usage:\n"
    "  quillmere-transport-demo loopback [SOURCE] [--out FILE]\n"
    "  quillmere-transport-demo stream --listen ADDRESS:PORT [SOURCE]\n"
    "  quillmere-transport-demo watch --peer ADDRESS:PORT --key HEX --tag HEX [--out FILE] [--expect N]\n"
    "SOURCE: --clip FILE (H.264 Annex B, sent access unit by access unit) or --frames N [--size BYTES]\n"
    "        (generated frames, every 60th a key frame four times as large); default --frames 120\n"
    "        --fps N (default 60), --deadline-ms N (default 450)\n";

// The parsed command line. An empty optional means that the option was not given; parse checks
// which ones each mode needs, so the mode functions dereference theirs without testing again.
struct Options {
    std::string mode;
    std::optional<std::string> clip, out, listen, peer, key, tag;
    // An `expect` of 0 means that no count was asked for. The number reader in parse refuses a
    // written 0, so the two cases cannot be confused.
    std::size_t frames{120}, size{20'000}, expect{0};
    unsigned fps{60};
    unsigned deadline_ms{450};
};

// Reads the mode from argv[1] and then option and value pairs. An unknown option, an option
// without a value, a bad number or a mode without its required options gives nullopt, which main
// answers with the usage text.
std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) return std::nullopt;
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Every option takes a value, so a last argument standing alone is an error. This test
        // also keeps the argv[++i] below inside the array.
        if (i + 1 >= argc) return std::nullopt;
        const std::string value = argv[++i];
        // Generic because the targets are both std::size_t and unsigned. It leaves the target
        // untouched when it refuses the text.
        auto number = [&](auto& into) {
            char* end = nullptr;
            const auto n = std::strtoull(value.c_str(), &end, 10);
            // strtoull stops at the first character it cannot use, so "12x" leaves `end` on the
            // "x" and is refused. Empty text would leave `end` on the terminator and has to be
            // caught separately.
            if (value.empty() || *end != '\0' || n == 0) return false;
            into = static_cast<std::remove_reference_t<decltype(into)>>(n);
            return true;
        };
        bool ok = true;
        if (arg == "--clip") o.clip = value;
        else if (arg == "--out") o.out = value;
        else if (arg == "--listen") o.listen = value;
        else if (arg == "--peer") o.peer = value;
        else if (arg == "--key") o.key = value;
        else if (arg == "--tag") o.tag = value;
        else if (arg == "--frames") ok = number(o.frames);
        else if (arg == "--size") ok = number(o.size);
        else if (arg == "--expect") ok = number(o.expect);
        else if (arg == "--fps") ok = number(o.fps);
        else if (arg == "--deadline-ms") ok = number(o.deadline_ms);
        else ok = false;
        if (!ok) return std::nullopt;
    }
    // The limit works out at 524288 bytes. Four times that is 2097152, exactly the 2 MiB that
    // load_source also allows for a clip's access unit.
    if (o.size > 2 * 1024 * 1024 / 4) return std::nullopt;  // a key frame (4x) must fit a frame stream
    if (o.mode == "stream" && !o.listen) return std::nullopt;
    if (o.mode == "watch" && (!o.peer || !o.key || !o.tag)) return std::nullopt;
    if (o.mode != "loopback" && o.mode != "stream" && o.mode != "watch") return std::nullopt;
    return o;
}

// Splits ADDRESS:PORT and accepts IPv6 in brackets: "[::1]:4433" gives the host "::1" and port
// 4433. The host must be a numeric address, because make_address does no name lookup.
std::optional<p2p::SocketAddr> parse_address(const std::string& text) {
    // Searches from the right because an IPv6 address holds colons of its own; the port follows
    // the last one.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    auto host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    std::error_code error;
    const auto address = asio::ip::make_address(host, error);
    char* end = nullptr;
    const auto port = std::strtoul(text.c_str() + colon + 1, &end, 10);
    if (error || *end != '\0' || port > 65535) return std::nullopt;
    return p2p::SocketAddr(address, static_cast<std::uint16_t>(port));
}

std::string hex(std::span<const std::uint8_t> bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// The inverse of hex for a tag: 16 digits become 8 bytes, two digits at a time.
std::optional<proto::StreamId8> parse_tag(const std::string& text) {
    proto::StreamId8 tag;
    if (text.size() != 16) return std::nullopt;
    for (std::size_t i = 0; i < 8; ++i) {
        unsigned v = 0;
        if (std::sscanf(text.substr(2 * i, 2).c_str(), "%2x", &v) != 1) return std::nullopt;
        tag.bytes[i] = static_cast<std::uint8_t>(v);
    }
    // Needed because sscanf is looser than the format: "%2x" takes uppercase digits, and a pair
    // such as " a" after skipping the space. Printing the bytes again and comparing refuses both,
    // for example "0A", which comes back as "0a".
    if (hex(tag.bytes) != text) return std::nullopt;  // lowercase hex only, as printed
    return tag;
}

// The streamer stamps each frame with this value and the viewer subtracts it from its own reading.
// The steady clock has no common starting point across machines, so the difference is a latency
// only when both sides run on one host.
std::uint64_t steady_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// The frames to send: a clip's access units, or generated ones.
struct Source {
    // The payloads of all frames, back to back. Units refer to it by offset and size rather than
    // by pointer, so it may reallocate while frames are still being appended.
    Bytes bytes;
    std::vector<AccessUnit> units;
};

// Fills a Source from the clip when one is given, and otherwise generates frames; with a clip,
// `frames` and `size` are ignored. Failures are reported on stderr here, so callers only need to
// return their exit code.
std::optional<Source> load_source(const Options& o) {
    Source source;
    if (o.clip) {
        std::ifstream in(*o.clip, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", o.clip->c_str());
            return std::nullopt;
        }
        source.bytes.assign(std::istreambuf_iterator<char>(in), {});
        auto split = split_access_units(source.bytes);
        source.units = std::move(split.units);
        // Bytes ahead of the first access unit count as a wrong format too, so a file that merely
        // contains a usable stream further in is refused.
        if (source.units.empty() || split.leading_bytes != 0) {
            std::fprintf(stderr, "%s is not an H.264 Annex B stream\n", o.clip->c_str());
            return std::nullopt;
        }
        if (std::any_of(source.units.begin(), source.units.end(),
                        [](const AccessUnit& u) { return u.size > 2 * 1024 * 1024; })) {
            std::fprintf(stderr, "%s holds an access unit larger than 2 MiB\n", o.clip->c_str());
            return std::nullopt;
        }
        return source;
    }
    for (std::size_t i = 0; i < o.frames; ++i) {
        // With the defaults, frames 0 and 60 are key frames of 80000 bytes and the other 118 have
        // 20000, which makes 2520000 bytes in all.
        const bool key = i % 60 == 0;
        const std::size_t size = key ? 4 * o.size : o.size;
        // The current length of `bytes` is this frame's offset, so the unit must be recorded
        // before its payload is appended.
        source.units.push_back({source.bytes.size(), size, key});
        // The pattern depends on the frame number as well as the position, so neighbouring frames
        // differ: byte 0 is 0 in frame 0 and 131 >> 3 = 16 in frame 1.
        for (std::size_t j = 0; j < size; ++j) source.bytes.push_back(static_cast<std::uint8_t>((i * 131 + j * 7) >> 3));
    }
    return source;
}

// Binds an endpoint that speaks the media protocol, or gives a null pointer when the address or
// the bind is refused. `key` and `at` are references held across the coroutine, so the caller must
// keep both alive until the task has finished.
Task<std::shared_ptr<p2p::Endpoint>> bind_endpoint(const p2p::SecretKey& key, const p2p::SocketAddr& at,
                                                   std::shared_ptr<const p2p::TransportConfig> config) {
    p2p::EndpointBuilder builder;
    builder.secret_key(key)
        .protocols({Bytes(kMediaProtocol.begin(), kMediaProtocol.end())})
        .transport_config(*config);
    if (!builder.add_bind_address(at)) co_return nullptr;
    auto bound = builder.bind(co_await asio::this_coro::executor);
    co_return bound ? *bound : nullptr;
}

// The streamer's side: accepts one viewer, sends every frame paced at the frame rate, then waits for the
// viewer to close (at most 10 s). 0 when every frame was sent.
Task<int> stream_to_first_viewer(std::shared_ptr<p2p::Endpoint> endpoint, const p2p::SecretKey& key,
                                 proto::StreamId8 tag, const Source& source, const Options& o) {
    using namespace asio::experimental::awaitable_operators;
    // This configuration is handed to accept for the one connection; the endpoint got its own when
    // it was bound. Any failure before the first frame ends with code 2, which keeps 1 for a run
    // that sent only part of its frames.
    auto config = build_transport_config(streamer_role(QuicTuning{}), {});
    auto incoming = co_await endpoint->accept_next();
    if (!incoming || !config) co_return 2;
    auto connecting = (*incoming).accept(**config);
    if (!connecting) co_return 2;
    auto connection = co_await (*connecting)->established();
    if (!connection) {
        std::fprintf(stderr, "streamer: the viewer's connection failed: %s\n", p2p::describe(connection.error()).c_str());
        co_return 2;
    }
    auto link = new_media_link(*connection, (*connection)->remote_identity(), true, std::nullopt);
    link->set_self(link);
    // Signs with the same key the endpoint was bound with. The viewer verifies frames against the
    // identity it dialled, so another key here would make it refuse each frame.
    StreamFrameSigner signer(std::make_shared<proto::Ed25519Signer>(key.seed()), proto::VideoCodec::H264, tag);

    std::map<FrameSendOutcome, std::size_t> outcomes;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < source.units.size(); ++i) {
        // Due times are counted from `start`, not from the previous frame, so a slow send does not
        // shift the frames after it. At 60 fps the step is 16666 microseconds, and frame 60 is due
        // at 999960.
        co_await rt::sleep_until(start + i * std::chrono::microseconds(1'000'000 / o.fps));
        const auto& unit = source.units[i];
        // The timestamp is taken at signing, after the pacing sleep, so the viewer's latency
        // covers signing, sending and arrival but not the wait for the frame's turn.
        auto frame = signer.sign(std::span(source.bytes).subspan(unit.offset, unit.size), unit.key_frame, steady_us());
        if (!frame) {
            std::fprintf(stderr, "streamer: frame %zu breaks the header rules\n", i);
            co_return 2;
        }
        // Each frame gets its own deadline, counted from the moment it is ready to send and not
        // from its due time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.deadline_ms);
        // The send is awaited before the loop goes on, so frames are handed over one at a time and
        // a send that lasts longer than the frame interval delays the next hand-over.
        ++outcomes[co_await send_frame_on_stream(link, std::move(*frame), deadline)];
    }
    // Indexing the map adds an entry of 0 when nothing was sent. The loop below skips that
    // outcome, so the entry is not printed twice.
    const auto sent = outcomes[FrameSendOutcome::Sent];
    std::printf("streamer: sent %zu of %zu frames", sent, source.units.size());
    for (const auto& [outcome, count] : outcomes) {
        if (outcome != FrameSendOutcome::Sent) std::printf(", %zu %s", count, outcome == FrameSendOutcome::Late ? "late" : "not sent");
    }
    std::printf("\n");
    std::fflush(stdout);
    // Returning at once would let the caller close the endpoint while the last frames may still be
    // on their way. The viewer's close(0) ends this wait early, and the timer bounds it when no
    // close comes.
    auto closed = co_await ((*connection)->closed() || rt::sleep_for(10s));
    (void)closed;
    co_return sent == source.units.size() ? 0 : 1;
}

// The intake's next event, in a struct of its own so that racing it against a timer keeps the two apart.
struct NextEvent {
    // Asio's || merges a variant result into its own variant. Returned bare, the event's
    // alternatives would take up the first indices, and index() == 1 in watch_stream would no
    // longer mean that the timer won.
    FrameIntakeEvent event;
};
// Takes the link by value, so the coroutine holds its own reference while it is suspended. When
// the timer wins the race in watch_stream, || cancels this coroutine.
Task<NextEvent> next_event(std::shared_ptr<MediaLink> link) {
    auto event = co_await receive_frame(std::move(link));
    NextEvent next{std::move(event)};  // named: g++ 12 destroys a braced temporary beside a co_await twice
    co_return next;
}

// The viewer's side: dials, takes frames until none came for 1.5 s (10 s for the first), checks each one,
// writes the payloads in frame order and prints the counts. 0 when every frame passed its checks and, with
// `expect`, that many arrived.
Task<int> watch_stream(std::shared_ptr<p2p::Endpoint> endpoint, p2p::PeerAddr streamer, proto::StreamId8 tag,
                       const Options& o) {
    using namespace asio::experimental::awaitable_operators;
    auto config = build_transport_config(viewer_role(QuicTuning{}, false), {});
    // The dialled id doubles as the key for checking frames, so an id that is not a usable public
    // key stops the run before dialling.
    auto verifying = proto::parse_public_key(streamer.id);
    if (!config || !verifying) co_return 2;
    const Bytes alpn(kMediaProtocol.begin(), kMediaProtocol.end());
    auto connecting = endpoint->connect(streamer, alpn, **config);
    if (!connecting) co_return 2;
    auto connection = co_await (*connecting)->established();
    if (!connection) {
        std::fprintf(stderr, "viewer: cannot reach the streamer: %s\n", p2p::describe(connection.error()).c_str());
        co_return 2;
    }
    // The dial succeeds only when the peer proved the key it was dialled with: the frames' signer.
    auto link = new_media_link(*connection, (*connection)->remote_identity(), true, std::nullopt);
    StreamFrameChecker checker(*verifying, tag);

    // Holds accepted frames only, keyed by frame number. Streams can finish out of order, and the
    // map's ordering is what puts the payloads in sequence for the output file.
    std::map<std::uint32_t, Bytes> payloads;
    std::size_t keys = 0, other_stream = 0, bad_signature = 0, lost = 0;
    std::vector<double> latency_ms;
    for (;;) {
        // The long wait lasts until the first accepted frame, because refused frames and loss
        // events leave the map empty. The timer starts afresh for each event, of whatever kind.
        auto idle = payloads.empty() ? 10s : 1500ms;
        auto next = co_await (next_event(link) || rt::sleep_for(idle));
        // Index 1 is the timer, so silence ends the reception normally; the frames taken so far
        // are still written and counted.
        if (next.index() == 1) break;
        auto& event = std::get<0>(next).event;
        if (std::holds_alternative<intake::FramesEnded>(event)) break;
        // A loss is counted here and then skipped by the null test below, since the event holds no
        // ReceivedFrame.
        if (std::holds_alternative<intake::FrameLost>(event)) ++lost;
        auto* frame = std::get_if<ReceivedFrame>(&event);
        if (!frame) continue;
        // Here `continue` goes on to the next event, while `break` leaves only the switch. Refused
        // frames therefore reach neither the latency list nor the output.
        switch (checker.check(*frame)) {
            case FrameCheck::OtherStream: ++other_stream; continue;
            case FrameCheck::BadSignature: ++bad_signature; continue;
            case FrameCheck::Accepted: break;
        }
        const auto now = steady_us();
        // The subtraction is unsigned and would wrap to a huge number if the capture time lay
        // ahead of `now`, so that case is recorded as 0. A frame stamped 5000000 and taken at
        // 5002500 gives 2.5 ms.
        latency_ms.push_back(now > frame->header.capture_us ? double(now - frame->header.capture_us) / 1000 : 0);
        keys += frame->header.key_frame() ? 1 : 0;
        // The payload is copied because the event holding it goes away at the end of this turn of
        // the loop. A repeated frame number replaces the earlier payload and does not raise the
        // size.
        payloads[frame->header.frame_seq] = Bytes(frame->payload.bytes.begin(), frame->payload.bytes.end());
        // Stops as soon as the expected count is there instead of sitting out the 1.5 s of
        // silence.
        if (o.expect != 0 && payloads.size() == o.expect) break;
    }
    (*connection)->close(0);

    std::size_t bytes = 0;
    for (const auto& [seq, payload] : payloads) bytes += payload.size();
    if (o.out) {
        std::ofstream out(*o.out, std::ios::binary | std::ios::trunc);
        for (const auto& [seq, payload] : payloads) {
            out.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
        }
        if (!out) {
            std::fprintf(stderr, "viewer: cannot write %s\n", o.out->c_str());
            co_return 2;
        }
    }
    // The percentile lookup below indexes straight into this vector, so it has to be sorted first.
    std::sort(latency_ms.begin(), latency_ms.end());
    // Picks the sample at the rounded-down position, without interpolating. With 120 samples, p50
    // is index 59 (59.5 cut), p99 is index 117 (117.81 cut) and the maximum is index 119. An empty
    // list gives 0.
    auto at = [&](double p) {
        return latency_ms.empty() ? 0.0 : latency_ms[static_cast<std::size_t>(p * double(latency_ms.size() - 1))];
    };
    const auto& counts = link->event_counts();
    std::printf("viewer: received %zu frames (%zu key frames, %zu bytes); refused %zu of another stream, %zu with a bad "
                "signature; streams reset %llu, late %llu, malformed %llu; lost %zu\n",
                payloads.size(), keys, bytes, other_stream, bad_signature,
                static_cast<unsigned long long>(counts.get(LinkEvent::frames_reset)),
                static_cast<unsigned long long>(counts.get(LinkEvent::frames_timed_out)),
                static_cast<unsigned long long>(counts.get(LinkEvent::frames_malformed)), lost);
    std::printf("viewer: latency from hand-over to arrival (one host's clock) p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                at(0.5), at(0.99), at(1.0));
    std::fflush(stdout);
    const bool complete = o.expect == 0 || payloads.size() == o.expect;
    // Lost, late or malformed frames do not fail the run by themselves; they matter only through
    // `expect`, when the count stays short. A run that accepted no frame fails even without
    // `expect`.
    co_return !payloads.empty() && other_stream == 0 && bad_signature == 0 && complete ? 0 : 1;
}

// Runs `task` on `io` to its end; nothing when it threw.
template <class T>
std::optional<T> run(asio::io_context& io, Task<T> task) {
    // Stays empty when the task threw: Asio then passes the exception with a default value, which
    // must not be taken for a result.
    std::optional<T> result;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
        if (!error) result = std::move(value);
        io.stop();
    });
    io.run();
    // A stopped io_context returns from run at once until it is restarted. The mode functions use
    // one context for binding and then for the session, so without this the second call would do
    // nothing.
    io.restart();
    return result;
}

std::optional<proto::StreamId8> random_tag() {
    proto::StreamId8 tag;
    if (!proto::system_random().fill(tag.bytes)) return std::nullopt;
    return tag;
}

// Runs both sides in one process on one io_context. It shows the whole path without any address,
// key or tag passed by hand.
int main_loopback(const Options& o) {
    auto source = load_source(o);
    auto key = p2p::SecretKey::generate();
    auto viewer_key = p2p::SecretKey::generate();
    auto tag = random_tag();
    if (!source || !key || !viewer_key || !tag) return 2;
    asio::io_context io;
    // Port 0 lets the system choose free ports; the viewer learns the streamer's from
    // local_addresses below.
    const p2p::SocketAddr loopback(asio::ip::address_v4::loopback(), 0);
    auto streamer_config = build_transport_config(streamer_role(QuicTuning{}), {});
    auto viewer_config = build_transport_config(viewer_role(QuicTuning{}, false), {});
    if (!streamer_config || !viewer_config) return 2;
    // value_or folds a task that threw into the null pointer that bind_endpoint gives for a failed
    // bind, so one test below covers both.
    auto streamer = run(io, bind_endpoint(*key, loopback, *streamer_config)).value_or(nullptr);
    auto viewer = run(io, bind_endpoint(*viewer_key, loopback, *viewer_config)).value_or(nullptr);
    if (!streamer || !viewer) {
        std::fprintf(stderr, "cannot bind on 127.0.0.1\n");
        return 2;
    }
    Options watch_options = o;
    // Replaces any --expect from the command line, since the number of frames is known here. The
    // change is made on a copy because the streamer side keeps using `o`.
    watch_options.expect = source->units.size();
    p2p::PeerAddr peer{streamer->id(), std::nullopt, streamer->local_addresses()};
    // The coroutine reads its captures through this closure, so the closure and the locals it
    // refers to must live until run returns.
    auto both = [&]() -> Task<int> {
        using namespace asio::experimental::awaitable_operators;
        // The two sides must run concurrently: the streamer waits in accept_next until the viewer
        // dials, so awaiting one after the other would not finish.
        auto [sent, watched] = co_await (stream_to_first_viewer(streamer, *key, *tag, *source, o) &&
                                         watch_stream(viewer, peer, *tag, watch_options));
        co_await viewer->close();
        co_await streamer->close();
        // Larger codes are worse (0 complete, 1 incomplete, 2 could not run), so the maximum
        // reports the worse side.
        co_return std::max(sent, watched);
    };
    return run(io, both()).value_or(2);
}

int main_stream(const Options& o) {
    auto source = load_source(o);
    auto at = parse_address(*o.listen);
    auto key = p2p::SecretKey::generate();
    auto tag = random_tag();
    auto config = build_transport_config(streamer_role(QuicTuning{}), {});
    if (!at) std::fprintf(stderr, "not an address with a port: %s\n", o.listen->c_str());
    if (!source || !at || !key || !tag || !config) return 2;
    asio::io_context io;
    auto endpoint = run(io, bind_endpoint(*key, *at, *config)).value_or(nullptr);
    if (!endpoint || endpoint->local_addresses().empty()) {
        std::fprintf(stderr, "cannot bind on %s\n", o.listen->c_str());
        return 2;
    }
    // Read back from the endpoint and not taken from the option, so that a request for port 0
    // prints the port actually bound.
    const auto bound = endpoint->local_addresses().front();
    // IPv6 gets brackets so that the printed text can go straight into the viewer's --peer, where
    // parse_address strips them again.
    const auto host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::printf("streaming on %s:%u key %s tag %s\n", host.c_str(), bound.port(),
                proto::key_to_hex(key->public_key()).c_str(), hex(tag->bytes).c_str());
    // Output to a pipe is buffered, and the program now waits for a viewer. Without the flush, a
    // script would not see the key and tag it needs to start one.
    std::fflush(stdout);
    auto serve = [&]() -> Task<int> {
        auto code = co_await stream_to_first_viewer(endpoint, *key, *tag, *source, o);
        co_await endpoint->close();
        co_return code;
    };
    return run(io, serve()).value_or(2);
}

int main_watch(const Options& o) {
    auto at = parse_address(*o.peer);
    auto id = proto::parse_peer_id_hex(*o.key);
    auto tag = parse_tag(*o.tag);
    // Each bad value gets its own message before the common return, so that one run shows all the
    // mistakes.
    if (!at) std::fprintf(stderr, "not an address with a port: %s\n", o.peer->c_str());
    if (!id) std::fprintf(stderr, "--key takes the streamer's key as 64 lowercase hexadecimal digits\n");
    if (!tag) std::fprintf(stderr, "--tag takes the stream tag as 16 lowercase hexadecimal digits\n");
    auto key = p2p::SecretKey::generate();
    auto config = build_transport_config(viewer_role(QuicTuning{}, false), {});
    if (!at || !id || !tag || !key || !config) return 2;
    asio::io_context io;
    // The local socket takes the address family of the peer, since an IPv4 socket cannot reach an
    // IPv6 address. Port 0 leaves the choice to the system.
    const p2p::SocketAddr any(at->address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                                     : asio::ip::address(asio::ip::address_v4::any()),
                              0);
    auto endpoint = run(io, bind_endpoint(*key, any, *config)).value_or(nullptr);
    if (!endpoint) {
        std::fprintf(stderr, "cannot bind a socket\n");
        return 2;
    }
    auto watch = [&]() -> Task<int> {
        p2p::PeerAddr peer;
        peer.id = *id;
        peer.direct_addresses.push_back(*at);
        auto code = co_await watch_stream(endpoint, std::move(peer), *tag, o);
        co_await endpoint->close();
        co_return code;
    };
    return run(io, watch()).value_or(2);
}

}  // namespace
}  // namespace qm::transport::demo

int main(int argc, char** argv) {
    using namespace qm::transport::demo;
    auto options = parse(argc, argv);
    if (!options) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    if (options->mode == "loopback") return main_loopback(*options);
    if (options->mode == "stream") return main_stream(*options);
    // parse lets through only three modes, so what remains here is "watch", with its peer, key and
    // tag present.
    return main_watch(*options);
}
