#pragma once
// The diagnostics export: the checks of the chosen target, the file name, and the job that writes the
// report and the ring as one redacted text file.
//
// Guarantees of `export_diagnostics_job`:
// - The document is built in memory, redacted as a whole, and refused unwritten when it exceeds 1,048,576
//   bytes (`TooLarge`) or when any position of it still starts a token (`Residue`, with the token's class).
// - It is written to a new temporary file beside the target (created exclusively, never through a link),
//   flushed to disk, then renamed over the target, and the folder is flushed. The target is replaced only
//   after a complete, flushed write; after any failure the old target is intact and no temporary file of
//   ours is left. A failed random draw, create, write, flush or rename is `Io` (with errno where there is
//   one).
// - It runs on a blocking thread; it takes the ring's lock only to copy the snapshot.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "portable/app_stores.hpp"
#include "portable/diagnostics/redactor.hpp"
#include "portable/diagnostics/report.hpp"
#include "portable/diagnostics/ring.hpp"
#include "proto/random.hpp"

namespace qm::portable::diagnostics {

inline constexpr std::size_t kExportLimitBytes = 1'048'576;

// "quillmere-diagnostics-YYYYMMDD-HHMMSS.txt" for seconds since 1970 in UTC (proleptic Gregorian). Times
// after 9999-12-31 23:59:59 are written as that instant, so the year keeps four digits.
std::string diagnostics_export_file_name(std::uint64_t unix_seconds);

// True for exactly three bytes equal to "txt" ignoring ASCII case (the extension without its dot).
bool is_txt_extension(std::string_view extension) noexcept;

// True when `path` is `folder` or lies inside it, compared literally first and then, when both can be
// resolved, between the final path of the path's parent folder and that of the folder.
bool is_inside_folder_resolved(const std::filesystem::path& path, const std::filesystem::path& folder);

// The stores' own files: settings, block list and known streamers, then layouts and seen viewers when
// those stores are loaded. The caller holds the stores' lock.
std::vector<std::filesystem::path> collect_report_pairs(const StoreData& stores);

// True when `path` equals one of `files` ignoring ASCII case, or failing that resolves to the same final
// path as one of them (the parent folders resolved, the names compared ignoring ASCII case).
bool find_name_ignore_ascii_case(std::span<const std::filesystem::path> files,
                                 const std::filesystem::path& path);

enum class ResidueClass : std::uint8_t { Ipv6, Ipv4, Hex, B64, Other };

struct ExportFailure {
    enum class Kind : std::uint8_t { TooLarge, Residue, Io };
    Kind kind;
    ResidueClass residue{ResidueClass::Other};  // with Residue
    int error{0};                               // with Io: errno, 0 when there is none (the random source)
};

struct ExportJobInput {
    std::filesystem::path target;
    std::vector<ReportSection> report;
    std::shared_ptr<const DiagnosticsRing> ring;
};

// Each entry as one line: ms right-aligned in nine characters, the level left-aligned in five, the target
// with "/" for "::", ": " and the text; lines joined by line feeds.
std::string format_ring_lines(std::span<const RingEntry> entries);

// "Quillmere diagnostics", then every section by kind and in list order, each as an empty line, "== title
// ==", its text and a line feed.
std::string assemble_diagnostics_document(std::span<const ReportSection> report);

// The job: the log section from the ring's snapshot, the document, its redaction and self-check, the
// file. Gives the target's file name.
std::expected<std::string, ExportFailure> export_diagnostics_job(ExportJobInput input,
                                                                 const Redactor& redactor,
                                                                 proto::RandomSource& random);
// The same with a fresh redactor from the environment and the system's random source.
std::expected<std::string, ExportFailure> export_diagnostics_job(ExportJobInput input);

}  // namespace qm::portable::diagnostics
