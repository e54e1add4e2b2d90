#pragma once
// The application's one logging facility, on spdlog: one logger per target, named fields, one receiver.
//
// Guarantees:
// - A target is the module path of the code that logs ("transport::timer", "quillmere_app::bridge"). Our
//   modules outside the recorded trees log as "quillmere::p2p…", "quillmere::rt…", "quillmere::sys…".
// - `logger(target)` makes each target's logger once (safe from any thread) and keeps it for the process.
//   Its level is the least level recorded for the target (`least_recorded_level`), so a call below it costs
//   one level test and formats nothing.
// - Every logger, and spdlog's default logger, writes to one process-wide forwarding sink and nothing else:
//   nothing reaches standard output, standard error or a file. The forwarding sink hands each event to the
//   receiver installed with `install_log_receiver`, so loggers made before the installation reach it too;
//   before an installation events are dropped.
// - An event's payload is its fields in declared order: a field named "message" is written as its value
//   alone, every other field as `name=value`, separated by one space from what came before. Text values are
//   written as they are, integers in decimal, booleans as "true" or "false", floating-point numbers in
//   their shortest form with ".0" on whole numbers, byte strings as "[1, 2, 3]", an error as its text.
//   Escaping, cutting and redaction are the receiver's work.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

namespace qm::sys {

using LogLevel = spdlog::level::level_enum;

// INFO for targets that begin with one of the application's seven module trees ("quillmere", "node",
// "session", "media", "transport", "portable", "proto"), WARN for every other target. A plain prefix test.
LogLevel least_recorded_level(std::string_view target) noexcept;

// The logger of `target`, made on first use. Throws only what allocation throws.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Makes `receiver` the one receiver of every event. False, and nothing changes, when one is installed
// already (the first stays for the process).
bool install_log_receiver(std::shared_ptr<spdlog::sinks::sink> receiver) noexcept;

// An error's text, written as it is (its display form).
struct ErrorText {
    std::string_view text;
};

// One field's value in the forms above; `Other` holds a value already written in its own form.
struct LogValue {
    struct Other {
        std::string text;
    };
    std::variant<std::string_view, std::int64_t, std::uint64_t, double, bool, std::span<const std::uint8_t>,
                 ErrorText, Other>
        value;

    LogValue(std::string_view text) : value(text) {}
    LogValue(const std::string& text) : value(std::string_view(text)) {}
    LogValue(const char* text) : value(std::string_view(text)) {}
    LogValue(bool flag) : value(flag) {}
    LogValue(double number) : value(number) {}
    LogValue(float number) : value(static_cast<double>(number)) {}
    LogValue(std::span<const std::uint8_t> bytes) : value(bytes) {}
    LogValue(const std::vector<std::uint8_t>& bytes) : value(std::span<const std::uint8_t>(bytes)) {}
    LogValue(ErrorText error) : value(error) {}
    LogValue(Other other) : value(std::move(other)) {}
    template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) LogValue(T number) {
        if constexpr (std::is_signed_v<T>) {
            value = static_cast<std::int64_t>(number);
        } else {
            value = static_cast<std::uint64_t>(number);
        }
    }
};

struct LogField {
    std::string_view name;
    LogValue value;
};

// A named value held by reference until the level test has passed.
template <class T>
struct NamedValue {
    std::string_view name;
    const T& value;
};

template <class T>
NamedValue<T> field(std::string_view name, const T& value) {
    return {name, value};
}

// Writes `fields` as one payload (the rules above) to the end of `out`.
void write_log_fields(std::string& out, std::span<const LogField> fields);

// A target's logger with field-taking calls. Cheap to copy; keep one per target (a function-local static).
class Log {
  public:
    explicit Log(std::string_view target) : logger_(logger(target)) {}

    bool enabled(LogLevel level) const noexcept { return logger_->should_log(level); }

    template <class... T>
    void debug(std::string_view message, const NamedValue<T>&... fields) const {
        if (enabled(LogLevel::debug)) emit(LogLevel::debug, {{"message", message}, to_field(fields)...});
    }
    template <class... T>
    void info(std::string_view message, const NamedValue<T>&... fields) const {
        if (enabled(LogLevel::info)) emit(LogLevel::info, {{"message", message}, to_field(fields)...});
    }
    template <class... T>
    void warn(std::string_view message, const NamedValue<T>&... fields) const {
        if (enabled(LogLevel::warn)) emit(LogLevel::warn, {{"message", message}, to_field(fields)...});
    }
    template <class... T>
    void error(std::string_view message, const NamedValue<T>&... fields) const {
        if (enabled(LogLevel::err)) emit(LogLevel::err, {{"message", message}, to_field(fields)...});
    }
    // Fields in any order, "message" among them or not.
    void event(LogLevel level, std::initializer_list<LogField> fields) const {
        if (enabled(level)) emit(level, fields);
    }

    spdlog::logger& spdlog_logger() const noexcept { return *logger_; }

  private:
    template <class T>
    static LogField to_field(const NamedValue<T>& named) {
        if constexpr (std::is_constructible_v<LogValue, const T&>) {
            return {named.name, LogValue(named.value)};
        } else {
            return {named.name, LogValue(LogValue::Other{fmt::format("{}", named.value)})};
        }
    }
    // Formats and hands the event over; never throws (a failure to log loses the event only).
    void emit(LogLevel level, std::initializer_list<LogField> fields) const noexcept;

    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace qm::sys
