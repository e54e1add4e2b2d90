// The HTTP/1.1 upgrade into the relay protocol: which request heads the relay switches on, and which answers
// a client takes for the switch.
#include <gtest/gtest.h>

#include <string>

#include "p2p/relay/upgrade.hpp"

namespace qm::p2p::relay {
namespace {

TEST(RelayUpgrade, SwitchesOnlyForAGetOfTheRelayPathAskingForTheRelayProtocol) {
    struct Case {
        const char* name;
        std::string head;
        UpgradeVerdict expected;
    };
    // The block ends with the blank line that closes a head, so a row needs only a request line
    // before it. The control character row cuts off the first 18 characters, exactly the Host line
    // with its line end; changing that line means changing the 18.
    const std::string fields = "Host: relay.test\r\nConnection: Upgrade\r\nUpgrade: quillmere-relay/1\r\n\r\n";
    // A malformed head is a BadRequest even when the rest would qualify: the name with a space is
    // followed by a complete set of valid fields, so skipping the bad line would wrongly yield
    // Upgrade. The padding alone is kMaxHeaderBytes long, so that head exceeds the limit whatever
    // its value.
    const Case cases[] = {
        {"our own request", upgrade_request("relay.test"), UpgradeVerdict::Upgrade},
        {"names without case, tokens in lists",
         "GET /quillmere-relay HTTP/1.1\r\nconnection: keep-alive, upgrade\r\nUPGRADE: h2c, quillmere-relay/1\r\n\r\n",
         UpgradeVerdict::Upgrade},
        {"another method", "POST /quillmere-relay HTTP/1.1\r\n" + fields, UpgradeVerdict::UpgradeRequired},
        {"no Connection: upgrade", "GET /quillmere-relay HTTP/1.1\r\nUpgrade: quillmere-relay/1\r\n\r\n",
         UpgradeVerdict::UpgradeRequired},
        {"another protocol",
         "GET /quillmere-relay HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         UpgradeVerdict::UpgradeRequired},
        {"another path", "GET /index.html HTTP/1.1\r\n" + fields, UpgradeVerdict::NotFound},
        {"HTTP/1.0", "GET /quillmere-relay HTTP/1.0\r\n" + fields, UpgradeVerdict::BadRequest},
        {"a control character", "GET /quillmere-relay HTTP/1.1\r\nHost: re\x01lay\r\n" + fields.substr(18),
         UpgradeVerdict::BadRequest},
        {"a name with a space", "GET /quillmere-relay HTTP/1.1\r\nUp grade: x\r\n" + fields, UpgradeVerdict::BadRequest},
        {"over the limit",
         "GET /quillmere-relay HTTP/1.1\r\nX-Pad: " + std::string(kMaxHeaderBytes, 'a') + "\r\n" + fields,
         UpgradeVerdict::BadRequest},
    };
    for (const auto& c : cases) EXPECT_EQ(judge_upgrade_request(c.head), c.expected) << c.name;
}

TEST(RelayUpgrade, TheClientTakesOnlyASwitchToTheRelayProtocol) {
    EXPECT_TRUE(is_upgrade_accepted(upgrade_response(UpgradeVerdict::Upgrade)));
    // The reason phrase may be missing, and field names are matched without case.
    EXPECT_TRUE(is_upgrade_accepted("HTTP/1.1 101\r\nconnection: upgrade\r\nupgrade: quillmere-relay/1\r\n\r\n"));
    // Each head fails in one point: the protocol, the missing Connection field, the status 200,
    // the status 1010, which a mere prefix comparison would take for 101, and the missing blank
    // line at the end.
    const char* refused[] = {
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: quillmere-relay/1\r\n\r\n",
        "HTTP/1.1 200 OK\r\nConnection: Upgrade\r\nUpgrade: quillmere-relay/1\r\n\r\n",
        "HTTP/1.1 1010\r\nConnection: Upgrade\r\nUpgrade: quillmere-relay/1\r\n\r\n",
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: quillmere-relay/1\r\n",
    };
    for (const char* head : refused) EXPECT_FALSE(is_upgrade_accepted(head)) << head;
    // Feeds the relay's own refusals to the client's check, so that the two sides cannot drift
    // apart.
    for (auto verdict : {UpgradeVerdict::BadRequest, UpgradeVerdict::NotFound, UpgradeVerdict::UpgradeRequired})
        EXPECT_FALSE(is_upgrade_accepted(upgrade_response(verdict)));
}

}  // namespace
}  // namespace qm::p2p::relay
