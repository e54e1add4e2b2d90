/*
 * Checks how settings are read from and written to JSON, and the small helpers for GPU ids and
 * path keys. Text goes through the version 1 or version 2 reader into a Settings value, and
 * encode_settings turns that back into version 2 text with every key present. One bad value makes
 * the reader refuse the whole file, so no partly filled Settings comes out. The file tests add the
 * size limit and a byte comparison with Python's output.
 */
#include "portable/settings/settings_file.hpp"

#include <gtest/gtest.h>

#include "portable/fixtures.hpp"
#include "portable/settings/caches.hpp"
#include "support/expected_matchers.hpp"

namespace qm::portable::settings {
namespace {

using ::testing::Field;
using ::testing::HasSubstr;
using qm::testing::HoldsError;
using qm::testing::HoldsValue;
using testing::TempDir;

// Reads text that is expected to be good. The check is an EXPECT because a GoogleTest ASSERT
// cannot be used in a function that returns a value; after a failure the defaults are returned, so
// that nothing dereferences an error.
Settings read_v2(std::string_view text) {
    auto s = read_settings_v2(text);
    EXPECT_THAT(s, HoldsValue()) << text;
    return s ? *s : Settings{};
}

TEST(SettingsFile, AMinimalFileLoadsTheDefaultsAndIsWrittenBackWithAllKeys) {
    const Settings s = read_v2("{\"version\": 2}");
    EXPECT_EQ(s, Settings{});
    const std::string written = encode_settings(s);
    EXPECT_TRUE(written.starts_with("{\n  \"version\": 2,\n  \"name\": null,\n"));
    EXPECT_TRUE(written.ends_with("\n}"));
    EXPECT_THAT(written, HasSubstr("\n  \"relayUrls\": [],\n"));
    EXPECT_THAT(written, HasSubstr("\n  \"pauseHotkey\": \"Ctrl+Shift+B\",\n"));
    // One line break follows the opening brace, 25 follow the commas between 26 keys and one
    // precedes the closing brace, which makes 27. This holds because each default value fits on
    // its key's line.
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 27);  // 26 keys between the braces
    EXPECT_THAT(read_settings_v2(written), HoldsValue(s));

    // A missing key and a null differ: without the key the shortcut is the default Ctrl+Shift+B,
    // with null there is none. The writer has to keep the null, or the default would return at the
    // next load.
    const Settings no_shortcut = read_v2("{\"version\": 2, \"pauseHotkey\": null}");
    EXPECT_FALSE(no_shortcut.pause_hotkey);
    EXPECT_THAT(encode_settings(no_shortcut), HasSubstr("\"pauseHotkey\": null,"));
}

TEST(SettingsFile, AVersionOneFileIsUpgraded) {
    // The two given values are carried over and everything else takes its default. Encoding the
    // result writes version 2, so the old format is not produced again.
    auto s = read_settings_v1("{\"version\": 1, \"quality\": \"max\", \"gameVolume\": 40}");
    ASSERT_THAT(s, HoldsValue());
    Settings expected;
    expected.quality = QualityPreset::Max;
    expected.game_volume = 40;
    EXPECT_EQ(*s, expected);
    EXPECT_TRUE(encode_settings(*s).starts_with("{\n  \"version\": 2,"));
    // The version 1 reader refuses this key, and the message must name it.
    EXPECT_THAT(read_settings_v1("{\"version\": 1, \"toasts\": false}"), HoldsError(Field(&store::ReadError::message, HasSubstr("toasts"))));
}

TEST(SettingsFile, AnyBadValueRejectsTheWholeFile) {
    // Each text has one fault, often just past a limit. A volume of 256 would become 0 if it were
    // narrowed to 8 bits before the check. The driver needs exactly four numbers, and 65536 no
    // longer fits 16 bits. The last two linkPromptDismissed values have an uppercase digit and 31
    // digits instead of 32.
    const char* bad[] = {
        R"({"version": 2, "Quality": "max"})",
        R"({"version": 2, "quality": "Max"})",
        R"({"version": 2, "quality": "sharp", "quality": "max"})",
        R"({"version": 2, "quality": null})",
        R"({"version": 2, "gameVolume": 101})",
        R"({"version": 2, "gameVolume": 256})",
        R"({"version": 2, "gameVolume": -1})",
        R"({"version": 2, "gameVolume": 50.5})",
        R"({"version": 2, "toasts": null})",
        R"({"version": 2, "name": ""})",
        R"({"version": 2, "relayUrls": ["http://relay.example.org"]})",
        R"({"version": 2, "pauseHotkey": "Shift+B"})",
        R"({"version": 2, "encoderCaps": {"gpu": "10DE:2684", "driver": [1,2,3,4], "maxPreset": "max", "encodeP95Us": 1, "probedDay": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3], "maxPreset": "max", "encodeP95Us": 1, "probedDay": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3,4,5], "maxPreset": "max", "encodeP95Us": 1, "probedDay": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3,65536], "maxPreset": "max", "encodeP95Us": 1, "probedDay": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3,4], "maxPreset": "max", "encodeP95Us": 1000001, "probedDay": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3,4], "maxPreset": "max", "encodeP95Us": 1}})",
        R"({"version": 2, "encoderCaps": {"gpu": "10de:2684", "driver": [1,2,3,4], "maxPreset": "max", "encodeP95Us": 1, "probedDay": 1, "x": 1}})",
        R"({"version": 2, "linkMemory": {"bps": 99999, "recordedDay": 1}})",
        R"({"version": 2, "linkMemory": {"bps": 200000001, "recordedDay": 1}})",
        R"({"version": 2, "linkPromptDismissed": "0123456789abcdef0123456789abcdeF"})",
        R"({"version": 2, "linkPromptDismissed": "0123456789abcdef0123456789abcde"})",
        R"({"version": 2} x)",
    };
    // The kind of error is left open here; the text is printed so that a wrongly accepted entry
    // can be found.
    for (const char* text : bad) EXPECT_THAT(read_settings_v2(text), HoldsError()) << text;

    // The accepted side of the same limits: volume 0, encodeP95Us 1000000, bps 200000000 and the
    // largest 32-bit day. The keys inside encoderCaps are also in a different order, which must
    // not matter.
    const Settings s = read_v2(R"({"version": 2, "gameVolume": 0, "name": null, "defaultLayout": null,
        "encoderCaps": {"probedDay": 4294967295, "gpu": "10de:00a5", "driver": [31, 0, 15, 3742], "maxPreset": "max",
                        "encodeP95Us": 1000000},
        "linkMemory": {"bps": 200000000, "recordedDay": 20000},
        "linkPromptDismissed": "0123456789abcdef0123456789abcdef"})");
    EXPECT_EQ(s.game_volume, 0);
    ASSERT_TRUE(s.encoder_caps);
    EXPECT_EQ(s.encoder_caps->gpu_vendor, 0x10DE);
    EXPECT_EQ(s.encoder_caps->gpu_device, 0xA5);
    // The device 0xA5 is padded to four digits again, otherwise the file could not be read back.
    EXPECT_THAT(encode_settings(s), HasSubstr("\"gpu\": \"10de:00a5\""));
    // Indentation is two spaces a level, so the array elements, at the third level, get six.
    EXPECT_THAT(encode_settings(s), HasSubstr("\"driver\": [\n      31,\n      0,\n      15,\n      3742\n    ],"));
}

TEST(SettingsFile, WrittenFilesAreByteIdenticalToPythonAndReadAtTheLimit) {
    TempDir dir;
    Settings s;
    s.name = "Zoë \"the\" gamer";
    s.relay_urls = {"https://relay.example.org", "https://relay2.example.org/"};
    s.audio_mode = AudioMode::None;
    s.pause_hotkey = PauseHotkey{false, true, false, HotkeyKey::PageDown, 0};
    s.default_layout = "Quad 日本";
    s.encoder_caps = EncoderCapsCache{0x10DE, 0x2684, {31, 0, 15, 3742}, QualityPreset::Max, 1234, 20000};
    s.link_memory = LinkMemoryCache{25'000'000, 20001};
    // The 13 bytes not listed are zero, so the text form must keep leading and trailing zeros for
    // the value to survive the round trip.
    s.link_prompt_dismissed = std::array<std::uint8_t, 16>{0xAB, 1, 2};
    const auto path = dir / "settings.json";
    ASSERT_THAT(write_settings_file(s, path), HoldsValue());
    EXPECT_EQ(testing::python_redump({path}, true).at(0), testing::read_file(path));
    const auto loaded = load_settings(path);
    ASSERT_EQ(store::status_of(loaded), store::LoadStatus::Loaded);
    // std::get throws when the variant holds something else, which is why the status is asserted
    // first.
    EXPECT_EQ(std::get<Settings>(loaded), s);

    std::string padded = encode_settings(Settings{});
    // Spaces after the opening brace are legal JSON, so the file grows to exactly 65536 bytes
    // without changing its meaning. The default text must be shorter than that, or the unsigned
    // subtraction would wrap.
    padded.insert(1, 65536 - padded.size(), ' ');
    testing::write_file(path, padded);
    EXPECT_EQ(store::status_of(load_settings(path)), store::LoadStatus::Loaded);
    // One more leading space makes 65537 bytes of still valid JSON, so only the size can be the
    // reason for the refusal.
    testing::write_file(path, " " + padded);
    EXPECT_EQ(store::status_of(load_settings(path)), store::LoadStatus::TooLarge);
}

TEST(SettingsCaches, GpuIdsAndPathKeys) {
    EXPECT_THAT(parse_gpu_id("10de:2684"), HoldsValue(GpuId{0x10DE, 0x2684}));
    EXPECT_THAT(parse_gpu_id("10DE:2684"), HoldsError(std::string_view("expected lowercase hex")));
    EXPECT_THAT(parse_gpu_id("10de2684"), HoldsError(std::string_view("expected vvvv:dddd")));
    // A part with three or five digits gets the same message as a wrong digit; the other message
    // is for the missing colon.
    EXPECT_THAT(parse_gpu_id("10de:268"), HoldsError(std::string_view("expected lowercase hex")));
    EXPECT_THAT(parse_gpu_id("010de:2684"), HoldsError(std::string_view("expected lowercase hex")));
    EXPECT_THAT(parse_gpu_id("10de:26845"), HoldsError(std::string_view("expected lowercase hex")));
    // 4318 is 0x10DE and 165 is 0xA5.
    EXPECT_EQ(format_gpu_id(4318, 165), "10de:00a5");

    const auto key = cache_key_for_path("C:\\Games\\App.exe");
    EXPECT_EQ(cache_key_for_path("c:/games//app.exe"), key);
    EXPECT_EQ(cache_key_for_path("\\\\?\\C:\\Games\\App.exe"), key);
    // The long form \\?\UNC\server\share names the same place as \\server\share.
    EXPECT_EQ(cache_key_for_path("\\\\server\\Share\\a.exe"), cache_key_for_path("\\\\?\\UNC\\server\\share\\A.EXE"));
    // Case is ignored beyond ASCII too: É and é give the same key.
    EXPECT_EQ(cache_key_for_path("/home/ÉLODIE/Quillmere"), cache_key_for_path("/home/élodie//quillmere"));
    // The folder counts as well as the file name.
    EXPECT_NE(cache_key_for_path("/home/a/quillmere"), cache_key_for_path("/home/b/quillmere"));
}

}  // namespace
}  // namespace qm::portable::settings
