// Inputs out of order, repeated, from the far future or after the end, in a long seeded random run: the
// session must neither crash nor grow, must keep its own rules whatever comes, and once ended must stay
// ended and silent.
#include <optional>
#include <random>

#include "session/viewer/viewer_fixture.hpp"

namespace qm::session::viewer::testing {
namespace {

using proto::testkeys::key_of;

// Draws times and inputs from one seeded generator, so a failing seed and step can be replayed
// with the same build. Another standard library or compiler may give other runs: the language
// fixes neither the algorithm of uniform_int_distribution nor the order in which call arguments
// are evaluated.
class RandomInputs {
  public:
    explicit RandomInputs(std::uint32_t seed) : rng_(seed) {}

    std::uint64_t time(std::uint64_t now) {
        switch (pick(8)) {
            case 0:
                return now > 1000 ? now - pick(1000) : now;  // back in time
            case 1:
                return UINT64_MAX - pick(3);  // the far future
            case 2:
                // 2^53 is where the session caps a frame's capture time in its reports, so these
                // draws land on that edge and just past it.
                return (std::uint64_t{1} << 53) + pick(3);
            default:
                return now + pick(200'000);
        }
    }

    // Mostly noise, but a connected session that is not watching yet is often admitted, so that the run
    // spends its time in the states worth attacking.
    ViewerSessionInput next(const ViewerSession& session) {
        if (session.connected() && !std::holds_alternative<phase::Watching>(session.state()) &&
            pick(3) == 0) {
            return control(test_admit(pick(2) ? proto::kCapsFecRx | proto::kCapsRelay : proto::kCapsFecRx));
        }
        // The cases cover 0 to 21 and default takes 22, so each kind has a 1 in 23 chance. A new
        // kind needs its own case and a higher bound here, or it is never drawn.
        switch (pick(23)) {
            case 0:
                return input::Connected{pick(2) == 0, kNonce};
            case 1:
                return input::ConnectionLost{pick(5) == 0};
            case 2:
                return control_message();
            case 3:
                return input::ProtocolViolation{};
            case 4: {
                input::FrameReceived f =
                    frame(number(), big(), pick(3) == 0, static_cast<std::uint32_t>(big()));
                // Drawn apart from the capture time and the clock, so a frame may seem to arrive
                // before it was captured or long after now.
                f.first_arrival_us = big();
                if (pick(8) == 0) f.stream_tag = kOtherTag;
                return f;
            }
            case 5:
                return input::FrameOutcome{static_cast<std::uint8_t>(pick(256))};
            case 6:
                return input::AudioReceived{number()};
            case 7:
                return input::FrameSignatureFailed{pick(2) == 0};
            case 8:
                return input::ClockPingReceived{big(), number()};
            case 9:
                return input::ClockPong{big(), big(), big(), number()};
            case 10:
                return input::PathChanged{pick(2) == 0};
            case 11:
                return input::DecodeErrors{static_cast<std::uint32_t>(pick(2) ? pick(8) : big())};
            case 12:
                return input::RetryAfterDenial{};
            case 13:
                return input::Leave{};
            case 14:
                return input::ConnectionClosed{static_cast<std::uint32_t>(big())};
            case 15:
                return input::ReconnectNow{};
            case 16:
                // Address and usable flag are drawn apart, so a usable relay without an address
                // turns up too.
                return input::RelayCapability{
                    pick(2) ? std::optional<std::string>("https://r.example") : std::nullopt, pick(2) == 0};
            case 17:
                return input::RelayReady{};
            case 18:
                return input::ParentLinkUp{};
            case 19:
                return input::ParentLinkRetryable{static_cast<std::uint8_t>(pick(3))};
            case 20:
                return input::ParentLinkFailed{static_cast<std::uint8_t>(pick(3))};
            case 21:
                return input::ParentLinkRefused{};
            default:
                return input::Tick{};
        }
    }

  private:
    std::uint64_t pick(std::uint64_t n) {
        // Both ends are included, hence n - 1. n must be at least 1: with 0 the bound wraps and
        // any 64-bit value may come.
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
    }
    std::uint32_t number() {
        // Three in four numbers lie under 600, close enough together for duplicates, late arrivals
        // and small gaps; the rest may be any 32-bit value.
        return pick(4) == 0 ? static_cast<std::uint32_t>(rng_()) : static_cast<std::uint32_t>(pick(600));
    }
    // Two in three values stay under 100 s in microseconds; the others use all 64 bits.
    std::uint64_t big() { return pick(3) == 0 ? (std::uint64_t{rng_()} << 32 | rng_()) : pick(100'000'000); }

    input::Control control_message() {
        const std::uint16_t caps = pick(2) ? proto::kCapsFecRx | proto::kCapsRelay : proto::kCapsFecRx;
        switch (pick(9)) {
            case 0:
                return control(test_admit(caps), pick(3) == 0 ? kOtherTag : kTag);
            case 1:
                return control(proto::ControlNotice2{});
            case 2:
                return control(proto::Denied{static_cast<std::uint8_t>(1 + pick(5))});
            case 3:
                return control(proto::ControlFlag4{pick(2) == 0});
            case 4:
                return control(proto::StreamEnded{static_cast<std::uint8_t>(pick(3))});
            case 5:
                return control(proto::UpdateRequired{2, {1, 2, 3}});
            case 6: {
                proto::AssignParent a;
                a.token.set_parent_id(key_of(30));
                if (pick(2)) a.relay_url = "https://r.example";
                return control(std::make_unique<proto::AssignParent>(std::move(a)));
            }
            case 7:
                // Children come from 80 keys, 40 to 119, and the notices below draw from the same
                // range, so expectations can pile up against the gate's limits and a notice can
                // name a child already expected.
                return control(
                    proto::ExpectChild{key_of(static_cast<std::uint8_t>(40 + pick(80))), big(), "c"});
            default:
                return control(proto::ChildNotice9{key_of(static_cast<std::uint8_t>(40 + pick(80))),
                                                   static_cast<std::uint8_t>(1 + pick(3))});
        }
    }

    // Shared by every draw: one draw more or less anywhere shifts all the later ones of a seed.
    std::mt19937 rng_;
};

TEST(HostileInput, ALongRandomRunKeepsTheSessionBoundedAndConsistent) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u}) {
        // The optional lets an ended session be replaced in place, while inputs and now run on, so
        // a new session starts at whatever time the run has reached.
        std::optional<ViewerSession> current;
        current.emplace(ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{});
        RandomInputs inputs(seed);
        std::uint64_t now = 0;
        int watching_steps = 0;
        int ended_steps = 0;
        for (int step = 0; step < 20'000; ++step) {
            now = inputs.time(now);
            // The step number puts the clock back under 20 ms, and with now held to 2^60 at most,
            // now + pick(200'000) in time() cannot overflow.
            if (now > (std::uint64_t{1} << 60)) now = step;  // come back from the future now and then
            ViewerSession& session = *current;
            const ViewerSessionInput in = inputs.next(session);
            const ViewerState before = session.state();
            ViewerActions answer = session.handle(now, in);
            // After the end only a retryable denial moves on; a new connection is turned away, and nothing
            // else gets an answer.
            if (is_terminal(before) && !std::holds_alternative<input::RetryAfterDenial>(in)) {
                ++ended_steps;
                ASSERT_EQ(session.state(), before) << "seed " << seed << " step " << step;
                const bool turned_away = std::holds_alternative<input::Connected>(in) && answer.size() == 1 &&
                                         answer[0] == ViewerAction{action::CloseConnection{0}};
                ASSERT_TRUE(answer.empty() || turned_away) << "seed " << seed << " step " << step << " input "
                                                           << in.index();
            }
            // The limit holds for a single input, however much falls due at once after a jump in
            // time.
            ASSERT_LE(answer.size(), 8u) << "seed " << seed << " step " << step;
            ASSERT_LE(session.gate().entries.size(), kGateMaxEntries);
            ASSERT_LE(session.gate().admitted.size(), kGateMaxAdmitted);
            for (const ViewerAction& a : answer) {
                if (const auto* fb = std::get_if<action::SendFeedback>(&a)) {
                    // The session has to cap wild times and sizes itself before they enter a
                    // report, since the encoder returns no value for a report it cannot carry.
                    ASSERT_TRUE(proto::encode_feedback(fb->report).has_value())
                        << "seed " << seed << " step " << step;
                }
            }
            if (is_terminal(session.state())) {
                // next() builds on this: its extra admissions go to connected sessions, so they
                // never reach an ended one.
                ASSERT_FALSE(session.connected());
            }
            watching_steps += std::holds_alternative<phase::Watching>(session.state()) ? 1 : 0;
            // The viewer makes a new session for a new watch; an ended one is kept a while to be poked.
            if (is_terminal(session.state()) && step % 50 == 0) {
                // Only steps divisible by 50 replace the session: one that ends at step 101 and
                // stays ended takes 49 more inputs, one that ends at step 100 takes none.
                current.emplace(ViewerSessionConfig{}, test_identity(), ViewerSession::Instant{});
            }
        }
        // The run must reach the states worth attacking, not end early and idle.
        EXPECT_GT(watching_steps, 100) << "seed " << seed;
        // Without enough steps after an end, the checks on ended sessions would pass by hardly
        // running.
        EXPECT_GT(ended_steps, 100) << "seed " << seed;
    }
}

}  // namespace
}  // namespace qm::session::viewer::testing
