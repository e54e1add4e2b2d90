#pragma once
// The receiver of every log event: each event that passes its target's level becomes one escaped, bounded,
// redacted line in the diagnostics ring, formatted on the thread that logs.
//
// Guarantees:
// - The level test is that of the target table (`sys::least_recorded_level`), applied here as well, so a
//   logger whose level was lowered still records nothing below it.
// - A line holds no control character (each is written as "\u{hex}"), no ill-formed UTF-8 (U+FFFD in its
//   place), at most 4096 bytes before redaction (cut before its unfinished last word) and 512 after (cut on
//   a character boundary). Only the push runs under the ring's lock.
// - Nothing here fails or throws; an event that cannot be formatted (allocation failure) is dropped.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/sinks/sink.h>

#include "portable/diagnostics/redactor.hpp"
#include "portable/diagnostics/ring.hpp"
#include "rt/clock.hpp"

namespace qm::portable::diagnostics {

inline constexpr std::size_t kLineLimitBeforeRedaction = 4096;
inline constexpr std::size_t kEntryTextLimit = 512;

// The text of one event while it is being written.
struct LineBuffer {
    std::string text;
    bool full{false};
};

// Appends `piece` escaped; the first character that would take the text past 4096 bytes cuts it at the
// start of its last whitespace character (or empties it) and ends every later write of the event.
void bounded_line_write(LineBuffer& buffer, std::string_view piece);

// The longest prefix of `text` of at most `limit` bytes that ends on a character boundary.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) noexcept;

// seconds * 1000 + nanos / 1000000, or 2^64 - 1 when that overflows.
std::uint64_t saturating_ms(std::uint64_t seconds, std::uint32_t nanos) noexcept;

class RingSink final : public spdlog::sinks::sink {
  public:
    // `clock` gives the base instant now and every event's time later.
    RingSink(std::shared_ptr<DiagnosticsRing> ring, std::shared_ptr<const Redactor> redactor,
             std::shared_ptr<rt::Clock> clock);

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override {}
    // Lines have one fixed form; spdlog's patterns do not apply.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    const std::shared_ptr<DiagnosticsRing>& ring() const noexcept { return ring_; }

  private:
    std::shared_ptr<DiagnosticsRing> ring_;
    std::shared_ptr<const Redactor> redactor_;
    std::shared_ptr<rt::Clock> clock_;
    rt::Instant base_;
};

// Once, early in the application's setup: the ring of 2000 entries, the redactor from the environment and
// the receiver of every logger. A second call writes "Quillmere: diagnostics log already installed" and a
// line feed to standard error and changes nothing. Either way it gives the ring that receives the events
// (nothing when a receiver was installed by other means).
std::shared_ptr<DiagnosticsRing> install_diagnostics_log();

}  // namespace qm::portable::diagnostics
