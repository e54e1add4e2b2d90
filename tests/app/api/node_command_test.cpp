/*
 * Tests the reading of the page's node commands from JSON into typed values. A text is parsed
 * first and read_node_command then works on the parsed value, giving either a command of one kind
 * with its fields or an error text. One long table fixes which forms are accepted; the tests after
 * it look at the values read, the rounding of floats, the wiping of an invite inside the source
 * value and the bounds on a layout. The value is passed as a changeable object because reading an
 * invite erases it there.
 */
#include "app/api/node_command.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qm::app::api {
namespace {

using node::NodeCommandKind;
namespace cmd = node::cmd;

// The parsed value is gone when this returns, so the tests also rely on a command owning
// everything it holds. The text has to be valid JSON; otherwise parse throws before the reader is
// reached.
Read<node::NodeCommand> read_text(const std::string& text) {
    Json value = Json::parse(text);
    return read_node_command(value);
}

// 64 lowercase hex digits, the text form of a 32-byte id.
const std::string kViewer = std::string(64, 'a');
// The largest unsigned 64-bit value and the one after it, for ids that have to fit in 64 bits.
const std::string kU64Max = "18446744073709551615";
const std::string kU64Over = "18446744073709551616";

// One tile in object form with all four members present, so it is valid as it stands. The
// rectangle covers a quarter of the unit square.
std::string placement(const std::string& watch = "w1") {
    return R"({"watchId":")" + watch + R"(","rect":{"x":0,"y":0,"w":0.5,"h":0.5},"z":1,"visible":true})";
}
// Repeats one tile count times with commas between: layout_of(2) gives two equal tiles and
// layout_of(0) an empty array. The closing text ends the array, the layout and the command.
std::string layout_of(int count, const std::string& tile = placement()) {
    std::string tiles;
    for (int i = 0; i < count; ++i) tiles += (i ? "," : "") + tile;
    return R"({"type":"setLayout","layout":{"tiles":[)" + tiles + "]}}";
}

// Whether each command text is read, and when it is, as which command.
TEST(ReadNodeCommand, AcceptsExactlyTheFormsOfEachCommand) {
    struct Row {
        // Each text has to be well-formed JSON, so that a refusal comes from the command reader
        // and not from the parser.
        std::string text;
        std::optional<NodeCommandKind> kind;  // none: refused
    };
    // A command comes as an object with a type member, or as an array with the tag first and the
    // fields in a fixed order. Extra members are ignored on a command without fields, such as
    // pause, but refused on one with fields, such as setShareStreams. An optional field may be
    // left out of the object form; in the array form its place has to be filled, with null if need
    // be. Enumeration values may be a string or an object with one key whose value is null or
    // empty.
    const Row rows[] = {
        // Tags, both forms, and commands without fields.
        {R"({"type":"pause"})", NodeCommandKind::Pause},
        {R"({"type":"pause","anything":[1,{"x":null}],"Type":"stop"})", NodeCommandKind::Pause},
        {R"(["pause"])", NodeCommandKind::Pause},
        {R"(["pause",1])", std::nullopt},
        {R"({"type":"Pause"})", std::nullopt},
        {R"({"type":7})", std::nullopt},
        {R"({"type":null})", std::nullopt},
        {R"({"Type":"pause"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([])", std::nullopt},
        {R"("pause")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(3)", std::nullopt},
        {R"({"type":"forgetSeenViewers"})", NodeCommandKind::ForgetSeenViewers},
        {R"({"type":"pause","type":"stop"})", NodeCommandKind::Stop},  // the last repeat counts
        // Records: exact members, exact counts.
        {R"({"type":"setShareStreams","on":true})", NodeCommandKind::SetShareStreams},
        {R"({"type":"setShareStreams","on":1})", std::nullopt},
        {R"({"type":"setShareStreams","on":"true"})", std::nullopt},
        {R"({"type":"setShareStreams"})", std::nullopt},
        {R"({"type":"setShareStreams","on":true,"x":1})", std::nullopt},
        {R"({"type":"setShareStreams","on":true,"On":true})", std::nullopt},
        {R"(["setShareStreams",true])", NodeCommandKind::SetShareStreams},
        {R"(["setShareStreams",true,false])", std::nullopt},
        {R"({"type":"goLive","sourceId":"synthetic","preset":"max","requireApproval":false,"prioritize":"sharpness","autoQuality":true})",
         NodeCommandKind::GoLive},
        {R"({"type":"goLive","sourceId":"synthetic","preset":"max","requireApproval":false,"prioritize":"sharpness"})",
         std::nullopt},
        {R"(["goLive","window:1","smooth",true,"smoothness",false])", NodeCommandKind::GoLive},
        {R"(["goLive","smooth","window:1",true,"smoothness",false])", std::nullopt},
        // Optional fields.
        {R"({"type":"confirmWatch","watchId":"w3"})", NodeCommandKind::ConfirmWatch},
        {R"({"type":"confirmWatch","watchId":"w3","customRelayConsent":null})",
         NodeCommandKind::ConfirmWatch},
        {R"(["confirmWatch","w3",null])", NodeCommandKind::ConfirmWatch},
        {R"(["confirmWatch","w3"])", std::nullopt},
        {R"({"type":"focusTile"})", NodeCommandKind::FocusTile},
        {R"({"type":"focusTile","watchId":null})", NodeCommandKind::FocusTile},
        // Source ids.
        {R"({"type":"switchSource","sourceId":"window:0"})", NodeCommandKind::SwitchSource},
        {R"({"type":"switchSource","sourceId":"display:0"})", NodeCommandKind::SwitchSource},
        {R"({"type":"switchSource","sourceId":"window:)" + kU64Max + "\"}", NodeCommandKind::SwitchSource},
        {R"({"type":"switchSource","sourceId":"window:)" + kU64Over + "\"}", std::nullopt},
        {R"({"type":"switchSource","sourceId":"window:)" + std::string(25, '0') + "\"}",
         NodeCommandKind::SwitchSource},
        {R"({"type":"switchSource","sourceId":"window:)" + std::string(26, '0') + "\"}",
         std::nullopt},  // 33 bytes
        {R"({"type":"switchSource","sourceId":"window:"})", std::nullopt},
        {R"({"type":"switchSource","sourceId":"Window:1"})", std::nullopt},
        {R"({"type":"switchSource","sourceId":"window:+1"})", std::nullopt},
        {R"({"type":"switchSource","sourceId":"window: 1"})", std::nullopt},
        {R"({"type":"switchSource","sourceId":"synthetic "})", std::nullopt},
        // Watch ids.
        {R"({"type":"removeWatch","watchId":"w0"})", NodeCommandKind::RemoveWatch},
        {R"({"type":"removeWatch","watchId":"w)" + kU64Max + "\"}", NodeCommandKind::RemoveWatch},
        {R"({"type":"removeWatch","watchId":"w)" + kU64Over + "\"}", std::nullopt},
        {R"({"type":"removeWatch","watchId":"w01"})", std::nullopt},
        {R"({"type":"removeWatch","watchId":"w"})", std::nullopt},
        {R"({"type":"removeWatch","watchId":"W1"})", std::nullopt},
        {R"({"type":"removeWatch","watchId":"w1a"})", std::nullopt},
        {R"({"type":"removeWatch","watchId":"w-1"})", std::nullopt},
        {R"({"type":"removeWatch","watchId":"w0)" + std::string(20, '0') + "\"}", std::nullopt},
        // Viewer ids.
        {R"({"type":"allow","viewerId":")" + kViewer + "\"}", NodeCommandKind::Allow},
        {R"({"type":"allow","viewerId":")" + std::string(64, 'A') + "\"}", std::nullopt},
        {R"({"type":"allow","viewerId":")" + std::string(63, 'a') + "\"}", std::nullopt},
        {R"({"type":"allow","viewerId":")" + std::string(65, 'a') + "\"}", std::nullopt},
        // Texts by their byte limits.
        {R"({"type":"setName","name":""})", NodeCommandKind::SetName},
        {R"({"type":"setName","name":")" + std::string(256, 'n') + "\"}", NodeCommandKind::SetName},
        {R"({"type":"setName","name":")" + std::string(257, 'n') + "\"}", std::nullopt},
        {R"({"type":"confirmWatch","watchId":"w1","customRelayConsent":")" + std::string(128, 'c') + "\"}",
         NodeCommandKind::ConfirmWatch},
        {R"({"type":"confirmWatch","watchId":"w1","customRelayConsent":")" + std::string(129, 'c') + "\"}",
         std::nullopt},
        {R"({"type":"addWatch","invite":")" + std::string(640, 'i') + "\"}", NodeCommandKind::AddWatch},
        {R"({"type":"addWatch","invite":")" + std::string(641, 'i') + "\"}", std::nullopt},
        {R"({"type":"addWatch","invite":")" + std::string(10 << 20, 'i') + "\"}", std::nullopt},
        // 8-bit integers.
        {R"({"type":"setGameVolume","percent":0})", NodeCommandKind::SetGameVolume},
        {R"({"type":"setGameVolume","percent":255})", NodeCommandKind::SetGameVolume},
        {R"({"type":"setGameVolume","percent":256})", std::nullopt},
        {R"({"type":"setGameVolume","percent":-1})", std::nullopt},
        {R"({"type":"setGameVolume","percent":50.0})", std::nullopt},
        {R"({"type":"setGameVolume","percent":5e1})", std::nullopt},
        {R"({"type":"setGameVolume","percent":"50"})", std::nullopt},
        // Enumerations.
        {R"({"type":"setAudioMode","mode":"gameOnly"})", NodeCommandKind::SetAudioMode},
        {R"({"type":"setAudioMode","mode":"GameOnly"})", std::nullopt},
        {R"({"type":"setAudioMode","mode":{"none":null}})", NodeCommandKind::SetAudioMode},
        {R"({"type":"setAudioMode","mode":{"none":{}}})", NodeCommandKind::SetAudioMode},
        {R"({"type":"setAudioMode","mode":{"none":1}})", std::nullopt},
        {R"({"type":"setAudioMode","mode":{"none":null,"gameOnly":null}})", std::nullopt},
        {R"({"type":"setAudioMode","mode":{}})", std::nullopt},
        // Layouts.
        {layout_of(0), NodeCommandKind::SetLayout},
        {layout_of(16), NodeCommandKind::SetLayout},
        {layout_of(17), std::nullopt},
        {layout_of(2, placement("w1")), NodeCommandKind::SetLayout},  // the same watch twice
        {R"({"type":"setLayout","layout":{"tiles":{}}})", std::nullopt},
        {R"({"type":"setLayout","layout":{"tiles":[],"extra":1}})", std::nullopt},
        {R"({"type":"setLayout","layout":{"tiles":[["w1",[0,0,1,1],255,false]]}})",
         NodeCommandKind::SetLayout},
        {R"({"type":"setLayout","layout":{"tiles":[["w1",[0,0,1],255,false]]}})", std::nullopt},
        {R"({"type":"setLayout","layout":{"tiles":[["w1",[-1,0,0,1e39],255,false]]}})",
         NodeCommandKind::SetLayout},
        {R"({"type":"setLayout","layout":{"tiles":[["w1",[0,0,1,1],256,false]]}})", std::nullopt},
        {R"({"type":"setLayout","layout":{"tiles":[{"watchId":"w1","rect":[0,0,1,1],"z":1}]}})",
         std::nullopt},
    };
    // The limits in the table lie between neighbouring rows. A source id may have 32 bytes:
    // "window:" is 7, so 25 digits pass and 26 do not. A name may have 256 bytes, a relay consent
    // 128 and an invite 640. Volume and z stop at 255, and whole numbers written as 50.0 or 5e1
    // are refused. Rectangle numbers have no range check here, so -1 and 1e39 pass.
    for (const Row& row : rows) {
        auto read = read_text(row.text);
        // One row carries an invite of 10 MiB, which would otherwise be printed whole in a failure
        // message.
        const std::string shown = row.text.substr(0, 120);
        if (row.kind) {
            // Stops the test on a refusal, since the next line reads through the result.
            ASSERT_TRUE(read.has_value()) << shown << ": " << read.error();
            EXPECT_EQ(read->kind(), *row.kind) << shown;
        } else {
            EXPECT_FALSE(read.has_value()) << shown;
        }
    }
}

TEST(ReadNodeCommand, GivesTheTypedFields) {
    // The array form with the enumeration as an object. Leading zeros are accepted in a source id,
    // so window:007 is window 7, whereas the table above refuses w01 as a watch id.
    auto go_live = read_text(R"(["goLive","window:007",{"sharp":null},true,"sharpness",false])");
    ASSERT_TRUE(go_live.has_value()) << go_live.error();
    const auto& live = *go_live->get<cmd::GoLive>();
    EXPECT_EQ(live.source_id, media::SourceId::window(7));
    EXPECT_EQ(live.preset, node::QualityPreset::Sharp);
    EXPECT_TRUE(live.require_approval);
    EXPECT_EQ(live.prioritize, node::Prioritize::Sharpness);
    EXPECT_FALSE(live.auto_quality);

    // Two digits make one byte: "0f" is byte 0, and the 62 ones that follow fill bytes 1 to 31
    // with 0x11.
    auto allow = read_text(R"({"type":"allow","viewerId":"0f)" + std::string(62, '1') + "\"}");
    ASSERT_TRUE(allow.has_value());
    EXPECT_EQ(allow->get<cmd::Allow>()->viewer_id.bytes[0], 0x0f);
    EXPECT_EQ(allow->get<cmd::Allow>()->viewer_id.bytes[31], 0x11);

    auto confirm =
        read_text(R"({"type":"confirmWatch","watchId":"w12","customRelayConsent":"relay.example"})");
    ASSERT_TRUE(confirm.has_value());
    EXPECT_EQ(confirm->get<cmd::ConfirmWatch>()->watch_id.text, "w12");
    EXPECT_EQ(confirm->get<cmd::ConfirmWatch>()->custom_relay_consent, "relay.example");
    auto bare_confirm = read_text(R"({"type":"confirmWatch","watchId":"w12"})");
    // A field left out is read as no value, which the page can tell apart from an empty text.
    EXPECT_EQ(bare_confirm->get<cmd::ConfirmWatch>()->custom_relay_consent, std::nullopt);
    // The command is a temporary that lives to the end of the full expression, so reading through
    // the returned pointer within the same statement is valid.
    EXPECT_EQ(read_text(R"({"type":"focusTile"})")->get<cmd::FocusTile>()->watch_id, std::nullopt);
    EXPECT_EQ(read_text(R"({"type":"setGameVolume","percent":200})")->get<cmd::SetGameVolume>()->percent,
              200);
}

TEST(ReadNodeCommand, FloatsGoToTheNearestSinglePrecisionValue) {
    // Puts four numbers into a one-tile layout in array form and returns the rectangle as read.
    // EXPECT does not leave the lambda, so a refused text needs the empty rectangle as a fallback
    // instead of reading through a missing result.
    const auto rect_of = [](const std::string& numbers) {
        auto read =
            read_text(R"({"type":"setLayout","layout":{"tiles":[["w1",[)" + numbers + R"(],0,true]]}})");
        EXPECT_TRUE(read.has_value()) << numbers;
        return read ? read->get<cmd::SetLayout>()->layout.tiles.at(0).rect : node::NormRectDto{};
    };
    const float inf = std::numeric_limits<float>::infinity();
    // 1e39 is beyond the largest float, about 3.4e38, so it becomes infinity with its sign kept.
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218, and the tie goes to
    // the even one, 16777216.
    auto rect = rect_of("0.1, 1e39, -1e39, 16777217");
    EXPECT_EQ(rect.x, 0.1f);
    EXPECT_EQ(rect.y, inf);
    EXPECT_EQ(rect.w, -inf);
    EXPECT_EQ(rect.h, 16777216.0f);  // an integer rounds to the nearest float, too
    // Right at the largest float and just below the rounding boundary: still finite; at it: infinite.
    rect = rect_of("3.4028234663852886e38, 3.4028235677973362e38, 3.4028235677973366e38, -0.0");
    EXPECT_EQ(rect.x, std::numeric_limits<float>::max());
    EXPECT_EQ(rect.y, std::numeric_limits<float>::max());
    EXPECT_EQ(rect.w, inf);
    // Negative zero compares equal to zero, so the sign bit is the way to see that the minus was
    // kept.
    EXPECT_TRUE(std::signbit(rect.h));
}

TEST(ReadNodeCommand, TheInviteIsWipedInPlaceWhenReadOrRefused) {
    // One byte over the limit of 640, so the invite is refused for its length after the reader has
    // seen it.
    Json refused = Json::parse(R"({"type":"addWatch","invite":")" + std::string(641, 'i') + "\"}");
    EXPECT_FALSE(read_node_command(refused).has_value());
    // A reference to the string inside the JSON value, not a copy, so the checks look at the very
    // buffer that held the invite.
    const auto& left = refused["invite"].get_ref<const std::string&>();
    EXPECT_TRUE(left.empty());
    // Emptying a string sets its length to zero and can leave the old characters behind, so the
    // whole capacity is compared with zeros, not just the size.
    EXPECT_EQ(std::string(left.data(), left.capacity()), std::string(left.capacity(), '\0'));

    Json taken = Json::parse(R"(["addWatch","quillmere://join/abc"])");
    auto read = read_node_command(taken);
    ASSERT_TRUE(read.has_value());
    // The command still has the full invite although the source is wiped, so the reader has to
    // move the text over before erasing it.
    EXPECT_EQ(read->get<cmd::AddWatch>()->invite.view(), "quillmere://join/abc");
    // In the array form the invite is element 1, after the tag.
    const auto& source = taken[1].get_ref<const std::string&>();
    EXPECT_EQ(std::string(source.data(), source.capacity()), std::string(source.capacity(), '\0'));
}

TEST(ReadNodeCommand, ReservesRoomForSixteenPlacementsAtMostAndStopsAtTheSeventeenth) {
    // 100,000 elements, the third not a placement: the read ends there.
    std::string tiles = placement() + "," + placement();
    for (int i = 2; i < 100000; ++i) tiles += ",0";
    Json value = Json::parse(R"({"type":"setLayout","layout":{"tiles":[)" + tiles + "]}}");
    auto read = read_node_command(value);
    ASSERT_FALSE(read.has_value());
    // The error names the placement and not the limit of 16: the reader failed at the third
    // element and did not first refuse the array for its 100,000 elements.
    EXPECT_NE(read.error().find("tile placement"), std::string::npos) << read.error();

    Json layout = Json::parse(R"({"tiles":[)" + std::string(placement()) + "]}");
    // read_layout can also be called directly, on the layout object without the command around it.
    auto one = read_layout(layout);
    ASSERT_TRUE(one.has_value());
    // Room set aside for the tiles may not go beyond the limit on placements, however long the
    // array in the text is.
    EXPECT_LE(one->tiles.capacity(), node::kMaxTilePlacements);
    // All seventeen tiles are valid by themselves, so here the count is the reason for the
    // refusal, and the message has to say so.
    Json seventeen = Json::parse(layout_of(17));
    auto refused = read_node_command(seventeen);
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("at most 16 tile placements"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qm::app::api
