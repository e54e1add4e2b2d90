#pragma once
// The smoke test: a `--smoke-test` start checks that the window comes up as built and prints one JSON
// report on standard output.
//
// - The page-load hook (`smoke_page_loaded`) sends the window's state and the time since the process began
//   and runs the probe in the page. The probe checks the content security policy against a style element, a
//   style attribute and the style object, waits for the root element to render (5000 ms at most, polled every
//   50 ms), and navigates to "http://probe.invalid/?r=<its result as JSON>".
// - The navigation hook (`smoke_result_intercept`) claims that navigation before the origin rule refuses it
//   and hands the result over.
// - `smoke_run` (the thread `smoke`) waits 30 s for the page to load (exit code 3 and the not-ready report),
//   then 10 s for the result (code 4 without it, 0 with it, whatever it says), adds the process's hardening
//   state and prints the report. Every object of the report, the page's own result included, is written with
//   its keys in ascending byte order, compact, non-ASCII escaped; a report that cannot be written is
//   "smoke: stdout unavailable" on standard error.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "rt/clock.hpp"
#include "rt/thread_channel.hpp"
#include "sys/hardening.hpp"

namespace qm::app {

// In a top-level domain that never resolves; only the probe and the intercept know it.
inline constexpr std::string_view kSmokeProbeHost = "probe.invalid";

struct SmokePageLoaded {
    nlohmann::json panel;  // {"affinity": number or null, "visible": bool or null}
    double ready_ms{-1};
};
struct SmokePageResult {
    nlohmann::json value;
};
using SmokeMessage = std::variant<SmokePageLoaded, SmokePageResult>;

struct SmokeChannel {
    rt::ThreadSender<SmokeMessage> sender;
    rt::ThreadReceiver<SmokeMessage> receiver;
};
SmokeChannel make_smoke_channel();  // unbounded

// The probe with its root wait and poll filled in.
std::string smoke_probe_script(int root_wait_ms = 5000, int root_poll_ms = 50);

// The page's result when `url` is "http://probe.invalid/..." with a query piece named "r" (the first such
// piece decides) whose form-decoded value is JSON; none otherwise.
std::optional<nlohmann::json> smoke_result_intercept(std::string_view url);

// Milliseconds since the process began (procfs `self/stat` start time against CLOCK_BOOTTIME, 10 ms
// resolution); -1 when either cannot be read or the start lies ahead.
double process_ready_ms();
// The same from a `self/stat` text, the ticks per second and the boot-time clock in seconds.
double ready_ms_from_stat(std::string_view stat, long ticks_per_second, double boot_seconds);

// {"safe_dll_search": bool, "failures": [the report's lines]}.
nlohmann::json hardening_summary(const sys::HardeningReport& report);

// The process's hardening as it stands: the crash handlers in force (false, and left as they are, when
// another handler replaced ours), the error mode word (0: Linux has none), the four policies read back
// ({"Ok": flags} or {"Err": text}: no-new-privileges for ImageLoad and ChildProcess, close-on-exec above
// descriptor 2 for StrictHandleCheck, the seccomp mode for SystemCallDisable) and "wer_flags", {"Ok": 1}
// when core dumps are off and the process not dumpable, {"Ok": 0} when either is not, else {"Err": ...}.
nlohmann::json after_ready_report();

// The report text: compact, sorted keys, non-ASCII as \u escapes, no line break.
std::string smoke_report_text(const nlohmann::json& report);

struct SmokeLimits {
    rt::Duration page{std::chrono::seconds(30)};
    rt::Duration result{std::chrono::seconds(10)};
};

// Waits, prints the report to `out` and returns the exit code (0, 3 or 4); the caller then asks the
// application to exit with it.
int smoke_run(rt::ThreadReceiver<SmokeMessage>& receiver, const nlohmann::json& startup, std::FILE* out,
              const SmokeLimits& limits = {});

}  // namespace qm::app
