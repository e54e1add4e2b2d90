/*
 * Turns each log message into one bounded, redacted line and stores it in the diagnostics ring.
 * RingSink::log first drops messages below the target's level, then collects the payload in a
 * LineBuffer with control characters escaped, redacts it, cuts it to the entry limit and pushes it
 * with the milliseconds since the sink was made. The order matters: redaction has to see whole
 * words, so both cuts are arranged around it. install_diagnostics_log builds the ring and its sink
 * and registers them once per process.
 */
#include "portable/diagnostics/ring_sink.hpp"

#include <cstdio>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "portable/diagnostics/text_classes.hpp"
#include "sys/log.hpp"

namespace qm::portable::diagnostics {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kAlreadyInstalled = "Quillmere: diagnostics log already installed\n";

bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

void append_char(std::string& out, std::string_view piece, std::size_t pos, Utf8Char c) {
    if (c.code_point == kNoCharacter) {
        out += kReplacement;
    } else if (is_control(c.code_point)) {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c.code_point));
    } else {
        out.append(piece.substr(pos, c.length));
    }
}

// Cuts `text` at the start of its last whitespace character, or empties it when it holds none.
void cut_before_last_word(std::string& text) noexcept {
    // A token cut in half could be too short for its redaction rule, so the whole unfinished word
    // goes: "peer at 10.0.0" becomes "peer at".
    std::size_t pos = text.size();
    while (pos > 0) {
        const auto c = utf8_char_before(text, pos);
        pos -= c.length;
        if (is_unicode_whitespace(c.code_point)) {
            text.resize(pos);
            return;
        }
    }
    text.clear();
}

}  // namespace

void bounded_line_write(LineBuffer& buffer, std::string_view piece) {
    std::size_t pos = 0;
    while (!buffer.full && pos < piece.size()) {
        // Printable ASCII needs no escape: append the run in one piece, as far as the limit allows.
        std::size_t end = pos;
        while (end < piece.size() && piece[end] >= 0x20 && piece[end] < 0x7F) ++end;
        if (end > pos) {
            // The inner minimum keeps the unsigned subtraction from wrapping.
            const auto room =
                kLineLimitBeforeRedaction - std::min(buffer.text.size(), kLineLimitBeforeRedaction);
            buffer.text.append(piece.substr(pos, std::min(end - pos, room)));
            // A run that fits exactly does not fill the buffer; the next character, even from a
            // later piece, triggers the cut.
            if (end - pos > room) {
                cut_before_last_word(buffer.text);
                buffer.full = true;
            }
            pos = end;
            continue;
        }
        const auto c = utf8_char_at(piece, pos);
        const auto before = buffer.text.size();
        append_char(buffer.text, piece, pos, c);
        if (buffer.text.size() > kLineLimitBeforeRedaction) {
            // Removes the whole character or escape, so that no part of it stays.
            buffer.text.resize(before);
            cut_before_last_word(buffer.text);
            buffer.full = true;
        }
        pos += c.length;
    }
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // A continuation byte at the cut means the character straddles it: drop that character whole.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::uint64_t saturating_ms(std::uint64_t seconds, std::uint32_t nanos) noexcept {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // Tested before multiplying, which could wrap. At 18446744073709551 seconds, 615 ms still fit,
    // while 616 ms give the maximum.
    if (seconds > kMax / 1000) return kMax;
    const std::uint64_t whole = seconds * 1000;
    const std::uint64_t part = nanos / 1'000'000;
    if (whole > kMax - part) return kMax;
    return whole + part;
}

RingSink::RingSink(std::shared_ptr<DiagnosticsRing> ring, std::shared_ptr<const Redactor> redactor,
                   std::shared_ptr<rt::Clock> clock)
    : ring_(std::move(ring)),
      redactor_(std::move(redactor)),
      clock_(std::move(clock)),
      base_(clock_->now()) {}

void RingSink::log(const spdlog::details::log_msg& msg) {
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    // spdlog orders off above all other levels, so it needs a test of its own.
    if (msg.level < sys::least_recorded_level(target) || msg.level == spdlog::level::off) return;
    try {
        LineBuffer line;
        bounded_line_write(line, std::string_view(msg.payload.data(), msg.payload.size()));
        std::string text = redact_text(*redactor_, line.text);
        // Cut only after redaction, since a placeholder may be longer than its token: "::1"
        // becomes "<ipv6>".
        text.resize(cut_at_char_boundary(text, kEntryTextLimit).size());

        const auto elapsed = clock_->now() - base_;
        std::uint64_t ms = 0;
        // A clock that has not advanced, or reads earlier than the base, gives 0.
        if (elapsed.count() > 0) {
            const auto ns = static_cast<std::uint64_t>(std::chrono::nanoseconds(elapsed).count());
            ms = saturating_ms(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
        }
        const auto level = msg.level == spdlog::level::critical ? spdlog::level::err : msg.level;
        ring_->push(RingEntry{level, std::move(text), ring_->intern_target(target), ms});
    } catch (...) {
        // Out of memory: the event is lost, the program goes on.
    }
}

std::shared_ptr<DiagnosticsRing> install_diagnostics_log() {
    static std::mutex mutex;
    static std::shared_ptr<DiagnosticsRing> installed;
    std::lock_guard lock(mutex);
    auto ring = std::make_shared<DiagnosticsRing>();
    auto sink = std::make_shared<RingSink>(
        ring, std::make_shared<const Redactor>(load_redaction_user_names()), rt::real_clock());
    // On refusal the new ring is dropped and the caller gets the one installed earlier by this
    // function, or null if there is none.
    if (!sys::install_log_receiver(sink)) {
        std::fwrite(kAlreadyInstalled.data(), 1, kAlreadyInstalled.size(), stderr);
        std::fflush(stderr);
        return installed;
    }
    installed = ring;
    return installed;
}

}  // namespace qm::portable::diagnostics
