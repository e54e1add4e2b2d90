// What the accept loop answers each kind of attempt, seen through a scripted p2p endpoint that records
// every answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "p2p/harness.hpp"
#include "rt/notify.hpp"
#include "support/expected_matchers.hpp"
#include "transport/endpoint/accept.hpp"
#include "transport/endpoint/endpoint.hpp"

namespace qm::transport {
namespace {

using p2p::testing::key_from;
using p2p::testing::run;
using p2p::testing::settle;
using qm::testing::HoldsValue;

// None stands for silence without a decision: an attempt destroyed unanswered records it, and
// offer() returns it when nothing was recorded.
enum class Answer { None, Retry, Refuse, Ignore, Accept };

// Shared by the fixture and every attempt, because the accept loop owns an attempt and may have
// destroyed it before the test looks at its answer.
struct Script {
    std::vector<Answer> answers;
};

// An attempt whose address and validation state the test chooses. It writes the answer it gets
// into the shared script and never leads to a real connection.
class ScriptedIncoming final : public p2p::Incoming {
  public:
    ScriptedIncoming(p2p::RemoteAddress remote, bool validated, bool can_retry,
                     std::shared_ptr<Script> script)
        : remote_(std::move(remote)),
          validated_(validated),
          can_retry_(can_retry),
          script_(std::move(script)) {}
    // An attempt dropped without an answer still leaves a trace, so it can be told from one that
    // is still waiting in the queue.
    ~ScriptedIncoming() override {
        if (!answered_) script_->answers.push_back(Answer::None);
    }
    p2p::RemoteAddress remote() const override { return remote_; }
    bool validated() const override { return validated_; }
    p2p::P2pResult<void> retry() override {
        // A failed retry records nothing and leaves the attempt unanswered, so the accept loop has
        // to choose another answer; the tests expect a refusal.
        if (!can_retry_) return std::unexpected(p2p::P2pError::CannotRetry);
        answer(Answer::Retry);
        return {};
    }
    void refuse() override { answer(Answer::Refuse); }
    void ignore() override { answer(Answer::Ignore); }
    p2p::P2pResult<std::unique_ptr<p2p::Connecting>> accept(const p2p::TransportConfig&) override {
        answer(Answer::Accept);
        return std::unexpected(p2p::P2pError::StartFailed);  // the layer answered the client itself
    }

  private:
    void answer(Answer a) {
        answered_ = true;
        script_->answers.push_back(a);
    }
    p2p::RemoteAddress remote_;
    bool validated_, can_retry_;
    std::shared_ptr<Script> script_;
    bool answered_{false};
};

// An endpoint without a network: push() queues an attempt and accept_next() hands it to the accept
// loop in order of arrival.
class ScriptedEndpoint final : public p2p::Endpoint {
  public:
    p2p::PeerId id() const override { return key_from(1).public_key(); }
    std::vector<p2p::SocketAddr> local_addresses() const override { return {}; }
    p2p::EndpointAddresses current_addresses() const override { return {}; }
    p2p::Task<bool> addresses_changed() override { co_return false; }
    p2p::P2pResult<std::unique_ptr<p2p::Connecting>> connect(const p2p::PeerAddr&,
                                                             std::span<const std::uint8_t>,
                                                             const p2p::TransportConfig&) override {
        return std::unexpected(p2p::P2pError::EndpointClosed);
    }
    // The condition is checked again after each wake-up. Attempts already queued are still handed
    // out after closing, and null, the sign of the end, comes only once the endpoint is closed and
    // the queue is empty.
    p2p::Task<std::unique_ptr<p2p::Incoming>> accept_next() override {
        while (queue_.empty() && !closed_) co_await ready_.notified();
        if (queue_.empty()) co_return nullptr;
        auto next = std::move(queue_.front());
        queue_.pop_front();
        co_return next;
    }
    p2p::Task<void> close() override {
        // Nobody else can reach this local Notify, so the wait ends only if the task is given up.
        // The closed flag then stays false, and a waiting accept_next() is not released either.
        if (close_hangs) {
            rt::Notify never;
            co_await never.notified();
        }
        closed_ = true;
        // Wakes an accept_next() waiting on an empty queue, which then sees the flag and returns
        // null.
        ready_.notify_one();
    }
    bool close_hangs{false};
    bool is_closed() const override { return closed_; }
    p2p::Task<void> closed_signal() override { co_return; }

    void push(std::unique_ptr<p2p::Incoming> incoming) {
        queue_.push_back(std::move(incoming));
        ready_.notify_one();
    }

  private:
    std::deque<std::unique_ptr<p2p::Incoming>> queue_;
    rt::Notify ready_;
    bool closed_{false};
};

p2p::SocketAddr at(const char* address) {
    return p2p::SocketAddr(asio::ip::make_address(address), 5000);
}

class AcceptAnswersTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The clock is installed before the endpoint is bound, so the accept loop runs on virtual
        // time from its start.
        clock_ = std::make_shared<rt::VirtualClock>();
        rt::install_clock(io_, clock_);
        auto endpoint = endpoint_;
        // The factory returns the scripted endpoint whatever options it is given, so the real
        // accept loop runs on top of it.
        auto bound = run(io_, bind_endpoint({}, key_from(1), [endpoint](p2p::EndpointOptions) {
                             return p2p::P2pResult<std::shared_ptr<p2p::Endpoint>>(endpoint);
                         }));
        ASSERT_THAT(bound, HoldsValue());
        server_ = *bound;
    }
    void TearDown() override {
        // Closing lets the accept loop end. The final settle runs what is still pending before the
        // members, the io_context among them, are destroyed.
        if (server_) run(io_, close_endpoint(*server_));
        server_.reset();
        settle(io_);
    }
    // Pushes one attempt, lets the accept loop deal with it and returns the answer.
    Answer offer(p2p::RemoteAddress remote, bool validated, bool can_retry = true) {
        const auto before = script_->answers.size();
        endpoint_->push(std::make_unique<ScriptedIncoming>(std::move(remote), validated, can_retry, script_));
        settle(io_, std::chrono::milliseconds(0));
        // The number of answers is compared with that before the push, so an old answer is never
        // mistaken for the answer to this attempt.
        return script_->answers.size() > before ? script_->answers.back() : Answer::None;
    }

    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_;
    std::shared_ptr<ScriptedEndpoint> endpoint_ = std::make_shared<ScriptedEndpoint>();
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
    std::shared_ptr<TransportEndpoint> server_;
};

TEST_F(AcceptAnswersTest, AddressValidationComesBeforeEveryAdmissionStep) {
    // A remote that is neither an IP address nor a relayed peer gets silence, even when it is
    // marked validated.
    EXPECT_EQ(offer(p2p::OtherRemote{}, true), Answer::Ignore);
    EXPECT_EQ(offer(at("11.0.0.1"), false), Answer::Retry) << "a source's first Initial";
    EXPECT_EQ(offer(at("11.0.0.1"), false, /*can_retry=*/false), Answer::Refuse);
    EXPECT_TRUE(server_->admission_state->with_state([](AdmissionState& s) {
        return s.per_source_entries() == 0;
    })) << "nothing recorded for attempts not yet validated";

    const SourceKey penalized = SourceKey::ipv4({11, 0, 0, 9});
    // The penalty is set directly, which spares the test the failures that would otherwise earn
    // it.
    server_->admission_state->penalize_source(penalized, clock_->now());
    EXPECT_EQ(offer(at("11.0.0.9"), false), Answer::Retry) << "a Retry, not a refusal, under a penalty";
    EXPECT_EQ(offer(at("11.0.0.9"), true), Answer::Refuse);
    EXPECT_EQ(offer(at("::ffff:11.0.0.9"), true), Answer::Ignore)
        << "the IPv4 address inside a mapped one, refused a moment ago: silence";
}

TEST_F(AcceptAnswersTest, AFloodingSourceHearsOneRefusalASecondWhileOthersGetTheirOwnAnswers) {
    server_->admission_state->penalize_source(SourceKey::ipv4({11, 0, 0, 9}), clock_->now());
    EXPECT_EQ(offer(at("11.0.0.9"), true), Answer::Refuse);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(offer(at("11.0.0.9"), true), Answer::Ignore) << i;
    EXPECT_EQ(offer(at("11.0.0.9"), false), Answer::Retry)
        << "an attempt not yet validated still gets its Retry";
    EXPECT_EQ(offer(at("11.0.0.8"), true), Answer::Accept) << "another source's answer is its own";

    // Strangers in one /48 share the bound; each /64 of it is still a source of its own for admission.
    for (const char* address : {"2a00:0:1:1::1", "2a00:0:1:2::1"}) {
        // Both /64 networks are penalized one by one, since a penalty on one does not reach the
        // other; the third network below is accepted for that reason.
        server_->admission_state->penalize_source(*SourceKey::of(at(address)), clock_->now());
    }
    EXPECT_EQ(offer(at("2a00:0:1:1::1"), true), Answer::Refuse);
    EXPECT_EQ(offer(at("2a00:0:1:2::1"), true), Answer::Ignore);
    EXPECT_EQ(offer(at("2a00:0:1:3::1"), true), Answer::Accept)
        << "a source that is not refused is not held back";

    // A peer that tries again a second later hears its refusal again.
    clock_->advance(kRefusalInterval);
    // The penalty outlasts the refusal interval: the source is still refused, and only the silence
    // has ended.
    EXPECT_EQ(offer(at("11.0.0.9"), true), Answer::Refuse);
    const auto& refusals = server_->admission_state->with_state([](AdmissionState& s) {
        return std::pair{s.refusals().written(), s.refusals().silenced()};
    });
    EXPECT_EQ(refusals, (std::pair<std::uint64_t, std::uint64_t>{3, 4}));
}

TEST_F(AcceptAnswersTest, SixthValidatedAttemptIsRefusedBeforeAnyTlsWork) {
    // Each accept fails at once in the scripted layer, yet still counts against its source, so the
    // sixth attempt at the same instant is over the limit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(offer(at("11.0.0.1"), true), Answer::Accept) << i;
    EXPECT_EQ(offer(at("11.0.0.1"), true), Answer::Refuse);
    EXPECT_EQ(server_->admission_state->open_pool().available_permits(), 8u)
        << "a failed accept returns its permit";
}

TEST_F(AcceptAnswersTest, RelayedAttemptsAreKeyedByTheRelayedPeer) {
    const p2p::PeerId relayed = key_from(5).public_key();
    for (const char* relay : {"https://a.example", "https://b.example", "https://c.example",
                              "https://d.example", "https://e.example"}) {
        // Five different relays carry the same peer. Were the relay part of the key, the sixth
        // attempt would be accepted as well.
        EXPECT_EQ(offer(p2p::RelayRemote{relay, relayed}, true), Answer::Accept);
    }
    EXPECT_EQ(offer(p2p::RelayRemote{"https://f.example", relayed}, true), Answer::Refuse)
        << "one source, whatever relay it came through";
}

TEST_F(AcceptAnswersTest, CloseGivesUpOnALayerThatNeverClosesAfterOneSecond) {
    endpoint_->close_hangs = true;
    const auto started = clock_->now();
    run(io_, close_endpoint(*server_));
    // Virtual time makes this exact: the wait for the layer is given up after one second, neither
    // sooner nor later.
    EXPECT_EQ(clock_->now() - started, 1s);
    settle(io_, std::chrono::milliseconds(0));
    // The scripted endpoint never reported itself closed, so accept_next() could not have returned
    // null; the loop can only have ended by being aborted.
    EXPECT_TRUE(server_->accept_task.is_finished()) << "the accept loop was aborted";
    // TearDown closes the endpoint once more, and that close must not hang.
    endpoint_->close_hangs = false;
}

TEST(AcceptedPeerCheck, ProtocolMustBeExactAndARelayedIdMustMatchTheProvedKey) {
    // The key proved by the peer itself; the id in the source is only what the relay stated, so
    // for relayed attempts the two have to agree.
    const p2p::PeerId proved = key_from(5).public_key();
    const p2p::PeerId other = key_from(6).public_key();
    auto bytes = [](std::string_view s) { return std::optional(p2p::Bytes(s.begin(), s.end())); };
    struct Case {
        const char* name;
        SourceKey source;
        std::optional<p2p::Bytes> alpn;
        bool ok;
    };
    // The longer and the shorter protocol differ from the right one only at the end, so a
    // comparison by prefix in either direction would fail. A direct source carries an address and
    // no id, so only its protocol is checked.
    const std::vector<Case> cases = {
        {"direct, media protocol", SourceKey::ipv4({11, 0, 0, 1}), bytes("quillmere/media/1"), true},
        {"no protocol", SourceKey::ipv4({11, 0, 0, 1}), std::nullopt, false},
        {"longer protocol", SourceKey::ipv4({11, 0, 0, 1}), bytes("quillmere/media/12"), false},
        {"shorter protocol", SourceKey::ipv4({11, 0, 0, 1}), bytes("quillmere/media/"), false},
        {"relayed, same id", SourceKey::endpoint_id(proved), bytes("quillmere/media/1"), true},
        {"relayed, other id", SourceKey::endpoint_id(other), bytes("quillmere/media/1"), false},
    };
    for (const auto& c : cases) EXPECT_EQ(accepted_peer_matches(c.source, proved, c.alpn), c.ok) << c.name;
}

}  // namespace
}  // namespace qm::transport
