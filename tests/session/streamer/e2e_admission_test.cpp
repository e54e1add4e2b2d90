// The streamer session deciding who may watch, over real QUIC connections on loopback with the viewer
// session on the other end: a viewer with the stream's invite gets an Admit signed for its connection, one
// with an unknown invite gets Denied and then the connection's close with code 4.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "session/streamer/e2e_quic_fixture.hpp"
#include "support/expected_matchers.hpp"

namespace qm::session::streamer::e2e {
namespace {

using namespace std::chrono_literals;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;

constexpr std::uint8_t kViewerSeed = 52;

// Whether the record's signature verifies with `key` for the watch's connection (its key and hello nonce).
bool signed_for(const SeenRecord& record, const proto::PeerId& key, const proto::PeerId& viewer,
                const viewer::HelloNonce& nonce) {
    auto verifying = proto::parse_public_key(key);
    if (!verifying) return false;
    const std::span<const std::uint8_t> whole(record.bytes);
    const proto::SignatureBinding binding{viewer, nonce};
    const auto parts = proto::control_signing_parts(binding, whole.first(whole.size() - proto::kSignatureSize));
    return proto::verify_signed_parts(*verifying, parts, whole.last<proto::kSignatureSize>()).has_value();
}

using AdmissionOverQuic = QuicSessionTest;

TEST_F(AdmissionOverQuic, AViewerWithTheInviteGetsAnAdmitSignedForItsConnection) {
    auto& driver = start_streamer();
    driver.post(stream_started(e2e_settings(), /*invite=*/1));
    auto& watch = connect_viewer(kViewerSeed, invite_code(1));

    ASSERT_TRUE(run_until([&] { return std::holds_alternative<viewer::phase::Watching>(watch.session().state()); }, 5s))
        << "the viewer session was not admitted; records seen: " << watch.records().size();
    ASSERT_EQ(watch.records().size(), 1u);
    const SeenRecord& admit = watch.records().front();
    EXPECT_TRUE(admit.verified);
    EXPECT_EQ(admit.envelope.kind, 1);
    EXPECT_EQ(admit.envelope.seq, 0u);
    EXPECT_EQ(admit.envelope.stream_id, kEpoch) << "the Admit's stream field is the stream's epoch";
    ASSERT_TRUE(admit.message && admit.message->get<proto::Admit>());
    const proto::Admit& body = *admit.message->get<proto::Admit>();
    const proto::PeerId viewer_key = viewer_endpoints_.front()->id();
    EXPECT_EQ(body.viewer_id, viewer_key);
    EXPECT_EQ(body.width, 1280);
    EXPECT_EQ(body.height, 720);
    EXPECT_EQ(body.fps, 60);
    EXPECT_EQ(body.caps, proto::kCapsFecRx);

    // The key the QUIC handshake authenticated is the one the record verifies with, and no other key does;
    // nor does the same key for another connection's nonce.
    const proto::PeerId streamer_key = links_.back()->connection()->remote_identity();
    EXPECT_EQ(streamer_key, identity_->public_key());
    EXPECT_TRUE(signed_for(admit, streamer_key, viewer_key, watch.session().stream_id()));
    EXPECT_FALSE(signed_for(admit, signer_of(kStreamerSeed + 1)->public_key(), viewer_key, watch.session().stream_id()));
    viewer::HelloNonce other_nonce = watch.session().stream_id();
    other_nonce[0] ^= 1;
    EXPECT_FALSE(signed_for(admit, streamer_key, viewer_key, other_nonce));

    // Admitted and authenticated on the streamer's side; the path settles and media starts.
    ASSERT_TRUE(run_until([&] { return driver.session().peers.size() == 1 && driver.session().peers.begin()->second.media_active; }, 3s));
    EXPECT_TRUE(driver.closes().empty());
    EXPECT_FALSE(watch.closed().has_value());
}

// The real viewer closes its side at once when denied (code 0), which may reach the streamer before the
// streamer's own close; a viewer that leaves the close to the streamer sees code 4 arrive.
TEST_F(AdmissionOverQuic, AViewerWithAnUnknownInviteGetsDeniedAndThenCloseCodeFour) {
    auto& driver = start_streamer();
    driver.post(stream_started(e2e_settings(), /*invite=*/1));
    auto& closing = connect_viewer(kViewerSeed, invite_code(9));
    auto& lingering = connect_viewer(kViewerSeed + 1, invite_code(9), std::nullopt, {}, /*closes_itself=*/false);

    ASSERT_TRUE(run_until([&] { return closing.closed() && lingering.closed(); }, 5s)) << "a connection stayed open";
    for (const WatchDriver* watch : {&closing, &lingering}) {
        ASSERT_EQ(watch->records().size(), 1u) << "one record before the close";
        const SeenRecord& denied = watch->records().front();
        EXPECT_TRUE(denied.verified);
        ASSERT_TRUE(denied.message && denied.message->get<proto::Denied>());
        EXPECT_EQ(denied.message->get<proto::Denied>()->reason, 1);
        EXPECT_EQ(denied.envelope.stream_id, proto::StreamId8{}) << "a refused greeting carries no stream field";
        EXPECT_TRUE((std::holds_alternative<viewer::ended::Denied>(watch->session().state())));
    }
    EXPECT_EQ(*lingering.closed(), (transport::CloseReason{transport::CloseKind::ClosedByPeer, 0, 4}));
    ASSERT_EQ(driver.closes().size(), 2u);
    EXPECT_EQ(driver.closes()[0].code, 4u);
    EXPECT_EQ(driver.closes()[1].code, 4u);
    EXPECT_TRUE(driver.session().peers.empty());
}

}  // namespace
}  // namespace qm::session::streamer::e2e
