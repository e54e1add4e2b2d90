// The page's calls and the back end's events through the real web-view shell: the application's start (real
// stores in a fresh data folder, the media host, the engine) with a test page in WebKitGTK under a private X
// server. The page reports what it got through a call the harness prints.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "app/shell/app_process.hpp"
#include "app/support/scratch_folder.hpp"
#include "media/support/x_server.hpp"
#include "support/test_dirs.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using media::testing::run_x_client;
using media::testing::XServer;
using testing::AppProcess;

struct Scratch : testing::ScratchFolder {
    Scratch() : ScratchFolder("qm-api-page") {}
    std::vector<std::string> environment(const XServer& x) const {
        return {"DISPLAY=" + x.display(),    "HOME=" + home().string(), "XDG_RUNTIME_DIR=" + run().string(),
                "TMPDIR=" + folder.string(), "PATH=/usr/bin:/bin",      "ASAN_OPTIONS=detect_leaks=0"};
    }
};

struct Reports {
    std::map<std::string, nlohmann::json> values;             // the last value of each report
    std::vector<std::pair<std::string, std::string>> events;  // (event name, the payload as the page re-wrote it)
    nlohmann::json value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? nlohmann::json() : found->second;
    }
};

Reports read_reports(const std::vector<std::string>& lines) {
    Reports out;
    for (const auto& line : lines) {
        if (line.rfind("report ", 0) != 0) continue;
        const auto space = line.find(' ', 7);
        const std::string name = line.substr(7, space - 7);
        auto value = nlohmann::json::parse(line.substr(space + 1), nullptr, false);
        if (name == "event" && value.is_object()) {
            out.events.emplace_back(value.value("name", ""), value.value("text", ""));
        } else {
            out.values[name] = value;
        }
    }
    return out;
}

bool has_event(const Reports& reports, const std::string& name, const std::string& text) {
    for (const auto& [event, payload] : reports.events)
        if (event == name && payload == text) return true;
    return false;
}

// The main window on the application's own page: the start-up reply, getSettings with its 22 keys, an engine
// command taken (null) once the engine runs and the engine's answer to it arriving as "node-event", then one
// event of each kind from the bridge's senders, as their writers wrote them.
TEST(CommandPage, TheOwnPagesCallsAreAnsweredAndTheFourEventsArrive) {
    QM_START_X_SERVER(x, {.window_manager = true});
    Scratch scratch;
    auto process = AppProcess::start(
        {qm::testing::in_binary_dir(QM_API_HARNESS), "--page-dir", qm::testing::in_source_dir(QM_API_PAGE)},
        scratch.environment(*x));
    ASSERT_TRUE(process);
    const std::vector<std::pair<std::string, std::string>> sent = {
        {"node-event", R"({"type":"streamStatus","state":"offline","viewers":0,"pending":0,"viewerCap":8,)"
                       R"("uploadBps":0,"bitrateBps":0,"codec":null,"paused":false,"rung":null,"auto":true})"},
        {"app-notice", R"("saveFailed")"},
        {"app-event", R"({"type":"updateProgress","phase":"downloading","receivedBytes":1048576,)"
                      R"("totalBytes":9437184})"},
    };
    // The engine's start runs under the sanitizers beside a web view's helper processes: generous limits.
    bool all_arrived = false;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!all_arrived && std::chrono::steady_clock::now() < deadline) {
        // Up to a second for one more line (the lines are offered from the first on).
        (void)process->wait_for_line(
            [n = process->lines().size(), offered = std::size_t{0}](const std::string&) mutable {
                return ++offered > n;
            },
            1s);
        const auto reports = read_reports(process->lines());
        all_arrived = reports.values.contains("listening");
        for (const auto& [name, text] : sent) all_arrived = all_arrived && has_event(reports, name, text);
        bool sources = false, state = false;
        for (const auto& [name, text] : reports.events) {
            sources = sources || (name == "node-event" && text.starts_with(R"({"type":"sources")"));
            state = state || name == "engine-state";
        }
        all_arrived = all_arrived && sources && state;
    }
    const auto reports = read_reports(process->lines());
    std::string seen;
    for (const auto& line : process->lines()) seen += line + "\n";
    EXPECT_TRUE(all_arrived) << seen << process->error_output();

    const auto startup = reports.value("startup");
    ASSERT_TRUE(startup.contains("resolved")) << startup;
    EXPECT_EQ(startup["resolved"]["engine"].is_string(), true) << startup;
    const auto settings = reports.value("settings");
    ASSERT_TRUE(settings.contains("resolved")) << settings;
    EXPECT_EQ(settings["resolved"]["type"], "settings");
    EXPECT_EQ(settings["resolved"]["settings"].size(), 22u) << settings;
    EXPECT_EQ(reports.value("node"), (nlohmann::json{{"resolved", nullptr}}));
    for (const auto& [name, text] : sent) EXPECT_TRUE(has_event(reports, name, text)) << name << "\n" << seen;
    // The engine ran when the page asked it, so its state reached the page as "ready".
    EXPECT_TRUE(has_event(reports, "engine-state", R"("ready")")) << seen;

    // Its end is not checked here: UBSan's type check, compiled into this program's copy of the C++ library's
    // shared-pointer code, now and then stops it when WebKit's script engine releases a context through
    // that code (a type the check cannot see).
    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    (void)process->wait_exit(30s);
}

// A page of another origin in the main window (a file, with the shell's own admission lifted, so that only the
// back end's caller check stands in its way): every call it makes is refused with the bare string "internal",
// whether it is the start-up call, an application command or an engine command.
TEST(CommandPage, APageOfAnotherOriginIsRefusedWithTheBareInternal) {
    QM_START_X_SERVER(x, {.window_manager = true});
    Scratch scratch;
    const std::string page = qm::testing::in_source_dir(QM_API_PAGE);
    const std::string url = "file://" + (std::filesystem::path(page) / "foreign.html").string();
    auto process = AppProcess::start(
        {qm::testing::in_binary_dir(QM_API_HARNESS), "--page-dir", page, "--admit-all", "--url", url},
        scratch.environment(*x));
    ASSERT_TRUE(process);
    (void)process->wait_for_line([](const std::string& line) { return line == "report done true"; }, 180s);
    const auto reports = read_reports(process->lines());
    std::string seen;
    for (const auto& line : process->lines()) seen += line + "\n";
    ASSERT_TRUE(reports.values.contains("done")) << seen << process->error_output();
    EXPECT_EQ(reports.value("href"), url) << "the page stayed on its own address";
    const nlohmann::json refused = {{"rejected", "internal"}, {"kind", "string"}};
    for (const char* call : {"startup", "settings", "node"}) EXPECT_EQ(reports.value(call), refused) << call;

    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    (void)process->wait_exit(30s);
}

}  // namespace
}  // namespace qm::app
