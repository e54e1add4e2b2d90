/*
 * Checks the JSON text that write_app_reply produces for the page. Most replies are compared byte
 * for byte, which fixes key order and explicit nulls as well as values. Where order has to be
 * listed or a value worked out independently, python_reads passes the reply through a file to a
 * short Python program and returns what it prints. The tests share no state, and each builds its
 * own reply.
 */
#include "app/api/replies.hpp"
#include "support/debian_tools.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace qm::app::api {
namespace {

// Python's json reading `text`, and `program` (given `reply`, the parsed value) printing what it finds.
std::string python_reads(const std::string& text, const std::string& program) {
    // A name of this process's own: ctest runs the suite's tests as parallel processes.
    const std::string path =
        ::testing::TempDir() + "replies_test_reply." + std::to_string(::getpid()) + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path, std::ios::binary) << text;
    // The hook makes each object a list of key and value pairs, so the order stays visible;
    // programs call dict() where they need a lookup. The shell passes the code in single quotes,
    // so `program` must contain none.
    const std::string command =
        "python3 -c 'import json, sys, hashlib\n"
        "reply = json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p)\n" +
        program + "' " + path;
    std::string out;
    // If the pipe does not open, `out` stays empty and the caller's comparison with the expected
    // output fails.
    if (FILE* pipe = qm::testing::debian_popen(command, "r")) {
        char buffer[4096];
        // fread may return fewer bytes than the buffer holds, so just the n bytes read are
        // appended; 0 ends the loop.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        ::pclose(pipe);
    }
    // Comes after pclose, which waits for the command to end, so Python has finished with the
    // file.
    std::remove(path.c_str());
    return out;
}

TEST(AppReplies, TheTextsOfThePageContract) {
    EXPECT_EQ(write_app_reply(reply::Layouts{}), R"({"type":"layouts","layouts":[],"defaultLayout":null})");
    // The result's empty second member leaves no key in the text, here or for a cancelled export.
    EXPECT_EQ(write_app_reply(reply::Exported{ExportResult{ExportResultKind::RefusedWhileLive, {}}}),
              R"({"type":"exported","result":{"type":"refusedWhileLive"}})");
    EXPECT_EQ(write_app_reply(reply::Exported{ExportResult{ExportResultKind::Cancelled, {}}}),
              R"({"type":"exported","result":{"type":"cancelled"}})");
    EXPECT_EQ(write_app_reply(reply::Done{}), R"({"type":"done"})");
    // The update reply takes three different structs; which one it holds decides the "type" inside
    // "status": upToDate here, then available and failed below.
    EXPECT_EQ(write_app_reply(reply::Update{portable::update::UpToDate{"0.1.0"}}),
              R"({"type":"update","status":{"type":"upToDate","version":"0.1.0"}})");
    EXPECT_EQ(write_app_reply(
                  reply::Update{portable::update::ReleaseInfo{"0.2.0", "2026-12-01", "Fixes",
                                                            portable::update::ReleaseKey::Spare, true}}),
              R"({"type":"update","status":{"type":"available","version":"0.2.0","published":"2026-12-01",)"
              R"("notes":"Fixes","signedBy":"spare","required":true}})");
    EXPECT_EQ(write_app_reply(reply::Update{portable::update::CheckFailed{portable::update::UpdateFailure::NothingPublished}}),
              R"({"type":"update","status":{"type":"failed","reason":"nothingPublished"}})");
    // The _json form is a complete JSON string with its quotes, while the _code form is the bare
    // word.
    EXPECT_EQ(app_command_error_json(AppCommandError::RefusedWhileLive), "\"refusedWhileLive\"");
    EXPECT_EQ(app_command_error_code(AppCommandError::Internal), "internal");
}

TEST(AppReplies, SettingsHaveAllTwentyTwoKeysInOrderWithNullsForWhatIsUnset) {
    portable::settings::Settings settings;
    // Cleared explicitly, so the nulls expected below do not depend on what a default Settings
    // holds.
    settings.name.reset();
    settings.pause_hotkey.reset();
    settings.default_layout.reset();
    settings.relay_urls = {"https://relay.example.net"};
    settings.encoder_caps = portable::settings::EncoderCapsCache{};  // cached entries never appear
    const std::string text = write_app_reply(reply::Settings{settings});
    // The hook's pair list keeps the written order, so this one comparison catches a missing,
    // extra, renamed or moved key, including one for the encoder cache set above.
    EXPECT_EQ(python_reads(text, "print(\",\".join(k for k, _ in dict(reply)[\"settings\"]))"),
              "name,quality,qualityAuto,prioritize,audioMode,gameVolume,inviteIncludeLan,requireApproval,"
              "relayUrls,joinSounds,toasts,pauseHotkey,showOnDiscord,shareStreams,seenViewersEnabled,"
              "startWithWindows,closeToTray,updateCheck,layoutAutoRestore,defaultLayout,trayHintShown,"
              "shareNoticeShown\n");
    EXPECT_NE(text.find(R"("name":null,"quality":"sharp")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("pauseHotkey":null)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("defaultLayout":null)"), std::string::npos) << text;

    // The first and third flags give "Ctrl+" and "Shift+"; the second is false and adds nothing to
    // the text.
    settings.pause_hotkey =
        portable::settings::PauseHotkey{true, false, true, portable::settings::HotkeyKey::Letter, 'B'};
    EXPECT_NE(write_app_reply(reply::Settings{settings}).find(R"("pauseHotkey":"Ctrl+Shift+B")"),
              std::string::npos);
}

TEST(AppReplies, BlockedRowsCarryTheKeyItsNameAndItsFingerprint) {
    proto::PeerId id;
    // The bytes run 0, 7, 14 and so on, up to 217 for the 32nd, so none repeats and a misplaced
    // byte changes the id. The leading 0 must be written as "00", or the hex digits no longer pair
    // up.
    for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(i * 7);
    const std::string text = write_app_reply(reply::Blocked{{BlockedEntry{id, "Bo \u00e9"}}});
    // The fingerprint: the first 60 bits of SHA-256 of the label, its NUL and the key, in Crockford base32.
    const std::string check =
        "row = dict(dict(reply)[\"blocked\"][0])\n"
        "key = bytes.fromhex(row[\"id\"])\n"
        "v = int.from_bytes(hashlib.sha256(b\"quillmere/fingerprint/1\\0\" + key).digest()[:8], \"big\") >> "
        "4\n"
        "a = \"0123456789ABCDEFGHJKMNPQRSTVWXYZ\"\n"
        "s = \"\".join(a[(v >> (55 - 5 * i)) & 31] for i in range(12))\n"
        "print(\",\".join(k for k, _ in dict(reply)[\"blocked\"][0]), row[\"name\"] == \"Bo \\u00e9\","
        " row[\"fingerprint\"] == s[0:4] + \"-\" + s[4:8] + \"-\" + s[8:12])";
    // The check takes 8 hash bytes, 64 bits, and shifts out the low 4. The remaining 60 make
    // twelve 5-bit digits, from shift 55 for i = 0 down to 0 for i = 11, joined in groups of four.
    // The name must also survive with its non-ASCII letter.
    EXPECT_EQ(python_reads(text, check), "id,name,fingerprint True True\n") << text;
}

TEST(AppReplies, ARelayRowWithoutLatencyIsStillWrittenWithNull) {
    portable::diagnostics::NetworkSummary report;
    // The initialiser gives host, latency, home and status, while the reply writes host, status,
    // home and latency; the expected text fixes the latter order.
    report.relays.push_back(
        {"relay-a.example.net", std::nullopt, true, portable::diagnostics::RelayStatus::Unreachable});
    report.relays.push_back({"relay-b.example.net", 42, false, portable::diagnostics::RelayStatus::Healthy});
    // The IPv6 flag is left at its default, and the text must still carry it as false.
    report.public_ipv4 = true;
    report.port_mapping = portable::diagnostics::PortMapping::Mapped;
    EXPECT_EQ(
        write_app_reply(reply::NetworkReport{report}),
        R"({"type":"networkReport","report":{"relays":[{"host":"relay-a.example.net","status":"unreachable",)"
        R"("home":true,"latencyMs":null},{"host":"relay-b.example.net","status":"healthy","home":false,)"
        R"("latencyMs":42}],"publicIpv4":true,"publicIpv6":false,"portMapping":"mapped"}})");
}

}  // namespace
}  // namespace qm::app::api
