/*
 * Turns a report and a snapshot of the log ring into one redacted text file that replaces the
 * chosen target in a single step. The job formats the ring into the report's log section, joins
 * the sections, redacts the joined text and checks the result again before it touches the disk.
 * The bytes then go to a randomly named sibling file, which is flushed and closed before it takes
 * the target's name. The remaining functions judge a target path by its extension, its folder and
 * whether it is one of the stores' own files. They hold no state between calls, so path answers
 * reflect the disk at that moment.
 */
#include "portable/diagnostics/export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "portable/data_folder.hpp"
#include "portable/store/store_file.hpp"
#include "portable/text_util.hpp"
#include "sys/unique_fd.hpp"

namespace qm::portable::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kLastFourDigitYearSecond = 253'402'300'799;  // 9999-12-31 23:59:59 UTC

char fold(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because std::equal with three iterators reads as many bytes of `b`
// as `a` has.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

// The final path of the file's folder joined with its name (the file itself need not exist).
std::optional<fs::path> resolved_file(const fs::path& path) {
    // A bare file name has an empty parent, which cannot be resolved, so "." stands for the
    // current folder.
    const auto parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    auto folder = canonical_or_none(parent);
    if (!folder || !path.has_filename()) return std::nullopt;
    return *folder / path.filename();
}

std::string_view level_name(sys::LogLevel level) noexcept {
    switch (level) {
        case sys::LogLevel::trace:
            return "TRACE";
        case sys::LogLevel::debug:
            return "DEBUG";
        case sys::LogLevel::info:
            return "INFO";
        case sys::LogLevel::warn:
            return "WARN";
        default:
            return "ERROR";
    }
}

// Link and Fragment have no class of their own and come out as Other.
ResidueClass residue_class(Placeholder placeholder) noexcept {
    switch (placeholder) {
        case Placeholder::Ipv6:
            return ResidueClass::Ipv6;
        case Placeholder::Ipv4:
            return ResidueClass::Ipv4;
        case Placeholder::Hex:
            return ResidueClass::Hex;
        case Placeholder::B64:
            return ResidueClass::B64;
        default:
            return ResidueClass::Other;
    }
}

ExportFailure io_failure(int error) {
    return ExportFailure{ExportFailure::Kind::Io, ResidueClass::Other, error};
}

// A write may take only part of the bytes, so the view is shortened by what was taken and the loop
// goes on. An interrupted write is repeated. The flush comes last, so success means the whole text
// was handed over and fsync accepted it.
std::expected<void, int> write_all_and_flush(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace

std::string diagnostics_export_file_name(std::uint64_t unix_seconds) {
    using namespace std::chrono;
    // The clamp keeps the year at four digits. For 1,700,000,000 the division gives day 19,675,
    // which is 2023-11-14, and a remainder of 80,000 seconds, which is 22:13:20, so the name holds
    // "20231114-221320".
    const auto seconds = std::min(unix_seconds, kLastFourDigitYearSecond);
    const sys_days day{days{static_cast<days::rep>(seconds / 86'400)}};
    const year_month_day date{day};
    const auto of_day = seconds % 86'400;
    return fmt::format("quillmere-diagnostics-{:04}{:02}{:02}-{:02}{:02}{:02}.txt",
                       static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()), of_day / 3600, of_day / 60 % 60, of_day % 60);
}

bool is_txt_extension(std::string_view extension) noexcept {
    return equal_ignoring_ascii_case(extension, "txt");
}

bool is_inside_folder_resolved(const fs::path& path, const fs::path& folder) {
    // The literal test needs no disk access and also covers `path` being the folder itself. The
    // second test resolves only the parent, so a target that does not exist yet can still be
    // judged. When either folder cannot be resolved the answer is false.
    if (is_same_or_inside_folder(path, folder)) return true;
    const auto resolved_folder = canonical_or_none(folder);
    const auto resolved_parent =
        canonical_or_none(path.has_parent_path() ? path.parent_path() : fs::path("."));
    if (!resolved_folder || !resolved_parent) return false;
    return is_same_or_inside_folder(*resolved_parent, *resolved_folder);
}

std::vector<fs::path> collect_report_pairs(const StoreData& stores) {
    std::vector<fs::path> files{stores.settings_path, stores.blocklist_path, stores.known_streamers_path};
    // Before the late stores are loaded their paths are left out, so a target equal to one of them
    // is not recognised from this list.
    if (stores.late) {
        files.push_back(stores.late->layouts_path);
        files.push_back(stores.late->seen_viewers_path);
    }
    return files;
}

bool find_name_ignore_ascii_case(std::span<const fs::path> files, const fs::path& path) {
    // The literal pass runs over all files before anything is resolved, so a plain match costs no
    // file system calls and works even when the folders do not exist.
    for (const auto& file : files) {
        if (equal_ignoring_ascii_case(file.native(), path.native())) return true;
    }
    const auto resolved = resolved_file(path);
    if (!resolved) return false;
    for (const auto& file : files) {
        const auto other = resolved_file(file);
        // A listed file whose folder cannot be resolved is passed over and does not end the
        // search.
        if (other && equal_ignoring_ascii_case(other->native(), resolved->native())) return true;
    }
    return false;
}

std::string format_ring_lines(std::span<const RingEntry> entries) {
    // Written piece by piece into one reserved text: a full ring is formatted in a small part of the time
    // its redaction takes.
    std::size_t size = 0;
    // The terms are the padded time, a space, the padded level, a space, the target, ": ", the
    // text and a line feed. Replacing "::" by "/" only shortens the target. A time of more than
    // nine digits is written in full, and the text then grows past the estimate if it must.
    for (const auto& e : entries) size += 9 + 1 + 5 + 1 + e.target.size() + 2 + e.text.size() + 1;
    std::string out;
    out.reserve(size);
    for (const auto& e : entries) {
        if (!out.empty()) out += '\n';
        // The largest unsigned 64-bit number has twenty digits, so the buffer holds it without a
        // terminator.
        char digits[20];
        const auto end = std::to_chars(std::begin(digits), std::end(digits), e.ms).ptr;
        const auto length = static_cast<std::size_t>(end - digits);
        if (length < 9) out.append(9 - length, ' ');
        out.append(digits, length);
        out += ' ';
        const auto level = level_name(e.level);
        out += level;
        if (level.size() < 5) out.append(5 - level.size(), ' ');
        out += ' ';
        std::string_view target = e.target;
        // Each round writes the part before the next "::" and a "/", then cuts both from the view.
        // For "a::b::c" the loop writes "a/" and "b/", and the line after it adds the remaining
        // "c".
        for (std::size_t at; (at = target.find("::")) != std::string_view::npos;
             target.remove_prefix(at + 2)) {
            out += target.substr(0, at);
            out += '/';
        }
        out += target;
        out += ": ";
        out += e.text;
    }
    return out;
}

std::string assemble_diagnostics_document(std::span<const ReportSection> report) {
    std::string out = "Quillmere diagnostics\n";
    // The outer loop runs over the kinds and the inner one over the list, so sections are grouped
    // by kind while those of one kind keep their order. A kind without sections leaves no heading.
    for (std::uint8_t kind = 0; kind < kSectionKinds; ++kind) {
        for (const auto& section : report) {
            if (static_cast<std::uint8_t>(section.kind) != kind) continue;
            fmt::format_to(std::back_inserter(out), "\n== {} ==\n{}\n", section_title(section.kind),
                           section.text);
        }
    }
    return out;
}

std::expected<std::string, ExportFailure> export_diagnostics_job(ExportJobInput input,
                                                                 const Redactor& redactor,
                                                                 proto::RandomSource& random) {
    // Without a ring the log section is still added, with an empty text.
    const auto entries = input.ring ? input.ring->snapshot() : std::vector<RingEntry>{};
    push_report_line(input.report, SectionKind::Log, format_ring_lines(entries));
    // Redaction comes before the size test because placeholders change the length. The limit
    // therefore applies to the bytes that would be written.
    const auto document = redact_text(redactor, assemble_diagnostics_document(input.report));
    if (document.size() > kExportLimitBytes)
        return std::unexpected(ExportFailure{ExportFailure::Kind::TooLarge});
    if (const auto residue = find_token_residue(document)) {
        return std::unexpected(
            ExportFailure{ExportFailure::Kind::Residue, residue_class(residue->placeholder)});
    }

    // Eight random bytes give sixteen hexadecimal digits in the temporary name. Keeping that file
    // beside the target lets the later rename stay within one folder.
    std::array<std::uint8_t, 8> draw{};
    if (!random.fill(draw)) return std::unexpected(io_failure(0));
    const auto temporary =
        store::sibling_path_with_suffix(input.target, "." + encode_hex_lower(draw) + ".tmp");

    // O_EXCL makes the open fail if the name is already taken, so the unlink further down can only
    // meet a file created here. The mode 0666 is narrowed by the process's umask.
    sys::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return std::unexpected(io_failure(errno));  // nothing of ours exists at that name
    auto written = write_all_and_flush(fd.get(), document);
    // The descriptor is released before the close so that the destructor does not close it a
    // second time. A close error counts only when the write succeeded, which keeps the first
    // error.
    const int closed = ::close(fd.release());
    if (written && closed != 0) written = std::unexpected(errno);
    if (written) {
        if (auto replaced = store::replace_file(temporary, input.target); !replaced) {
            // A failure that carries no system error code is reported as EIO, so the caller still
            // gets a nonzero errno.
            const auto* io = replaced.error().as_io();
            written = std::unexpected(io ? io->error.os_code : EIO);
        }
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return std::unexpected(io_failure(written.error()));
    }
    return lossy_utf8(input.target.filename().native());
}

std::expected<std::string, ExportFailure> export_diagnostics_job(ExportJobInput input) {
    // The temporary redactor lives until the call it is passed to has returned, so the reference
    // stays valid for the whole job.
    return export_diagnostics_job(std::move(input), load_redaction_user_names(), proto::system_random());
}

}  // namespace qm::portable::diagnostics
