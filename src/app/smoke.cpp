/*
 * Builds the page probe and turns its outcome into one JSON report and an exit code. The probe
 * navigates to a made-up address with its result in the query, and `smoke_result_intercept`
 * decodes that address back into JSON. `smoke_run` takes messages from the channel in two stages,
 * first the loaded page and then the result, and reads the process's own state only after both
 * waits. The helpers that query the system give a failure back as a value, either an "Err" object
 * or -1, so a failed query still leaves a report to print.
 */
#include "app/smoke.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>
#include <fstream>
#include <sstream>

namespace qm::app {

namespace {

// The probe, run in the page as one expression.
constexpr std::string_view kProbeScript = R"js((() => {
  const result = {
    backdrop: document.documentElement.dataset.backdrop || "",
    violations: [],
  };
  document.addEventListener("securitypolicyviolation", (e) => { result.violations.push(e.violatedDirective); });
  const probe = document.createElement("div");
  document.body.appendChild(probe);
  const style = document.createElement("style");
  style.textContent = ".qmr-smoke-probe { width: 7px; }";
  document.head.appendChild(style);
  probe.className = "qmr-smoke-probe";
  result.styleElementApplied = getComputedStyle(probe).width === "7px";
  probe.setAttribute("style", "width: 9px");
  result.styleAttributeApplied = getComputedStyle(probe).width === "9px";
  probe.removeAttribute("style");
  probe.style.width = "11px";
  result.cssomApplied = getComputedStyle(probe).width === "11px";
  probe.remove();
  style.remove();
  const start = performance.now();
  const report = () => {
    const root = document.getElementById("root");
    result.rootRendered = !!root && root.childElementCount > 0;
    result.rootWaitMs = Math.round(performance.now() - start);
    setTimeout(() => {
      location.href = "http://__PROBE_HOST__/?r=" + encodeURIComponent(JSON.stringify(result));
    }, 50);
  };
  const poll = () => {
    const root = document.getElementById("root");
    if ((root && root.childElementCount > 0) || performance.now() - start >= __ROOT_WAIT_MS__) {
      report();
    } else {
      setTimeout(poll, __ROOT_POLL_MS__);
    }
  };
  poll();
})())js";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty one matches everywhere and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// -1 marks a character that is no hex digit; `form_decode` tests for it before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes and "+" as a space; a broken escape stays as written.
std::string form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The probe's encodeURIComponent writes a plus sign as %2B, so a bare plus is never part
        // of its data.
        if (text[i] == '+') {
            out.push_back(' ');
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // For example "%7B" gives 7 * 16 + 11 = 123, the character "{".
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

nlohmann::json ok(long value) {
    return nlohmann::json{{"Ok", value}};
}
nlohmann::json err(std::string text) {
    return nlohmann::json{{"Err", std::move(text)}};
}
// Reads errno, so it must come straight after the failed call, before another call can overwrite
// it.
std::string errno_message(std::string_view call) {
    return std::string(call) + ": " + sys::errno_text(errno);
}

// Fits options whose answer is the return value itself. The unused arguments are zero because the
// kernel refuses PR_GET_NO_NEW_PRIVS with anything else there.
nlohmann::json prctl_query(int option, std::string_view name) {
    const long value = ::prctl(option, 0, 0, 0, 0);
    if (value < 0) return err(errno_message(name));
    return ok(value);
}

nlohmann::json close_on_exec_query() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return err(errno_message("opendir(/proc/self/fd)"));
    // Reading the folder takes a descriptor that is listed in it too; it is skipped so that the
    // check does not measure itself.
    const int own = ::dirfd(folder);
    long all = 1;
    while (dirent* entry = ::readdir(folder)) {
        int fd = -1;
        const std::string_view name(entry->d_name);
        // The entries "." and ".." do not parse as numbers and are passed over here.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc{} || fd <= 2 ||
            fd == own)
            continue;
        // A descriptor closed by another thread since it was listed gives -1 and does not count. A
        // single one without the flag turns the whole answer to 0.
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) all = 0;
    }
    ::closedir(folder);
    return ok(all);
}

nlohmann::json dump_flags() {
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) != 0) return err(errno_message("getrlimit(RLIMIT_CORE)"));
    const long dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
    if (dumpable < 0) return err(errno_message("prctl(PR_GET_DUMPABLE)"));
    // Only the soft core limit is compared, as it is the one the kernel applies.
    return ok(core.rlim_cur == 0 && dumpable == 0 ? 1 : 0);
}

// Every failed receive becomes none, so callers do not tell a timeout from another failure.
std::optional<SmokeMessage> wait_for(rt::ThreadReceiver<SmokeMessage>& receiver, rt::Duration limit) {
    auto message = receiver.recv_for(limit);
    if (!message) return std::nullopt;
    return std::move(*message);
}

void print(std::FILE* out, const nlohmann::json& report) {
    const std::string line = smoke_report_text(report) + "\n";
    // Output may sit in the stream's buffer, so a write error can show up only at the flush; both
    // results are tested.
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
        std::fputs("smoke: stdout unavailable\n", stderr);
    }
}

}  // namespace

SmokeChannel make_smoke_channel() {
    auto ends = rt::thread_channel<SmokeMessage>(rt::kUnbounded);
    return SmokeChannel{std::move(ends.sender), std::move(ends.receiver)};
}

std::string smoke_probe_script(int root_wait_ms, int root_poll_ms) {
    std::string script(kProbeScript);
    replace_all(script, "__ROOT_WAIT_MS__", std::to_string(root_wait_ms));
    replace_all(script, "__ROOT_POLL_MS__", std::to_string(root_poll_ms));
    // The host comes from the same constant that `smoke_result_intercept` compares with, so the
    // two cannot drift apart.
    replace_all(script, "__PROBE_HOST__", kSmokeProbeHost);
    return script;
}

std::optional<nlohmann::json> smoke_result_intercept(std::string_view url) {
    constexpr std::string_view scheme = "http://";
    if (!url.starts_with(scheme)) return std::nullopt;
    std::string_view rest = url.substr(scheme.size());
    const std::size_t host_end = rest.find_first_of("/?#");
    // The match is exact, so "probe.invalid:80" is not claimed. Without a delimiter `host_end` is
    // npos and the whole rest is compared; a bare host passes here and is turned away by the next
    // test.
    if (rest.substr(0, host_end) != kSmokeProbeHost) return std::nullopt;
    if (host_end == std::string_view::npos) return std::nullopt;
    rest = rest.substr(host_end);
    const std::size_t query_at = rest.find('?');
    if (query_at == std::string_view::npos) return std::nullopt;
    std::string_view query = rest.substr(query_at + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // The name is decoded before it is compared, so "%72=1" counts as "r" too. A piece "r"
        // without "=" has an empty value, which is not JSON and gives none.
        if (form_decode(piece.substr(0, eq)) != "r") continue;
        const std::string value =
            eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
        // The false switches parse exceptions off, and malformed text comes back as a discarded
        // value. Returning then, instead of trying later pieces, keeps the first "r" decisive.
        auto parsed = nlohmann::json::parse(value, nullptr, false);
        if (parsed.is_discarded()) return std::nullopt;
        return parsed;
    }
    return std::nullopt;
}

double ready_ms_from_stat(std::string_view stat, long ticks_per_second, double boot_seconds) {
    // The command name (field 2) is in parentheses and may hold anything: count fields after the last ')'.
    const std::size_t close = stat.rfind(')');
    // The tick test also guards the division below.
    if (close == std::string_view::npos || ticks_per_second <= 0) return -1;
    std::string_view rest = stat.substr(close + 1);
    // Fields 3 onwards; the start time is field 22.
    for (int field = 3; field < 22; ++field) {
        // When only spaces are left the search gives npos, and `substr` would throw on it; the
        // minimum makes that an empty rest, which ends at the -1 below.
        rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos) return -1;
        rest = rest.substr(space);
    }
    rest = rest.substr(std::min(rest.size(), rest.find_first_not_of(' ')));
    unsigned long long ticks = 0;
    const auto parsed = std::from_chars(rest.data(), rest.data() + rest.size(), ticks);
    if (parsed.ec != std::errc{}) return -1;
    // For example 5000 ticks at 100 per second is a start 50 s after boot; with the clock at 51.25
    // s the result is 1250 ms.
    const double started = static_cast<double>(ticks) / static_cast<double>(ticks_per_second);
    if (boot_seconds < started) return -1;
    return (boot_seconds - started) * 1000.0;
}

double process_ready_ms() {
    std::ifstream file("/proc/self/stat");
    if (!file) return -1;
    std::stringstream text;
    text << file.rdbuf();
    timespec boot{};
    // The start time in procfs includes time spent suspended, as this clock does. CLOCK_MONOTONIC
    // would fall behind it after a suspend.
    if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return -1;
    return ready_ms_from_stat(text.str(), ::sysconf(_SC_CLK_TCK),
                              static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9);
}

nlohmann::json hardening_summary(const sys::HardeningReport& report) {
    return nlohmann::json{{"safe_dll_search", report.safe_dll_search},
                          {"failures", sys::hardening_report_lines(report)}};
}

nlohmann::json after_ready_report() {
    nlohmann::json mitigations = nlohmann::json::array();
    // The position decides the name: the loop casts the index to a MitigationKind, so moving an
    // entry would report its result under another policy.
    const nlohmann::json results[] = {
        prctl_query(PR_GET_NO_NEW_PRIVS, "prctl(PR_GET_NO_NEW_PRIVS)"),
        close_on_exec_query(),
        prctl_query(PR_GET_NO_NEW_PRIVS, "prctl(PR_GET_NO_NEW_PRIVS)"),
        prctl_query(PR_GET_SECCOMP, "prctl(PR_GET_SECCOMP)"),
    };
    for (std::size_t i = 0; i < 4; ++i) {
        mitigations.push_back(
            {{"flags", results[i]},
             {"policy", std::string(sys::mitigation_name(static_cast<sys::MitigationKind>(i)))}});
    }
    return nlohmann::json{{"crash_filter_installed", sys::crash_handlers_installed()},
                          {"error_mode", 0},
                          {"mitigations", std::move(mitigations)},
                          {"wer_flags", dump_flags()}};
}

std::string smoke_report_text(const nlohmann::json& report) {
    // -1 keeps the text on one line and true escapes non-ASCII. Invalid UTF-8 becomes the
    // replacement character, where the default handler would throw and lose the report.
    return report.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

int smoke_run(rt::ThreadReceiver<SmokeMessage>& receiver, const nlohmann::json& startup, std::FILE* out,
              const SmokeLimits& limits) {
    std::optional<SmokePageLoaded> loaded;
    while (!loaded) {
        // The limit holds for each message, not for the whole stage. A page result that arrives
        // before the page-loaded message is dropped.
        auto message = wait_for(receiver, limits.page);
        if (!message) {
            print(out, nlohmann::json{{"error", "page not ready"}, {"ok", false}, {"startup", startup}});
            return 3;
        }
        if (auto* page = std::get_if<SmokePageLoaded>(&*message)) loaded = std::move(*page);
    }
    std::optional<nlohmann::json> result;
    while (!result) {
        auto message = wait_for(receiver, limits.result);
        // Without a result the report is still printed, with "ok" false and "page" null, and the
        // code is 4.
        if (!message) break;
        if (auto* page = std::get_if<SmokePageResult>(&*message)) result = std::move(page->value);
    }
    // JSON has no NaN or infinity, so such a `ready_ms` is written as null; the -1 of a failed
    // reading stays a number.
    nlohmann::json report{
        {"after_ready", after_ready_report()},
        {"ok", result.has_value()},
        {"page", result ? *result : nlohmann::json(nullptr)},
        {"panel", loaded->panel},
        {"ready_ms",
         std::isfinite(loaded->ready_ms) ? nlohmann::json(loaded->ready_ms) : nlohmann::json(nullptr)},
        {"startup", startup},
    };
    print(out, report);
    return result ? 0 : 4;
}

}  // namespace qm::app
