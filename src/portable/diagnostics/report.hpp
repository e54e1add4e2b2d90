#pragma once
// The diagnostics report: short titled sections on the application, its data folder, its settings and the
// last network check, built from plain inputs so that this module needs neither the updater nor the
// transport. It holds no name, key, path or address by construction (the export redacts it once more).
//
// Guarantees: building the report cannot fail and only reads its inputs; the caller holds the stores' lock
// while it runs.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portable/app_stores.hpp"

namespace qm::portable::diagnostics {

// In the order an export writes them. System, Hardening, Encoder and Last measurements have no producer.
enum class SectionKind : std::uint8_t {
    App = 0,
    System = 1,
    Hardening = 2,
    DataFolder = 3,
    Settings = 4,
    Encoder = 5,
    NetworkCheck = 6,
    LastMeasurements = 7,
    Log = 8,
};
inline constexpr std::uint8_t kSectionKinds = 9;

// "App", "System", "Hardening", "Data folder", "Settings", "Encoder", "Network check", "Last measurements",
// "Log".
std::string_view section_title(SectionKind kind) noexcept;

struct ReportSection {
    SectionKind kind;
    std::string text;  // without title and without a final line break
};

void push_report_line(std::vector<ReportSection>& report, SectionKind kind, std::string text);

// What the host's application record gives the report.
struct ReportApp {
    std::string version;  // three numbers joined by "."
    std::string build_label{"release"};
    DataFolderKind location{DataFolderKind::AppData};
};

// The release manifest verified last in this process: its version text and the key that verified it
// ("main" or "spare").
struct VerifiedRelease {
    std::string version;
    std::string key_name;
};

enum class RelayStatus : std::uint8_t { Healthy, Unresolvable, NotGlobal, Unreachable, NotChecked };
enum class PortMapping : std::uint8_t { Mapped, Unavailable, Unknown };

struct RelayRow {
    std::string host;
    std::optional<std::uint32_t> latency_ms;
    bool home{false};
    RelayStatus status{RelayStatus::NotChecked};
    friend bool operator==(const RelayRow&, const RelayRow&) = default;
};

struct NetworkSummary {
    std::vector<RelayRow> relays;
    bool public_ipv4{false};
    bool public_ipv6{false};
    PortMapping port_mapping{PortMapping::Unknown};
};

// The dispatcher's record of last results; each absent until it happens in this process.
struct LastResults {
    std::optional<NetworkSummary> network;
    std::optional<VerifiedRelease> release;
};

// One relay's probe as the network check gives it.
struct RelayProbe {
    std::string url;
    std::optional<std::chrono::nanoseconds> latency;  // absent when nothing was measured
    bool home{false};
    RelayStatus status{RelayStatus::NotChecked};
};

// host = the URL's host; latency in whole milliseconds, 4294967295 when it does not fit in 32 bits.
std::vector<RelayRow> relay_rows_for_report(std::span<const RelayProbe> probes);
std::vector<RelayRow> clone_relay_rows(std::span<const RelayRow> rows);

// The App, Data folder, Settings and Network check sections, in this order.
std::vector<ReportSection> write_diagnostics_report(const ReportApp& app, const StoreData& stores,
                                                    const LastResults& last);

}  // namespace qm::portable::diagnostics
