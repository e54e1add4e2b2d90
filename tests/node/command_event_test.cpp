/*
 * Checks the conversions between the node's own values and the strings and kinds the page gets.
 * Command kinds go to tags and back, media errors are folded into the node's smaller set of error
 * kinds, and capture sources become the entries of a sources event. The tests call plain functions
 * on values, so they share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "node/command.hpp"
#include "node/event.hpp"

namespace qm::node {
namespace {

using media::MediaError;

// Walks the kinds by number, so it relies on them running from 0 without gaps. Two kinds sharing a
// tag fail here, since the tag can lead back to only one of them.
TEST(NodeCommandTest, TagsRoundTripInTheirFixedOrder) {
    EXPECT_EQ(node_command_tag(NodeCommandKind::GoLive), "goLive");
    EXPECT_EQ(node_command_tag(NodeCommandKind::ForgetSeenViewers), "forgetSeenViewers");
    // Two numbers are pinned because the round trip alone would still pass if kinds were
    // reordered.
    EXPECT_EQ(static_cast<int>(NodeCommandKind::ForgetSeenViewers), 13);
    EXPECT_EQ(static_cast<int>(NodeCommandKind::SetName), 29);
    for (std::size_t i = 0; i < kNodeCommandKinds; ++i) {
        const auto kind = static_cast<NodeCommandKind>(i);
        EXPECT_EQ(node_command_kind_from_tag(node_command_tag(kind)), kind);
    }
    // Lookup is exact in letter case, and an unknown or empty tag gives nullopt, not a default
    // kind.
    EXPECT_EQ(node_command_kind_from_tag("golive"), std::nullopt);
    EXPECT_EQ(node_command_kind_from_tag(""), std::nullopt);
}

TEST(NodeErrorKindTest, MediaErrorsMapToThePagesKinds) {
    struct Case {
        MediaError error;
        NodeErrorKind kind;
    };
    // Several errors fall into one kind: a malformed id and a missing source are both
    // SourceNotFound.
    const Case cases[] = {
        {MediaError::not_supported("x"), NodeErrorKind::Unsupported},
        {MediaError::invalid_config("x"), NodeErrorKind::InvalidSettings},
        {MediaError::invalid_source_id(), NodeErrorKind::SourceNotFound},
        {MediaError::source_not_found(), NodeErrorKind::SourceNotFound},
        {MediaError::source_closed(), NodeErrorKind::SourceClosed},
        {MediaError::no_hardware_encoder(media::VideoCodec::Av1), NodeErrorKind::NoHardwareEncoder},
        {MediaError::no_hardware_decoder(media::VideoCodec::H264), NodeErrorKind::NoHardwareDecoder},
        {MediaError::device_lost(), NodeErrorKind::GpuReset},
        {MediaError::audio_device_unavailable(), NodeErrorKind::AudioDevice},
        {MediaError::hresult("x", 1), NodeErrorKind::MediaFailed},
        {MediaError::codec_error("x"), NodeErrorKind::MediaFailed},
        {MediaError::queue_full(), NodeErrorKind::MediaFailed},
        {MediaError::thread_timeout("x"), NodeErrorKind::MediaFailed},
        {MediaError::already_running(), NodeErrorKind::Internal},
        {MediaError::not_running(), NodeErrorKind::Internal},
        {MediaError::closed(), NodeErrorKind::Internal},
        {MediaError::thread_panicked("x"), NodeErrorKind::Internal},
        {MediaError::unknown_tile(), NodeErrorKind::UnknownWatch},
    };
    for (const auto& c : cases) EXPECT_EQ(node_error_kind_for(c.error), c.kind) << media::to_string(c.error);
    EXPECT_EQ(node_error_kind_name(NodeErrorKind::InvalidSettings), "invalidSettings");
    EXPECT_EQ(node_error_kind_name(NodeErrorKind::NetworkUnavailable), "networkUnavailable");
}

TEST(SourcesEventTest, DropsControlsAndIllFormedBytesAndCutsAtACharacterBoundary) {
    // 255 bytes, then a two-byte character that would pass 256: it is left out whole.
    std::vector<media::CaptureSource> list{
        {media::SourceId::window(1), std::string(255, 'a') + "\u00E9", media::SourceKind::Window, 1},
        {media::SourceId::window(2), "x\x01\xC3(y\u009F", media::SourceKind::Window, 1},
    };
    // In the second name \x01 is a control, \xC3 lacks its continuation byte because '(' follows,
    // and U+009F is a control too; the '(' itself survives, which leaves "x(y".
    const auto event = sources_event(list);
    ASSERT_EQ(event.sources.size(), 2u);
    EXPECT_EQ(event.sources[0].name, std::string(255, 'a'));
    EXPECT_EQ(event.sources[1].name, "x(y");
}

}  // namespace
}  // namespace qm::node
