/*
 * Feeds hand-made stores and results to write_diagnostics_report and compares the section texts,
 * which section_text picks out by kind. The first test pins the default texts and the order of the
 * sections, the second shows that personal values appear only as set or as a count, and the third
 * covers the summary of the relay check. The last one tests relay_rows_for_report, which turns
 * probes into the kind of rows such a summary holds.
 */
#include "portable/diagnostics/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::portable::diagnostics {
namespace {

using namespace std::chrono_literals;

// Returns a reference into the report, so the report must outlive its use; a temporary one lasts
// to the end of the full expression, which is enough inside EXPECT_EQ. The fallback is static so
// that its reference stays valid too.
const std::string& section_text(const std::vector<ReportSection>& report, SectionKind kind) {
    static const std::string none = "(no section)";
    for (const auto& s : report) {
        if (s.kind == kind) return s.text;
    }
    return none;
}

TEST(WriteDiagnosticsReport, ARunWithoutChecksAndWithDefaultSettings) {
    StoreData stores;
    const auto report =
        write_diagnostics_report(ReportApp{"0.1.0", "release", DataFolderKind::ExeFolder}, stores, {});
    std::vector<SectionKind> kinds;
    for (const auto& s : report) kinds.push_back(s.kind);
    // ElementsAre fixes both number and order, and the network section is expected although no
    // check has run.
    EXPECT_THAT(kinds, ::testing::ElementsAre(SectionKind::App, SectionKind::DataFolder,
                                              SectionKind::Settings, SectionKind::NetworkCheck));
    EXPECT_EQ(section_text(report, SectionKind::App),
              "Version: 0.1.0\nBuild: release\nLast verified update: none in this run");
    EXPECT_EQ(section_text(report, SectionKind::DataFolder),
              "Location: ExeFolder\nBlocked: 0\nKnown streamers: 0\nNamed layouts: 0\nGroup layouts: 0\nSeen "
              "viewers: 0");
    EXPECT_EQ(section_text(report, SectionKind::Settings),
              "name: none\nquality: \"sharp\"\nqualityAuto: true\nprioritize: \"smoothness\"\n"
              "audioMode: \"allPcAudio\"\ngameVolume: 100\ninviteIncludeLan: false\nrequireApproval: false\n"
              "relayUrls: default\njoinSounds: true\ntoasts: true\npauseHotkey: \"Ctrl+Shift+B\"\n"
              "showOnDiscord: false\nshareStreams: true\nseenViewersEnabled: true\nstartWithWindows: false\n"
              "closeToTray: \"whileActive\"\ntrayHintShown: false\nshareNoticeShown: false\n"
              "updateCheck: \"manual\"\nlayoutAutoRestore: true\ndefaultLayout: none\nencoderCaps: null\n"
              "linkMemory: null");
    EXPECT_EQ(section_text(report, SectionKind::NetworkCheck), "Not run in this session");
}

TEST(WriteDiagnosticsReport, PersonalValuesShowOnlyWhetherTheyAreSet) {
    StoreData stores;
    auto& s = stores.settings;
    s.name = "Zed from 10.0.0.1";
    s.relay_urls = {"https://a.example.net", "https://b.example.net"};
    s.pause_hotkey.reset();
    s.default_layout = "my private layout";
    s.encoder_caps =
        settings::EncoderCapsCache{0x10de, 0x2204, {31, 0, 15, 3}, settings::QualityPreset::Max, 4200, 20000};
    s.link_memory = settings::LinkMemoryCache{8'000'000, 20001};
    stores.block_list.insert(proto::PeerId{});
    stores.late = LateStores{};
    // The sizes 2, 3 and 4 differ so that counts swapped in the report would show.
    stores.late->layouts.named.resize(2);
    stores.late->layouts.groups.resize(3);
    stores.late->seen_viewers.resize(4);
    const auto report = write_diagnostics_report(
        ReportApp{"1.2.3"}, stores, LastResults{std::nullopt, VerifiedRelease{"1.2.4", "spare"}});
    const auto& text = section_text(report, SectionKind::Settings);
    for (auto line :
         {"name: set\n", "relayUrls: custom \u00D72\n", "pauseHotkey: null\n", "defaultLayout: set\n",
          "encoderCaps: {\"gpu\":\"10de:2204\",\"driver\":[31,0,15,3],\"maxPreset\":\"max\","
          "\"encodeP95Us\":4200,\"probedDay\":20000}\n",
          "linkMemory: {\"bps\":8000000,\"recordedDay\":20001}"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    // One word each from the name, the relay addresses and the layout name.
    EXPECT_EQ(text.find("Zed"), std::string::npos);
    EXPECT_EQ(text.find("example"), std::string::npos);
    EXPECT_EQ(text.find("private"), std::string::npos);
    EXPECT_EQ(section_text(report, SectionKind::DataFolder),
              "Location: AppData\nBlocked: 1\nKnown streamers: 0\nNamed layouts: 2\nGroup layouts: 3\nSeen "
              "viewers: 4");
    EXPECT_THAT(section_text(report, SectionKind::App),
                ::testing::EndsWith("Last verified update: 1.2.4, signed by spare"));
}

// Row b carries the home flag and is unreachable, so it gives the home status and is left out of
// the healthy count, 2 of 3. The single row put in later has no home flag, hence "none", and
// NotGlobal does not count as healthy.
TEST(WriteDiagnosticsReport, NetworkCheckCountsHealthyRelaysAndNamesTheHomeRelaysStatus) {
    NetworkSummary network{{{"a", 12, false, RelayStatus::Healthy},
                            {"b", std::nullopt, true, RelayStatus::Unreachable},
                            {"c", 40, false, RelayStatus::Healthy}},
                           true,
                           false,
                           PortMapping::Unavailable};
    LastResults last{network, std::nullopt};
    EXPECT_EQ(section_text(write_diagnostics_report(ReportApp{"0.1.0"}, StoreData{}, last),
                           SectionKind::NetworkCheck),
              "Relays healthy: 2 of 3\nHome relay: unreachable\nPublic IPv4: yes\nPublic IPv6: no\nPort "
              "mapping: Unavailable");
    last.network->relays = {{"a", 1, false, RelayStatus::NotGlobal}};
    last.network->port_mapping = PortMapping::Mapped;
    EXPECT_EQ(
        section_text(write_diagnostics_report(ReportApp{"0.1.0"}, StoreData{}, last),
                     SectionKind::NetworkCheck),
        "Relays healthy: 0 of 1\nHome relay: none\nPublic IPv4: yes\nPublic IPv6: no\nPort mapping: Mapped");
}

// 1,500,999,999 ns are 1500.999999 ms, and the fraction is cut, not rounded. 5,000,000 s are
// 5,000,000,000 ms, more than the 4,294,967,295 that fit into 32 bits, so the value stops there.
// Scheme, port and path go; an address without a scheme already is the host.
TEST(RelayRowsForReport, HostAndWholeMillisecondsSaturatingAt32Bits) {
    const RelayProbe probes[] = {
        {"https://relay.example.net:443/path", 1'500'999'999ns, true, RelayStatus::Healthy},
        {"relay2.example.net", std::chrono::nanoseconds(5'000'000s), false, RelayStatus::Healthy},
        {"https://r3.example.net", std::nullopt, false, RelayStatus::Unresolvable},
    };
    EXPECT_THAT(
        relay_rows_for_report(probes),
        ::testing::ElementsAre(RelayRow{"relay.example.net", 1500, true, RelayStatus::Healthy},
                               RelayRow{"relay2.example.net", 4294967295u, false, RelayStatus::Healthy},
                               RelayRow{"r3.example.net", std::nullopt, false, RelayStatus::Unresolvable}));
}

}  // namespace
}  // namespace qm::portable::diagnostics
