#pragma once
// The application's handle on the engine, and the start records that the engine bridge hands the runtime
// task.
//
// Guarantees:
// - Commands are queued without waiting on a channel of 64: a full channel answers Busy, a channel whose
//   runtime task ended answers Internal; nothing is queued in either case.
// - Events go out on a broadcast of 256 slots whose first receiver is released at once: events sent while
//   nobody is subscribed are dropped, and a subscriber sees only events sent after it subscribed. One that
//   falls more than 256 behind is told how many it lost and goes on with the oldest still kept.
// - The engine runs while a command sender exists; releasing the last one stops it, and the runtime task
//   releases the done signal as its very last step.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "node/command.hpp"
#include "node/event.hpp"
#include "node/media_environment.hpp"
#include "node/media_holder.hpp"
#include "node/media_host.hpp"
#include "proto/ids.hpp"
#include "proto/signer.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/broadcast.hpp"
#include "rt/channel.hpp"
#include "rt/thread_channel.hpp"
#include "rt/watch.hpp"
#include "session/streamer/session_types.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::node {

inline constexpr std::size_t kCommandCapacity = 64;
inline constexpr std::size_t kEventSlots = 256;
inline constexpr std::size_t kSideCommandCapacity = 32;

// The streamer side's record of its current invite; defined there, read by the engine bridge.
struct InviteRecord;
using CurrentInvite = std::shared_ptr<const InviteRecord>;

// Handed to the side tasks; both of its operations answer with the same fixed text.
struct EncoderProbe {
    static constexpr std::string_view kText = "encoder capability probe";
    std::string_view probe_encoders() const noexcept { return kText; }
    std::string_view probe_decoders() const noexcept { return kText; }
};

struct NodeParts {
    std::shared_ptr<transport::TransportEndpoint> endpoint;  // the bound peer endpoint, for the streamer side
    std::shared_ptr<void> endpoint_second;                   // the same endpoint, for the viewer side
    std::shared_ptr<MediaHolder> video_holder;
    MediaHostHandle video_host;
    std::shared_ptr<MediaHolder> audio_holder;
    MediaHostHandle audio_host;
    MediaHostHandle host_a;  // for the runtime's listing jobs
    MediaHostHandle host_b;  // the viewer's stage half
    MediaHostHandle host_c;  // the viewer's mixer half
    std::shared_ptr<const EncoderProbe> encoder_probe = std::make_shared<EncoderProbe>();
    std::shared_ptr<const proto::Signer> identity;
    // The pool of blocking worker threads that every media call runs on.
    std::shared_ptr<rt::BlockingPool> blocking;
    // The X display and sound server of this engine's media (empty: the process defaults).
    MediaEnvironment media;
};

struct KnownStreamer {
    proto::PeerId key;
    std::string name;
};

// The platform's build figure from which one program's sound can be captured on its own.
inline constexpr std::uint32_t kSingleProgramAudioBuild = 20'348;

// The engine's start configuration. What setup does not fill keeps these defaults.
struct NodeConfig {
    // The streamer session's settings: the relay list, the seen and trusted viewers' key sets, and the
    // viewer cap (10 by default, 1 to 16 allowed), which the runtime also reports while the streamer is gone.
    session::streamer::StreamSettings forwarding;
    std::string display_name;
    std::vector<proto::PeerId> peer_keys;  // blocked peers
    std::vector<KnownStreamer> known_streamers;
    proto::PeerId own_public_key;
    // The platform's build figure, 0 when unknown; from kSingleProgramAudioBuild on, one program's sound
    // can be captured.
    std::uint32_t build_equiv{0};
    std::uint8_t game_volume{100};
};

// The audio mode the streamer starts with: game only where one program's sound can be captured, else none.
// The application then sends the mode its settings ask for.
constexpr AudioMode starting_audio_mode(const NodeConfig& config) noexcept {
    return config.build_equiv >= kSingleProgramAudioBuild ? AudioMode::GameOnly : AudioMode::None;
}

struct NodeHandle {
    rt::Sender<NodeCommand> commands;
    rt::BroadcastSender<NodeEvent> events;
    rt::WatchReceiver<CurrentInvite> current_invite;
};

// What the runtime task is started with, in its order.
struct RuntimeInputs {
    rt::Receiver<NodeCommand> commands;
    rt::BroadcastSender<NodeEvent> events;
    rt::WatchSender<CurrentInvite> current_invite;
    NodeParts parts;
    NodeConfig config;
    rt::DoneNotifier done;
};

struct NodeStart {
    NodeHandle handle;
    RuntimeInputs inputs;
    rt::DoneWaiter done;  // the bridge's end of the done signal
};

// Makes the command channel, the event broadcast (its first receiver released) and the current-invite
// channel, and pairs the handle with the runtime's inputs.
NodeStart make_node_start(NodeParts parts, NodeConfig config);

// Errors: Busy (64 commands queued), Internal (the runtime task ended).
std::expected<void, NodeErrorKind> send_node_command(NodeHandle& handle, NodeCommand command);

}  // namespace qm::node
