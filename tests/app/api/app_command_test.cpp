/*
 * Pins which JSON texts the app takes as commands or settings changes. Two small helpers parse a
 * text and pass the value to read_app_command or read_settings_patch, and the tests look at
 * whether a typed value or an error comes back. The tables hold accepted and refused texts side by
 * side, so a limit often shows as two neighbouring rows. The remaining tests look at the fields
 * that come out.
 */
#include "app/api/app_command.hpp"

#include <gtest/gtest.h>

#include <string>

namespace qm::app::api {
namespace {

// Parsing is done before the reader is called, so a text must be well-formed JSON; an error in the
// result is the reader's own verdict.
Read<AppCommand> read_app_text(const std::string& text) {
    Json value = Json::parse(text);
    return read_app_command(value);
}
Read<portable::SettingsPatch> read_patch_text(const std::string& text) {
    Json value = Json::parse(text);
    return read_settings_patch(value);
}

// The defaults make a full-height tile over the left half: x from 0 to 5000 in a space 10000 wide.
// tile(1, 5000) is the right half, ending exactly at 10000. Nothing is checked, so a row can ask
// for a tile outside the space.
std::string tile(int slot, int x = 0, int w = 5000, int z = 0) {
    return "{\"slot\":" + std::to_string(slot) + ",\"x\":" + std::to_string(x) +
           ",\"y\":0,\"w\":" + std::to_string(w) + ",\"h\":10000,\"z\":" + std::to_string(z) +
           ",\"visible\":true}";
}
// The size is pasted in as raw JSON text, not as an int, so that a row can write 2.0 or 300. The
// name goes in unescaped and must not hold a quote or backslash.
std::string save(const std::string& size, const std::string& tiles, const std::string& name = "Duo") {
    return R"({"type":"saveLayout","replace":false,"layout":{"name":")" + name + R"(","size":)" + size +
           R"(,"tiles":[)" + tiles + "]}}";
}

TEST(ReadAppCommand, AcceptsExactlyTheFormsOfEachCommand) {
    const std::string token = std::string(32, 'a');
    struct Row {
        std::string text;
        std::optional<AppCommandKind> kind;
    };
    // Fields may come by name or, in an array, by position. getSettings tolerates a stray key
    // while deleteLayout refuses one. For tiles, x + w may reach 10000 but not pass it: 9999 + 1
    // is read, 10000 + 1 and 5000 + 5001 are not. With size 2 the slots must be 0 and 1, once
    // each, so 0 and 0, 0 and 2, or a third tile fail. A token is exactly 32 lowercase hex digits.
    const Row rows[] = {
        {R"({"type":"getSettings"})", AppCommandKind::GetSettings},
        {R"({"type":"getSettings","whatever":[null]})", AppCommandKind::GetSettings},
        {R"({"type":"GetSettings"})", std::nullopt},
        {R"({"type":1})", std::nullopt},
        {R"({"kind":"getSettings"})", std::nullopt},
        {R"("getSettings")", std::nullopt},
        {R"(null)", std::nullopt},
        {R"(7)", std::nullopt},
        {R"(["listLayouts"])", AppCommandKind::ListLayouts},
        {R"(["listLayouts",1])", std::nullopt},
        {R"(["deleteLayout","Duo"])", AppCommandKind::DeleteLayout},
        {R"({"type":"deleteLayout","name":"Duo"})", AppCommandKind::DeleteLayout},
        {R"({"type":"deleteLayout","name":"Duo","x":1})", std::nullopt},
        {R"({"type":"deleteLayout"})", std::nullopt},
        {R"({"type":"deleteLayout","name":""})", std::nullopt},
        {R"({"type":"deleteLayout","name":")" + std::string(65, 'a') + "\"}", std::nullopt},
        {R"({"type":"deleteLayout","name":")" + std::string(32, 'a') + "\"}", AppCommandKind::DeleteLayout},
        {R"({"type":"deleteLayout","name":")" + std::string(33, 'a') + "\"}", std::nullopt},
        {R"({"type":"deleteLayout","name":" Duo"})", std::nullopt},  // cleaning would change it
        {R"({"type":"updateSettings","patch":{}})", AppCommandKind::UpdateSettings},
        {R"({"type":"updateSettings","patch":null})", std::nullopt},
        {R"({"type":"updateSettings","patch":[]})", AppCommandKind::UpdateSettings},
        {R"({"type":"removeFromPc","confirm":true,"token":")" + token + R"(","firewallContinue":false})",
         AppCommandKind::RemoveFromPc},
        {R"({"type":"removeFromPc","confirm":false,"token":")" + token + R"(","firewallContinue":false})",
         std::nullopt},
        {R"({"type":"removeFromPc","confirm":true,"token":")" + std::string(31, 'a') +
             R"(","firewallContinue":false})",
         std::nullopt},
        {R"({"type":"removeFromPc","confirm":true,"token":")" + std::string(33, 'a') +
             R"(","firewallContinue":false})",
         std::nullopt},
        {R"({"type":"removeFromPc","confirm":true,"token":")" + std::string(32, 'A') +
             R"(","firewallContinue":false})",
         std::nullopt},
        {R"({"type":"removeFromPc","confirm":true,"token":")" + token + R"(","firewallContinue":null})",
         std::nullopt},
        // Saved layouts: reading, then the name, the rectangles and the slots.
        {save("2", tile(0) + "," + tile(1, 5000)), AppCommandKind::SaveLayout},
        {R"({"type":"saveLayout","layout":{"name":"Duo","size":1,"tiles":[)" + tile(0) + "]}}", std::nullopt},
        {save("2", tile(0) + "," + tile(0, 5000)), std::nullopt},
        {save("2", tile(0) + "," + tile(2, 5000)), std::nullopt},
        {save("2", tile(0) + "," + tile(1, 5000) + "," + tile(1, 5000)), std::nullopt},
        {save("0", ""), std::nullopt},
        {save("17", ""), std::nullopt},
        {save("300", tile(0)), std::nullopt},
        {save("2.0", tile(0) + "," + tile(1, 5000)), std::nullopt},
        {save("1", tile(0, 9999, 1, 255)), AppCommandKind::SaveLayout},
        {save("1", tile(0, 10000, 1)), std::nullopt},
        {save("1", tile(0, 0, 0)), std::nullopt},
        {save("1", tile(0, 5000, 5001)), std::nullopt},
        {save("1", tile(0, 70000)), std::nullopt},
        {save("1", tile(0), ""), std::nullopt},
        {save("1", R"(["0","0","0","1","1","0",true])"), std::nullopt},
        {save("1", "[0,0,0,1,1,0,true]"), AppCommandKind::SaveLayout},
        {R"(["saveLayout",["Duo",1,[[0,0,0,1,1,0,true]]],true])", AppCommandKind::SaveLayout},
    };
    for (const Row& row : rows) {
        auto read = read_app_text(row.text);
        if (row.kind) {
            ASSERT_TRUE(read.has_value()) << row.text << ": " << read.error();
            EXPECT_EQ(read->kind, *row.kind) << row.text;
        } else {
            EXPECT_FALSE(read.has_value()) << row.text;
        }
    }
}

TEST(ReadAppCommand, SeventeenTilesAreRefusedEvenWhenEachIsValid) {
    std::string tiles;
    // i % 16 keeps every slot below the size of 16, so the seventeenth tile, i = 16, names slot 0
    // again. Each tile is one unit wide at x 0, which keeps its rectangle within bounds.
    for (int i = 0; i < 17; ++i) tiles += (i ? "," : "") + tile(i % 16, 0, 1);
    EXPECT_FALSE(read_app_text(save("16", tiles)).has_value());
}

TEST(ReadAppCommand, GivesTheTypedFields) {
    // The token is 4 + 28 = 32 hex digits, thus 16 bytes: 00, ff, then fourteen times 11. The
    // booleans around it are confirm and firewallContinue, by position.
    auto removal = read_app_text(R"(["removeFromPc",true,"00ff)" + std::string(28, '1') + R"(",true])");
    ASSERT_TRUE(removal.has_value()) << removal.error();
    const auto& remove = std::get<app_cmd::RemoveFromPc>(removal->fields);
    EXPECT_EQ(remove.token[0], 0x00);
    EXPECT_EQ(remove.token[1], 0xff);
    EXPECT_EQ(remove.token[15], 0x11);
    EXPECT_TRUE(remove.firewall_continue);

    // Slot 1 is written first, with x 0 and z 7, and must stay first: a reader that sorted by slot
    // would put the other tile at index 0.
    auto saved = read_app_text(save("2", tile(1, 0, 5000, 7) + "," + tile(0, 5000)));
    ASSERT_TRUE(saved.has_value()) << saved.error();
    const auto& layout = std::get<app_cmd::SaveLayout>(saved->fields).layout;
    EXPECT_EQ(layout.name, "Duo");
    EXPECT_EQ(layout.size, 2);
    ASSERT_EQ(layout.tiles.size(), 2u);
    EXPECT_EQ(layout.tiles[0], (portable::LayoutTile{1, 0, 0, 5000, 10000, 7, true}));  // the page's order
}

TEST(ReadSettingsPatch, TakesOnlyItsKeysWithinTheirRules) {
    struct Row {
        std::string text;
        bool read;
    };
    // A volume is an integer from 0 to 100; 256 would become 0 if it were cut to a byte. An enum
    // value is its name, or an object with that one name as key. Relay addresses that differ only
    // in the case of the host count as duplicates. A layout name is not looked up. In an array the
    // position picks the setting: null is fine first, for name, but not second, for quality.
    const Row rows[] = {
        {R"({})", true},
        {R"({"gameVolume":100})", true},
        {R"({"gameVolume":101})", false},
        {R"({"gameVolume":256})", false},
        {R"({"gameVolume":-1})", false},
        {R"({"gameVolume":50.0})", false},
        {R"({"quality":"max"})", true},
        {R"({"quality":{"max":null}})", true},
        {R"({"quality":{"max":1}})", false},
        {R"({"quality":{"max":null,"sharp":null}})", false},
        {R"({"quality":"Max"})", false},
        {R"({"toasts":null})", false},
        {R"({"toasts":false})", true},
        {R"({"name":null})", true},
        {R"({"name":""})", false},
        {R"({"pauseHotkey":null})", true},
        {R"({"pauseHotkey":"Shift+B"})", false},
        {R"({"pauseHotkey":"ctrl+alt+f12"})", true},
        {R"({"relayUrls":[]})", true},
        {R"({"relayUrls":["https://a.example.net","https://b.example.net"]})", true},
        {R"({"relayUrls":["https://a.example.net","https://A.example.net"]})", false},
        {R"({"relayUrls":["https://a.example.net","https://b.example.net","https://c.example.net","https://d.example.net","https://e.example.net"]})",
         false},
        {R"({"relayUrls":["http://a.example.net"]})", false},
        {R"({"relayUrls":[1]})", false},
        {R"({"relayUrls":null})", false},
        {R"({"trayHintShown":true})", false},
        {R"({"version":2})", false},
        {R"({"Toasts":true})", false},
        {R"({"defaultLayout":"No such layout"})", true},
        {R"({"closeToTray":"always","updateCheck":{"auto":{}}})", true},
        {R"([null,"max"])", true},
        {R"(["Ann",null])", false},
        {R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
         false},
    };
    for (const Row& row : rows) {
        auto read = read_patch_text(row.text);
        EXPECT_EQ(read.has_value(), row.read) << row.text << (read ? "" : ": " + read.error());
    }
}

TEST(ReadSettingsPatch, NullClearsTheThreeClearableSettings) {
    // Each of the three is an optional inside an optional: the outer one says that the key was
    // given, the inner one holds the new value, and an empty inner one means clear.
    auto cleared = read_patch_text(R"({"name":null,"pauseHotkey":null,"defaultLayout":null,"gameVolume":0})");
    ASSERT_TRUE(cleared.has_value());
    ASSERT_TRUE(cleared->name.has_value());
    EXPECT_FALSE(cleared->name->has_value());
    ASSERT_TRUE(cleared->pause_hotkey.has_value());
    EXPECT_FALSE(cleared->pause_hotkey->has_value());
    ASSERT_TRUE(cleared->default_layout.has_value());
    EXPECT_FALSE(cleared->default_layout->has_value());
    EXPECT_EQ(cleared->game_volume, 0);
    EXPECT_FALSE(cleared->quality.has_value());

    // An array shorter than the list of settings is read up to its end; the settings after it
    // count as not given.
    auto positional = read_patch_text(R"(["Ann","max"])");
    ASSERT_TRUE(positional.has_value());
    EXPECT_EQ(positional->name, std::optional<std::optional<std::string>>("Ann"));
    EXPECT_EQ(positional->quality, portable::settings::QualityPreset::Max);
    EXPECT_FALSE(positional->toasts.has_value());
}

}  // namespace
}  // namespace qm::app::api
