// The viewer session fed whatever a hostile streamer and a confused watch task could produce: every input
// kind with arbitrary fields, at times that jump ahead, go back or sit at the top of the clock. The session
// must not crash, must stay bounded, and every feedback report it emits must encode.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "fuzz_input.hpp"
#include "proto/signer.hpp"
#include "proto/stream_caps.hpp"
#include "session/viewer/viewer_session.hpp"

namespace {

using namespace qm::session;
using namespace qm::session::viewer;
namespace proto = qm::proto;

using Bytes = qm::session::fuzzing::FuzzInput;

// Fills all 32 seed bytes with n, so equal numbers give equal ids. The harness uses key(5) as the
// viewer and key(1) as the streamer, which lets a byte taken from the input name either of them as
// a parent or child.
proto::PeerId key(std::uint8_t n) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(n);
    return proto::Ed25519Signer(seed).public_key();
}

const proto::StreamId8 kTag{{1, 2, 3, 4, 5, 6, 7, 8}};

// Takes one flag, and one more byte only when the flag is false. The short initializer leaves the
// other seven bytes zero, so the second form can never equal kTag.
proto::StreamId8 tag(Bytes& in) {
    return in.flag() ? kTag : proto::StreamId8{{in.u8()}};
}

// The tag is read before the kind, so every control input consumes its bytes in the order tag,
// selector, fields. Moving the tag read would change what existing corpus entries mean.
input::Control control(Bytes& in, const proto::PeerId& viewer) {
    const proto::StreamId8 field = tag(in);
    switch (in.u8() % 9) {
        case 0: {
            proto::Admit admit;
            // Either the session's own id or key(9), which differs from the viewer's key(5), so
            // matching and foreign admissions are both reached.
            admit.viewer_id = in.flag() ? viewer : key(9);
            // The remainder keeps the cast within 1 to 3; a byte of 5 gives 1 + 2 = 3.
            admit.codec = static_cast<proto::VideoCodec>(1 + in.u8() % 3);
            admit.caps = in.u8() & 3;
            return {proto::ControlMessage{admit}, field};
        }
        case 1:
            return {proto::ControlMessage{proto::ControlNotice2{}}, field};
        case 2:
            return {proto::ControlMessage{proto::Denied{in.u8()}}, field};
        case 3:
            return {proto::ControlMessage{proto::ControlFlag4{in.flag()}}, field};
        case 4:
            return {proto::ControlMessage{proto::StreamEnded{in.u8()}}, field};
        case 5:
            return {proto::ControlMessage{proto::UpdateRequired{2, {1, 2, 3}}}, field};
        case 6: {
            proto::AssignParent a;
            // The byte may be 5, which offers the viewer itself as its own parent, or 1, which
            // offers the streamer.
            a.token.set_parent_id(key(in.u8()));
            if (in.flag()) a.relay_url = "https://relay.example";
            return {proto::make_assign_parent(std::move(a)), field};
        }
        case 7:
            return {proto::ControlMessage{proto::ExpectChild{key(in.u8()), in.u64(), std::nullopt}}, field};
        default:
            return {proto::ControlMessage{proto::ChildNotice9{key(in.u8()), in.u8()}}, field};
    }
}

// One byte picks among 23 kinds: 0 to 21 have their own case and a remainder of 22 gives Tick. A
// new kind needs both a case and a larger modulus, or some kind becomes unreachable.
ViewerSessionInput next_input(Bytes& in, const proto::PeerId& viewer) {
    switch (in.u8() % 23) {
        case 0:
            return input::Connected{in.flag(), HelloNonce{}};
        case 1:
            return input::ConnectionLost{in.flag()};
        case 2:
            return control(in, viewer);
        case 3:
            return input::ProtocolViolation{};
        case 4:
            // Braced initializers are evaluated left to right, so the fields take their bytes in
            // the written order. With a parenthesised call that order would be unspecified and one
            // input could replay differently between compilers.
            return input::FrameReceived{
                in.u64(),  in.u64(), tag(in), in.u32(), static_cast<proto::VideoCodec>(1 + in.u8() % 3),
                in.flag(), in.u32()};
        case 5:
            return input::FrameOutcome{in.u8()};
        case 6:
            return input::AudioReceived{in.u32()};
        case 7:
            return input::FrameSignatureFailed{in.flag()};
        case 8:
            return input::ClockPingReceived{in.u64(), in.u32()};
        case 9:
            return input::ClockPong{in.u64(), in.u64(), in.u64(), in.u32()};
        case 10:
            return input::PathChanged{in.flag()};
        case 11:
            return input::DecodeErrors{in.u32()};
        case 12:
            return input::RetryAfterDenial{};
        case 13:
            return input::Leave{};
        case 14:
            return input::ConnectionClosed{in.u32()};
        case 15:
            return input::ReconnectNow{};
        case 16:
            return input::RelayCapability{
                in.flag() ? std::optional<std::string>("https://relay.example") : std::nullopt, in.flag()};
        case 17:
            return input::RelayReady{};
        case 18:
            return input::ParentLinkUp{};
        case 19:
            return input::ParentLinkRetryable{in.u8()};
        case 20:
            return input::ParentLinkFailed{in.u8()};
        case 21:
            return input::ParentLinkRefused{};
        default:
            return input::Tick{};
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both keys are constant and derived once per process, so sharing them carries nothing from
    // one input to the next. The session below is new for every input.
    static const proto::PeerId viewer = key(5);
    static const proto::VerifyingKey streamer = *proto::parse_public_key(key(1));
    Bytes in(std::span(data, size));
    ViewerSession session(ViewerSessionConfig{},
                          ViewerIdentity{viewer, streamer, HelloIdentity{viewer, "v", 0, 0}},
                          ViewerSession::Instant{});
    std::uint64_t now = 0;
    while (!in.empty()) {
        // Times mostly move ahead in small steps; a marked step jumps anywhere, back or to the far future.
        const std::uint8_t step = in.u8();
        // A step of 5 adds 5000, and a step of 0 repeats the same time. After a jump near the top
        // of the clock the unsigned sum wraps round to a small value, which is one more way for
        // time to go back.
        now = (step & 0x80) ? in.u64() : now + std::uint64_t{step} * 1000;
        const ViewerSessionInput input = next_input(in, viewer);
        ViewerActions answer = session.handle(now, input);
        // The limits are tested after every input and not once at the end, so a trap stops at the
        // input that broke them.
        if (answer.size() > 8) __builtin_trap();
        if (session.gate().entries.size() > kGateMaxEntries ||
            session.gate().admitted.size() > kGateMaxAdmitted)
            __builtin_trap();
        // A session that has reached a terminal state must already have given up its connection.
        if (is_terminal(session.state()) && session.connected()) __builtin_trap();
        for (const ViewerAction& a : answer) {
            if (const auto* fb = std::get_if<action::SendFeedback>(&a)) {
                if (!proto::encode_feedback(fb->report)) __builtin_trap();
            }
        }
    }
    return 0;
}
