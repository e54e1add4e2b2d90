// The network check against our own relay server, run by the test on port 443 of an address in the suite's
// namespace with certificates made by certtool, and a relay client logged in there: the relay it is
// connected to is the home row, and its TCP probe succeeds.
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "p2p/harness.hpp"
#include "p2p/relay_client.hpp"
#include "p2p/relay_server.hpp"
#include "proto/signer.hpp"
#include "support/debian_tools.hpp"
#include "support/expected_matchers.hpp"
#include "support/facility.hpp"
#include "transport/endpoint/relay/pinning_resolver.hpp"
#include "transport/endpoint/ticket/address_stub.hpp"
#include "transport/netcheck/network_check.hpp"
#include "transport/netcheck/probe_network.hpp"

namespace qm::transport {
namespace {

using qm::testing::HoldsValue;
using namespace std::chrono_literals;

// The server's options, the client's target and the resolver below share this name. The
// certificate template and the two relay URLs in the test spell it out again, so a change here
// must be made there too.
constexpr const char* kRelayHost = "relay.test";

// A CA and a certificate for kRelayHost in a folder of the test's own, removed with it.
struct Certificates {
    std::filesystem::path dir;
    // An empty dir means that no folder was made, so there is nothing to remove. The error_code
    // overload reports a failed removal in ec instead of throwing it out of a destructor.
    ~Certificates() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path at(const char* name) const { return dir / name; }
};

// Writes two certtool templates into a new folder and runs four certtool steps joined by &&, so
// the first step that fails makes the result false.
bool make_certificates(Certificates& c) {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char folder[] = "/tmp/qm-netcheck-XXXXXX";
    if (!::mkdtemp(folder)) return false;
    // Stored before anything else can fail, so that the destructor also removes a half-filled
    // folder.
    c.dir = folder;
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before certtool reads it.
    std::ofstream(c.at("ca.tmpl")) << "cn = \"Test relay CA\"\nca\ncert_signing_key\nexpiration_days = 2\n";
    std::ofstream(c.at("server.tmpl")) << "cn = \"relay.test\"\ndns_name = \"relay.test\"\ntls_www_server\n"
                                          "signing_key\nencryption_key\nexpiration_days = 2\n";
    const std::string d = c.dir.string();
    // The order matters: the CA's key signs its own certificate, and the last step needs that pair
    // as well as the server's key.
    const std::string script =
        "cd " + d + " && certtool --generate-privkey --key-type=ecdsa --outfile ca.key && "
        "certtool --generate-self-signed --load-privkey ca.key --template ca.tmpl --outfile ca.pem && "
        "certtool --generate-privkey --key-type=ecdsa --outfile server.key && "
        "certtool --generate-certificate --load-privkey server.key --load-ca-certificate ca.pem "
        "--load-ca-privkey ca.key --template server.tmpl --outfile server.pem";
    // The parentheses make the redirection cover the whole chain and not only its last command.
    return qm::testing::debian_system("(" + script + ") >/dev/null 2>&1") == 0;
}

bool have_certtool() {
    return qm::testing::debian_system("command -v certtool >/dev/null 2>&1") == 0;
}

class FixedNames : public RelayHostResolver {
  public:
    // The comparison is exact, so a host spelled with capitals would get the error at the end.
    p2p::Task<TransportResult<AddressList>> resolve_relay_host(std::string host) override {
        if (host == kRelayHost) co_return AddressList{asio::ip::make_address(testing::kRelayServer)};
        // Nobody listens at this address, which is what makes the first row of the report
        // Unreachable.
        if (host == "refusing.example") co_return AddressList{asio::ip::make_address(testing::kRefusingRelay)};
        co_return std::unexpected(TransportError::context(kResolvingRelayHost, "unknown"));
    }
};

TEST(NetworkCheckWithRelayServer, TheConnectedRelayIsTheHealthyHomeRow) {
    // Must come before the server starts: its address is added to the loopback only here, and a
    // socket stays in the network namespace it was created in.
    QM_REQUIRE_FACILITY("a network namespace of its own", testing::enter_probe_network(),
                        "run the suite as root with nft installed (package nftables)");
    QM_REQUIRE_FACILITY("GnuTLS's certtool", have_certtool(), qm::testing::package("gnutls-bin"));
    // Declared ahead of the server and the client and so destroyed after them: the PEM files stay
    // on disk as long as either exists.
    Certificates certificates;
    ASSERT_TRUE(make_certificates(certificates));

    asio::io_context io;  // real time: TLS and the relay's login run at their own pace
    p2p::RelayServerOptions server_options;
    server_options.listen = asio::ip::tcp::endpoint(asio::ip::make_address(testing::kRelayServer), 443);
    server_options.host_name = kRelayHost;
    server_options.certificate_chain = certificates.at("server.pem");
    server_options.private_key = certificates.at("server.key");
    auto server = p2p::RelayServer::start(io.get_executor(), server_options);
    ASSERT_THAT(server, HoldsValue());

    // The rows of the report are expected in this order. The second URL differs in case from the
    // client's, so the home row also shows that the two are matched without regard to case.
    const std::vector<std::string> relays = {"https://refusing.example/", "https://Relay.Test/"};
    auto names = std::make_shared<FixedNames>();
    p2p::RelayClientOptions client_options;
    client_options.relays = {p2p::RelayTarget{"https://relay.test/", kRelayHost, 443}};
    client_options.resolver = std::make_shared<PinningResolver>(names, build_pin_table(relays));
    // The server's certificate is signed by the CA made above, which no system store holds.
    client_options.ca_file = certificates.at("ca.pem");
    client_options.step_timeout = 5s;
    std::array<std::uint8_t, 32> seed{};
    seed.fill(3);
    auto client = p2p::RelayClient::start(io.get_executor(), client_options,
                                          std::make_shared<proto::Ed25519Signer>(seed));

    auto stub = std::make_shared<testing::AddressStub>();
    NetworkCheckSources sources{stub, relays, names, client->status()};
    // The outer limit is 5 s longer than the time given to the check, which leaves the check room
    // to end by itself and return its report.
    auto report = p2p::testing::run(io, run_network_check(std::move(sources), 10s), 15s);
    ASSERT_THAT(report, HoldsValue());
    ASSERT_EQ(report->relays.size(), 2u);
    EXPECT_EQ(report->relays[0].status, RelayCheckStatus::Unreachable);
    EXPECT_FALSE(report->relays[0].home);
    EXPECT_EQ(report->relays[1].status, RelayCheckStatus::Healthy);
    EXPECT_TRUE(report->relays[1].home);
    EXPECT_NE(report->relays[1].latency, std::nullopt) << "the probe's own connection to port 443 opened";
    const auto json = network_report_json(*report);
    // The host keeps the capitals of the configured URL, although the relay was matched to the
    // lower-case one.
    EXPECT_EQ(json["relays"][1]["host"], "Relay.Test");
    EXPECT_EQ(json["relays"][1]["status"], "healthy");

    client->close();
    (*server)->close();
    p2p::testing::settle(io, 10ms);
}

}  // namespace
}  // namespace qm::transport
