/*
 * Routes log records from named loggers to a single receiver that can be installed later. Loggers
 * are created on demand, kept in a registry and share one forwarding sink, so those made before
 * the receiver arrives need no change; until then their records are dropped. A logger's level
 * comes from its target's name. Log::emit turns structured fields into one line of text and passes
 * it to its logger.
 */
#include "sys/log.hpp"

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include <spdlog/spdlog.h>

namespace qm::sys {
namespace {

constexpr std::array<std::string_view, 7> kRecordedTrees{"quillmere", "node",     "session", "media",
                                                         "transport", "portable", "proto"};

// The sink every logger writes to. The receiver is set once and kept for the process, so a plain atomic
// pointer read is enough on the logging path.
class ForwardingSink final : public spdlog::sinks::sink {
  public:
    void log(const spdlog::details::log_msg& msg) override {
        if (auto* receiver = receiver_.load(std::memory_order_acquire)) receiver->log(msg);
    }
    void flush() override {
        if (auto* receiver = receiver_.load(std::memory_order_acquire)) receiver->flush();
    }
    // The receiver formats on its own; patterns and formatters have no meaning here.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    // The first receiver wins and later ones get false. owner_ keeps it alive, and since it is not
    // replaced, the raw pointer that log and flush read stays valid. The pointer is stored last,
    // with release order, so a thread that sees it also sees a complete object.
    bool install(std::shared_ptr<spdlog::sinks::sink> receiver) noexcept {
        std::lock_guard lock(install_mutex_);
        if (owner_) return false;
        owner_ = std::move(receiver);
        receiver_.store(owner_.get(), std::memory_order_release);
        return true;
    }

  private:
    std::atomic<spdlog::sinks::sink*> receiver_{nullptr};
    std::mutex install_mutex_;
    std::shared_ptr<spdlog::sinks::sink> owner_;
};

struct Registry {
    std::shared_ptr<ForwardingSink> sink = std::make_shared<ForwardingSink>();
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

    Registry() {
        // spdlog's own default logger writes to standard output; ours writes to the receiver alone, under
        // the default target's level.
        auto fallback = std::make_shared<spdlog::logger>("", sink);
        fallback->set_level(least_recorded_level(""));
        spdlog::set_default_logger(std::move(fallback));
    }
};

Registry& registry() {
    static Registry instance;
    return instance;
}

// Keeps floats recognisable: 3.0 formats as "3" and becomes "3.0", while "0.5", "1e+20" and "inf"
// already contain one of the searched characters. The search begins at `start`, so a dot in
// earlier text does not count.
void write_float(std::string& out, double number) {
    if (std::isnan(number)) {
        out += "NaN";
        return;
    }
    const auto start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", number);
    if (out.find_first_of(".ein", start) == std::string::npos) out += ".0";
}

void write_value(std::string& out, const LogValue& value) {
    struct Writer {
        std::string& out;
        void operator()(std::string_view text) const { out += text; }
        void operator()(std::int64_t number) const { fmt::format_to(std::back_inserter(out), "{}", number); }
        void operator()(std::uint64_t number) const { fmt::format_to(std::back_inserter(out), "{}", number); }
        void operator()(double number) const { write_float(out, number); }
        void operator()(bool flag) const { out += flag ? "true" : "false"; }
        void operator()(std::span<const std::uint8_t> bytes) const {
            out += '[';
            for (std::size_t i = 0; i < bytes.size(); ++i) {
                if (i != 0) out += ", ";
                fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
            }
            out += ']';
        }
        void operator()(const ErrorText& error) const { out += error.text; }
        void operator()(const LogValue::Other& other) const { out += other.text; }
    };
    std::visit(Writer{out}, value.value);
}

}  // namespace

LogLevel least_recorded_level(std::string_view target) noexcept {
    for (auto tree : kRecordedTrees) {
        // A plain prefix test without a separator, so "proto" also covers "protocol". The empty
        // target matches no tree and gets warn.
        if (target.starts_with(tree)) return LogLevel::info;
    }
    return LogLevel::warn;
}

// The same target gives the same logger. The lock covers both lookup and insertion, so two threads
// asking at once cannot create two.
std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.loggers.find(target); found != r.loggers.end()) return found->second;
    auto made = std::make_shared<spdlog::logger>(std::string(target), r.sink);
    made->set_level(least_recorded_level(target));
    r.loggers.emplace(std::string(target), made);
    return made;
}

// False means that the receiver was null, that another is already installed, or that the registry
// could not be built. A null one does not use up the single chance.
bool install_log_receiver(std::shared_ptr<spdlog::sinks::sink> receiver) noexcept {
    if (!receiver) return false;
    try {
        return registry().sink->install(std::move(receiver));
    } catch (...) {
        return false;
    }
}

// The "message" value is written bare and without a separator, so it belongs first: message
// "connected" and peer 7 give "connected peer=7".
void write_log_fields(std::string& out, std::span<const LogField> fields) {
    for (const auto& f : fields) {
        if (f.name == "message") {
            write_value(out, f.value);
            continue;
        }
        if (!out.empty()) out += ' ';
        out += f.name;
        out += '=';
        write_value(out, f.value);
    }
}

void Log::emit(LogLevel level, std::initializer_list<LogField> fields) const noexcept {
    try {
        std::string payload;
        write_log_fields(payload, std::span<const LogField>(fields.begin(), fields.size()));
        // Passed as a finished string view, not as a format string, so braces in a value are
        // printed as they are.
        logger_->log(level, spdlog::string_view_t(payload.data(), payload.size()));
    } catch (...) {
        // Logging never turns into a failure of the caller.
    }
}

}  // namespace qm::sys
