// The cost of logging through the diagnostics ring against spdlog's own sinks, and of the export job
// against one redaction pass. Pairs to compare (medians of the repetitions):
// - BM_RingInfo / BM_FileSinkInfo: an INFO event of 120 bytes with two fields; goal at most 3x.
// - BM_FilteredDebug / BM_SpdlogDisabledDebug: a DEBUG call below the logger's level; goal at most 1.5x.
// - BM_ExportFullRing / BM_RedactFullRingText: the export job for a full ring against one redact_text pass
//   over the same text; goal at most 3x.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "portable/diagnostics/export.hpp"
#include "portable/diagnostics/ring_sink.hpp"
#include "rt/clock.hpp"
#include "sys/log.hpp"

namespace qm::portable::diagnostics {
namespace {

namespace fs = std::filesystem;

// 120 bytes once written: the message and " peer=..." " bytes=...".
constexpr std::string_view kMessage =
    "frame stream closed before its finish while the send queue still held all data for it";
constexpr std::string_view kPeer = "viewer-one-two";
constexpr std::uint64_t kBytes = 1234567;

std::shared_ptr<RingSink> ring_sink() {
    return std::make_shared<RingSink>(
        std::make_shared<DiagnosticsRing>(),
        std::make_shared<const Redactor>(std::string("/home/zed"), std::string("zed")), rt::real_clock());
}

void log_event(const std::shared_ptr<spdlog::logger>& logger) {
    const sys::LogField fields[] = {{"message", kMessage}, {"peer", kPeer}, {"bytes", kBytes}};
    std::string payload;
    sys::write_log_fields(payload, fields);
    logger->log(spdlog::level::info, spdlog::string_view_t(payload.data(), payload.size()));
}

void BM_RingInfo(benchmark::State& state) {
    auto logger = std::make_shared<spdlog::logger>("transport::frames", ring_sink());
    for (auto _ : state) log_event(logger);
}
BENCHMARK(BM_RingInfo)->Repetitions(9)->ReportAggregatesOnly();

void BM_FileSinkInfo(benchmark::State& state) {
    const auto path = fs::path("/dev/shm") / ("qm-diag-bench-" + std::to_string(::getpid()) + ".log");
    {
        auto logger = std::make_shared<spdlog::logger>(
            "transport::frames", std::make_shared<spdlog::sinks::basic_file_sink_st>(path.string(), true));
        for (auto _ : state) log_event(logger);
    }
    fs::remove(path);
}
BENCHMARK(BM_FileSinkInfo)->Repetitions(9)->ReportAggregatesOnly();

void BM_FilteredDebug(benchmark::State& state) {
    const sys::Log log("transport::frames");
    for (auto _ : state) log.debug(kMessage, sys::field("peer", kPeer), sys::field("bytes", kBytes));
}
BENCHMARK(BM_FilteredDebug)->Repetitions(9)->ReportAggregatesOnly();

void BM_SpdlogDisabledDebug(benchmark::State& state) {
    auto logger = std::make_shared<spdlog::logger>("bench", ring_sink());
    logger->set_level(spdlog::level::info);
    for (auto _ : state) logger->debug("{} peer={} bytes={}", kMessage, kPeer, kBytes);
}
BENCHMARK(BM_SpdlogDisabledDebug)->Repetitions(9)->ReportAggregatesOnly();

std::shared_ptr<DiagnosticsRing> full_ring() {
    auto sink = ring_sink();
    auto logger = std::make_shared<spdlog::logger>("transport::endpoint", sink);
    for (int i = 0; i < 2000; ++i) {
        logger->info(
            "dialled peer at 10.0.{}.7:4433 key {} after {} ms; the attempt took the relay path and the "
            "handshake finished",
            i % 256, std::string(64, 'a'), i);
    }
    return sink->ring();
}

void BM_ExportFullRing(benchmark::State& state) {
    const auto ring = full_ring();
    const auto folder = fs::path("/dev/shm") / ("qm-diag-export-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const Redactor redactor(std::string("/home/zed"), std::string("zed"));
    for (auto _ : state) {
        auto written = export_diagnostics_job(ExportJobInput{folder / "out.txt", {}, ring}, redactor,
                                              proto::system_random());
        if (!written) state.SkipWithError("the export failed");
    }
    fs::remove_all(folder);
}
BENCHMARK(BM_ExportFullRing)->Repetitions(9)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

void BM_RedactFullRingText(benchmark::State& state) {
    const auto ring = full_ring();
    const auto entries = ring->snapshot();
    std::vector<ReportSection> report{{SectionKind::Log, format_ring_lines(entries)}};
    const auto text = assemble_diagnostics_document(report);
    const Redactor redactor(std::string("/home/zed"), std::string("zed"));
    for (auto _ : state) benchmark::DoNotOptimize(redact_text(redactor, text));
}
BENCHMARK(BM_RedactFullRingText)->Repetitions(9)->ReportAggregatesOnly()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::portable::diagnostics
