// Relay-host lookups through c-ares against DNS servers that the test starts in a network namespace of its
// own: dnsmasq for real answers, a responder of the test's own for late, cut-short, oversized and stray ones.
#include "transport/endpoint/relay/system_resolver.hpp"

#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <sys/wait.h>
#include <csignal>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "transport/endpoint/private_network.hpp"
#include "transport/endpoint/relay/dns_responder.hpp"
#include "p2p/harness.hpp"
#include "rt/clock.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "transport/endpoint/relay/pinning_resolver.hpp"

namespace qm::transport {
namespace {

using testing::DnsResponder;
using testing::DnsScript;
using testing::kTypeA;
using testing::kTypeAAAA;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Shape = DnsScript::Shape;
using namespace std::chrono_literals;

// Throws on text that is not an address, so a typing slip in a test fails loudly.
asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// Leaves the cause unchecked, since it differs with the way each family failed;
// TwoFailuresNameBothCauses looks at that text.
auto ResolvingFailed() {
    return HoldsError(AllOf(Field(&TransportError::kind, TransportErrorKind::Context),
                            Field(&TransportError::what, kResolvingRelayHost)));
}

// Gives each test a fresh loop on virtual time, a scripted DNS responder and a resolver that knows
// only this responder. A test scripts the A and AAAA answers first and then calls resolve(), which
// drives the loop until the lookup ends.
class SystemResolverTest : public ::testing::Test {
  protected:
    // The order matters: the namespace comes first so that the responder binds its address inside
    // it, then the clock, then the responder, whose address the resolver needs. A failed ASSERT
    // here skips the test body, but TearDown still runs.
    void SetUp() override {
        QM_REQUIRE_FACILITY("a network namespace of its own", testing::enter_private_network(),
                            "run the suite as root (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)");
        rt::install_clock(io_, clock_);
        responder_.emplace(io_, testing::kServerAddress);
        auto made = SystemResolver::create(io_.get_executor(), {responder_->server()});
        ASSERT_THAT(made, HoldsValue());
        resolver_ = *made;
    }
    void TearDown() override {
        // The resolver goes before the server it talks to, and the loop then gets a short run for
        // handlers that are still pending. Both resets also work when SetUp stopped early and left
        // the members empty.
        resolver_.reset();
        responder_.reset();
        p2p::testing::settle(io_, 10ms);
    }
    TransportResult<AddressList> resolve(std::string host) {
        return p2p::testing::run(io_, resolver_->resolve_relay_host(std::move(host)));
    }

    // Declared first and so destroyed last: the responder and the resolver both work on this loop.
    asio::io_context io_;
    std::shared_ptr<rt::VirtualClock> clock_ = std::make_shared<rt::VirtualClock>();
    // Optional because it can be built only once SetUp has entered the namespace.
    std::optional<DnsResponder> responder_;
    std::shared_ptr<SystemResolver> resolver_;
};

// The addresses are deliberately out of numeric order, so a resolver that sorted them would fail.
// The counts show that one lookup sends one query for each family, with no repeats.
TEST_F(SystemResolverTest, Ipv4AnswersInTheirOrderThenIpv6Answers) {
    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3", "11.0.0.1", "11.0.0.2"}});
    responder_->script(kTypeAAAA, {Shape::Answer, {"2a00::2", "2a00::1"}});
    EXPECT_THAT(resolve("relay.example"), HoldsValue(ElementsAre(ip("11.0.0.3"), ip("11.0.0.1"), ip("11.0.0.2"),
                                                                 ip("2a00::2"), ip("2a00::1"))));
    EXPECT_EQ(responder_->queries(kTypeA), 1);
    EXPECT_EQ(responder_->queries(kTypeAAAA), 1);
}

// A server failure for IPv4 is not an error of the lookup as long as IPv6 brings an address.
TEST_F(SystemResolverTest, OneFailedFamilyLeavesTheOthersAnswer) {
    responder_->script(kTypeA, {Shape::ServerFailure});
    responder_->script(kTypeAAAA, {Shape::Answer, {"2a00::7"}});
    EXPECT_THAT(resolve("relay.example"), HoldsValue(ElementsAre(ip("2a00::7"))));
}

// The limit is checked from both sides: an answer at 3.5 s is lost and one at 2.9 s still counts.
// Although the IPv4 answer is there at once, the lookup waits for the other family until the
// limit.
TEST_F(SystemResolverTest, AnAnswerAfterThreeSecondsCountsAsFailed) {
    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3"}, 0ms});
    responder_->script(kTypeAAAA, {Shape::Answer, {"2a00::7"}, 3500ms});
    const auto start = clock_->now();
    EXPECT_THAT(resolve("relay.example"), HoldsValue(ElementsAre(ip("11.0.0.3"))));
    // An exact comparison is possible because the clock is virtual and does not drift with the
    // machine's load.
    EXPECT_EQ(clock_->now() - start, 3s) << "the lookup ends at its limit, not at the late answer";

    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3"}, 2900ms});
    responder_->script(kTypeAAAA, {Shape::Silent});
    EXPECT_THAT(resolve("relay.example"), HoldsValue(ElementsAre(ip("11.0.0.3"))));
}

TEST_F(SystemResolverTest, TwoFailuresNameBothCauses) {
    responder_->script(kTypeA, {Shape::ServerFailure});
    responder_->script(kTypeAAAA, {Shape::Silent});
    auto result = resolve("relay.example");
    EXPECT_THAT(result, ResolvingFailed());
    // EXPECT_THAT lets the test go on after a mismatch, and reading error() from a result that
    // holds a value is undefined.
    if (!result) {
        EXPECT_THAT(result.error().cause, HasSubstr("IPv4: "));
        EXPECT_THAT(result.error().cause, HasSubstr("IPv6: no answer within 3 s"));
    }
}

TEST_F(SystemResolverTest, BadAnswersGiveNoAddress) {
    // Past what fits a plain UDP answer: the client asks again over TCP, where nobody listens.
    std::vector<std::string> oversized;
    for (int i = 0; i < 300; ++i) oversized.push_back(fmt::format("11.0.{}.{}", 10 + i / 250, 1 + i % 250));
    struct Case {
        const char* name;
        DnsScript bad;
    } cases[] = {
        {"records of another host", {Shape::OtherHost, {"11.0.0.66"}}},
        {"cut short", {Shape::CutShort, {"11.0.0.66", "11.0.0.67"}}},
        {"truncation bit, nobody on TCP", {Shape::TruncatedBit}},
        {"oversized", {Shape::Answer, oversized}},
    };
    // Each bad shape is tried twice: on both families, where the lookup must fail, and then on
    // IPv4 alone, where the good IPv6 answer must come through without any of the bad addresses.
    for (const auto& c : cases) {
        responder_->script(kTypeA, c.bad);
        responder_->script(kTypeAAAA, c.bad);
        EXPECT_THAT(resolve("relay.example"), ResolvingFailed()) << c.name;
        // The other family still counts.
        responder_->script(kTypeAAAA, {Shape::Answer, {"2a00::7"}});
        EXPECT_THAT(resolve("relay.example"), HoldsValue(ElementsAre(ip("2a00::7")))) << c.name;
    }
}

// Both families have good answers ready, so an empty result for the stranger can come only from
// the pin table.
TEST_F(SystemResolverTest, ThePinningResolverNeverAsksForAnUnlistedHost) {
    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3"}});
    responder_->script(kTypeAAAA, {Shape::Answer, {"2a00::7"}});
    auto table = build_pin_table({"https://relay.example/"});
    PinningResolver pinning(resolver_, table);
    EXPECT_THAT(p2p::testing::run(io_, pinning.resolve("stranger.example")), HoldsValue(IsEmpty()));
    // Has to stand before the next lookup, which does send queries. An unlisted host gives an
    // empty list and not an error, so the count is what proves that no query left.
    EXPECT_EQ(responder_->queries(kTypeA) + responder_->queries(kTypeAAAA), 0);
    // Case and the trailing dot do not matter when a host is looked up in the table.
    EXPECT_THAT(p2p::testing::run(io_, pinning.resolve("Relay.Example.")),
                HoldsValue(ElementsAre(ip("11.0.0.3"), ip("2a00::7"))));
}

TEST_F(SystemResolverTest, ACustomRelayWithANonGlobalAnswerIsNotPinned) {
    auto table = build_pin_table({});
    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3", "10.0.0.5"}});
    responder_->script(kTypeAAAA, {Shape::ServerFailure});
    EXPECT_THAT(p2p::testing::run(io_, pin_relay_host(table, resolver_, "https://custom.example/")),
                HoldsError(Field(&TransportError::kind, TransportErrorKind::RelayNotGlobal)));
    EXPECT_THAT(table->pins(), IsEmpty());

    // The same host is tried again with a clean answer, so this also shows that a refusal is not
    // remembered. IPv6 keeps failing as scripted above, which does not prevent the pin.
    responder_->script(kTypeA, {Shape::Answer, {"11.0.0.3"}});
    EXPECT_THAT(p2p::testing::run(io_, pin_relay_host(table, resolver_, "https://custom.example/")), HoldsValue());
    ASSERT_EQ(table->pins().size(), 1u);
    EXPECT_THAT(*table->pins()[0].addresses, ElementsAre(ip("11.0.0.3")));
}

// dnsmasq, Debian's DNS server, started by the test on an address of the namespace.
class Dnsmasq {
  public:
    // A returned object means only that fork worked: the child may still fail to start the server,
    // and it listens some time later, so callers have to retry. An address that is already present
    // does no harm, since the shell ignores the failure of "ip addr add". The exec puts dnsmasq in
    // the place of the shell that runs the command instead of leaving it as a child.
    static std::optional<Dnsmasq> start(const std::string& address, const std::vector<std::string>& records) {
        std::string command = fmt::format(
            "ip addr add {}/32 dev lo 2>/dev/null; exec dnsmasq --keep-in-foreground --conf-file=/dev/null "
            "--no-resolv --no-hosts --bind-interfaces --listen-address={} --port=53 --user=root --pid-file=",
            address, address);
        // One host-record takes a name with an IPv4 address, an IPv6 address or both.
        for (const auto& r : records) command += " --host-record=" + r;
        pid_t pid = ::fork();
        if (pid < 0) return std::nullopt;
        if (pid == 0) {
            ::execl("/bin/sh", "sh", "-c", qm::testing::debian_shell(command).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return Dnsmasq(pid);
    }
    // Takes over the process and leaves -1 behind, so that the moved-from object, such as the
    // temporary in start(), does not stop the server when it is destroyed. Declaring it also rules
    // out copies, so one object owns the process.
    Dnsmasq(Dnsmasq&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ~Dnsmasq() {
        // Skips a moved-from object; kill() with -1 would signal every process it may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        // Waiting after the signal reaps the child and makes sure it is gone before the test ends.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }

  private:
    explicit Dnsmasq(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

bool have_dnsmasq() {
    return qm::testing::debian_system("command -v dnsmasq >/dev/null 2>&1") == 0;
}

TEST(SystemResolverDnsmasq, ResolvesThroughARealServer) {
    QM_REQUIRE_FACILITY("a network namespace of its own", testing::enter_private_network(),
                        "run the suite as root (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)");
    QM_REQUIRE_FACILITY("dnsmasq", have_dnsmasq(), qm::testing::package("dnsmasq-base"));
    // Declared before the loop and the resolver, so the server is stopped after both are gone.
    auto server = Dnsmasq::start("11.0.3.53", {"relay.example,11.0.3.1,2a00:3::1", "v6only.example,2a00:3::2"});
    ASSERT_TRUE(server);
    asio::io_context io;  // real time: dnsmasq answers at its own pace
    auto resolver = SystemResolver::create(io.get_executor(), {"11.0.3.53:53"});
    ASSERT_THAT(resolver, HoldsValue());
    // Starts as an error so that the loop below makes at least one attempt.
    TransportResult<AddressList> answer = std::unexpected(TransportError{});
    // dnsmasq listens a moment after it started.
    for (int attempt = 0; attempt < 50 && !answer; ++attempt) {
        answer = p2p::testing::run(io, (*resolver)->resolve_relay_host("relay.example"));
        // Up to 50 pauses of 20 ms add at most one second to the time of the lookups themselves.
        if (!answer) std::this_thread::sleep_for(20ms);
    }
    EXPECT_THAT(answer, HoldsValue(ElementsAre(ip("11.0.3.1"), ip("2a00:3::1"))));
    // A name without an IPv4 record still resolves through its IPv6 one.
    EXPECT_THAT(p2p::testing::run(io, (*resolver)->resolve_relay_host("v6only.example")),
                HoldsValue(ElementsAre(ip("2a00:3::2"))));
    EXPECT_THAT(p2p::testing::run(io, (*resolver)->resolve_relay_host("missing.example")), ResolvingFailed());
}

}  // namespace
}  // namespace qm::transport
