// The shell and the application from outside: the real quillmere and the test harness under a private X
// server with a window manager, read with the X tools, procfs and signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/main_window.hpp"
#include "app/openers.hpp"
#include "app/page_assets.hpp"
#include "app/shell/page_launcher.hpp"
#include "app/smoke.hpp"
#include "app/startup_checks.hpp"
#include "app/support/scratch_folder.hpp"
#include "app_process.hpp"
#include "media/support/x_server.hpp"
#include "support/test_dirs.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using media::testing::run_x_client;
using media::testing::XServer;
using testing::AppProcess;

// A copy of quillmere in a scratch folder, so that its data folder (beside it) and instance lock are the
// test's alone, as are its HOME and runtime folder.
struct AppCopy : testing::ScratchFolder {
    std::filesystem::path program = folder / "quillmere";
    AppCopy() : ScratchFolder("qm-app") {
        std::filesystem::copy_file(qm::testing::in_binary_dir(QM_QUILLMERE), program);
    }
    std::vector<std::string> environment(const std::string& display) const {
        std::vector<std::string> env{"HOME=" + home().string(), "XDG_RUNTIME_DIR=" + run().string(),
                                     "PATH=/usr/bin:/bin",
                                     "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
        if (!display.empty()) env.push_back("DISPLAY=" + display);
        return env;
    }
    // The shell harness's: this folder is its TMPDIR.
    std::vector<std::string> harness_environment(const XServer& x) const {
        return {"DISPLAY=" + x.display(), "HOME=" + home().string(), "TMPDIR=" + folder.string(),
                "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
    }
};

std::string status_line(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(field, 0) == 0) return line;
    }
    return "";
}

// The limits of the waits for a program with a web view, generous since they are reached only when something
// is wrong: under the sanitizers it starts a web view and its helper processes, which on two loaded cores
// alone has taken more than 15 s; at a load of 40 a page's first report has come after more than 30 s, and
// an end 3.5 s after the moment it was due.
constexpr auto kPageLimit = 120s;
constexpr auto kExitLimit = 60s;

// The window's id once it is mapped, polling the X tools.
std::optional<std::string> wait_for_window(const XServer& x, const std::string& name) {
    const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
    while (std::chrono::steady_clock::now() < deadline) {
        auto info = run_x_client(x, {"xwininfo", "-name", name});
        if (info && info->find("IsViewable") != std::string::npos) return *info;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

TEST(QuillmereWindow, OneFixedUndecoratedWindowHardenedAndClosedWithZero) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy app;
    auto env = app.environment(x->display());
    env.push_back("LD_PRELOAD=" + qm::testing::in_binary_dir(QM_PRELOAD_MARKER));
    auto process = AppProcess::start({app.program.string()}, env);
    ASSERT_TRUE(process);
    auto info = wait_for_window(*x, "Quillmere");
    ASSERT_TRUE(info) << process->error_output();
    EXPECT_NE(info->find("Width: 480"), std::string::npos) << *info;
    EXPECT_NE(info->find("Height: 760"), std::string::npos) << *info;

    auto props =
        run_x_client(*x, {"xprop", "-name", "Quillmere", "WM_NAME", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"});
    ASSERT_TRUE(props) << props.error();
    EXPECT_NE(props->find("WM_NAME(STRING) = \"Quillmere\""), std::string::npos) << *props;
    EXPECT_NE(props->find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << *props;
    EXPECT_NE(props->find("minimum size: 480 by 760"), std::string::npos) << *props;
    EXPECT_NE(props->find("maximum size: 480 by 760"), std::string::npos) << *props;
    // The page context's icon: 32 × 32 pixels.
    auto icon = run_x_client(*x, {"xprop", "-name", "Quillmere", "-notype", "32c", "_NET_WM_ICON"});
    ASSERT_TRUE(icon) << icon.error();
    EXPECT_NE(icon->find("_NET_WM_ICON = 32, 32,"), std::string::npos) << icon->substr(0, 200);

    EXPECT_EQ(status_line(process->pid(), "NoNewPrivs:"), "NoNewPrivs:\t1");
    std::ifstream maps("/proc/" + std::to_string(process->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("qm_preload_marker"), std::string::npos);
    std::ifstream environ("/proc/" + std::to_string(process->pid()) + "/environ");
    const std::string environment((std::istreambuf_iterator<char>(environ)),
                                  std::istreambuf_iterator<char>());
    EXPECT_EQ(environment.find("LD_PRELOAD"), std::string::npos);

    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    EXPECT_EQ(process->wait_exit(kExitLimit), 0) << process->error_output();
}

// What the smoke probe finds on the application's page under the build's policy: inline styles and style
// attributes refused (two reports), the style object allowed, the page drawn.
void expect_page_under_build_policy(const nlohmann::json& page, const std::string& context) {
    EXPECT_EQ(page["backdrop"], "solid") << context;
    EXPECT_EQ(page["styleElementApplied"], false) << context;
    EXPECT_EQ(page["styleAttributeApplied"], false) << context;
    EXPECT_EQ(page["cssomApplied"], true) << context;
    EXPECT_EQ(page["rootRendered"], true) << context;
    ASSERT_EQ(page["violations"].size(), 2u) << context;
    for (const auto& directive : page["violations"])
        EXPECT_TRUE(directive.get<std::string>().starts_with("style-src")) << context;
}

// The smoke run as CI makes it: one report line, its keys as Python sorts them, and the page's values under
// the build's policy (inline styles and style attributes refused, the style object allowed).
TEST(QuillmereSmoke, ReportsThePageUnderTheBuildPolicyAndEndsWithZero) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy app;
    // The program gives its page a fixed 30 s to load, which a sanitized WebKit on a loaded machine can
    // outlast: such a run ends with 3 and "page not ready", and is tried again, up to three runs in all.
    std::optional<AppProcess> process;
    std::optional<int> exit_code;
    for (int run = 0; run < 3; ++run) {
        auto started =
            AppProcess::start({app.program.string(), "--smoke-test"}, app.environment(x->display()));
        ASSERT_TRUE(started);
        process.reset();
        process.emplace(std::move(*started));
        exit_code = process->wait_exit(90s);
        const bool page_late = exit_code == 3 && process->lines().size() == 1 &&
                               process->lines()[0].find("\"page not ready\"") != std::string::npos;
        if (!page_late) break;
    }
    EXPECT_EQ(exit_code, 0) << process->error_output();
    ASSERT_EQ(process->lines().size(), 1u) << process->error_output();
    const std::string line = process->lines()[0];

    auto sorted = AppProcess::start({"/usr/bin/python3", "-c",
                                     "import json,sys;r=json.loads(sys.argv[1]);"
                                     "print(json.dumps(r,sort_keys=True,separators=(',',':'))==sys.argv[1])",
                                     line},
                                    {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(sorted);
    ASSERT_EQ(sorted->wait_exit(10s), 0);
    EXPECT_EQ(sorted->lines(), std::vector<std::string>{"True"}) << line;

    const auto report = nlohmann::json::parse(line);
    expect_page_under_build_policy(report["page"], line);
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["startup"],
              (nlohmann::json{{"failures", nlohmann::json::array()}, {"safe_dll_search", true}}));
    EXPECT_EQ(report["panel"], (nlohmann::json{{"affinity", 17}, {"visible", true}}));
    EXPECT_GT(report["ready_ms"].get<double>(), 0.0);
    const auto& after = report["after_ready"];
    // WebKit's script engine puts its own fault handler in place once the page runs (README, known limits).
    EXPECT_TRUE(after["crash_filter_installed"].is_boolean()) << line;
    EXPECT_EQ(after["mitigations"][0], (nlohmann::json{{"flags", {{"Ok", 1}}}, {"policy", "ImageLoad"}}));
    EXPECT_EQ(after["wer_flags"], (nlohmann::json{{"Ok", 1}})) << line;
}

// The same page with the same policy header from a loopback python server, in Debian's chromium: the probe,
// run as the window runs it, finds the same.
TEST(QuillmereSmoke, ChromiumFindsTheSameOnThePageServedWithItsPolicy) {
    AppCopy scratch;
    auto server = AppProcess::start(
        {"/usr/bin/python3", "-c",
         "import functools,http.server,sys\n"
         "class Page(http.server.SimpleHTTPRequestHandler):\n"
         " def end_headers(self):\n"
         "  self.send_header('Content-Security-Policy',sys.argv[2]);super().end_headers()\n"
         " def log_message(self,*args): pass\n"
         "s=http.server.ThreadingHTTPServer(('127.0.0.1',0),functools.partial(Page,directory=sys.argv[1]))\n"
         "print(s.server_address[1],flush=True);s.serve_forever()\n",
         qm::testing::in_binary_dir(QM_PAGE_DIST), serve_page_asset("/index.html").content_security_policy},
        {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(server);
    auto port = server->wait_for_line([](const std::string& line) { return !line.empty(); }, 30s);
    ASSERT_TRUE(port) << server->error_output();
    auto browser = AppProcess::start(
        {QM_NODE, qm::testing::source_dir() + "/tests/app/shell/smoke_in_chromium.mjs",
         qm::testing::source_dir() + "/web/node_modules/playwright-core",
         "http://127.0.0.1:" + *port + "/index.html", backdrop_script("solid"), smoke_probe_script()},
        {"PATH=/usr/bin:/bin", "HOME=" + (scratch.folder / "home").string(),
         "TMPDIR=" + scratch.folder.string()});
    ASSERT_TRUE(browser);
    ASSERT_EQ(browser->wait_exit(240s), 0) << browser->error_output();
    ASSERT_FALSE(browser->lines().empty());
    const std::string line = browser->lines().back();
    expect_page_under_build_policy(nlohmann::json::parse(line, nullptr, false), line);
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A start loads the late stores (an unusable layouts file set aside, with its line) and points the link
// scheme at itself in the test's own XDG folders: the desktop tools accept the entry and name it the default.
// A second start finds its registration gone and makes it again.
TEST(QuillmereSetup, TheLateStoresAndTheLinkSchemeAtStart) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy app;
    const auto data = app.folder / "Quillmere-data";
    std::filesystem::create_directories(data);
    std::ofstream(data / "layouts.json") << "not json";
    auto env = app.environment(x->display());
    for (const char* text : {"XDG_DATA_HOME=xdg-data", "XDG_CONFIG_HOME=xdg-config", "XDG_DATA_DIRS=none",
                             "XDG_CONFIG_DIRS=none"}) {
        const std::string variable = text;
        const auto equals = variable.find('=');
        env.push_back(variable.substr(0, equals + 1) + (app.folder / variable.substr(equals + 1)).string());
    }
    const auto entry = app.folder / "xdg-data" / "applications" / "app.quillmere.join.desktop";
    for (int start = 0; start < 2; ++start) {
        std::filesystem::remove(entry);
        auto process = AppProcess::start({app.program.string()}, env);
        ASSERT_TRUE(process);
        ASSERT_TRUE(wait_for_window(*x, "Quillmere")) << process->error_output();
        for (int i = 0; i < 600 && !std::filesystem::exists(entry); ++i) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(std::filesystem::exists(entry)) << start << process->error_output();
        ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
        EXPECT_EQ(process->wait_exit(kExitLimit), 0) << process->error_output();
        if (start == 0) {
            EXPECT_NE(
                process->error_output().find("Quillmere: the layouts file was unusable and starts empty\n"),
                std::string::npos)
                << process->error_output();
            EXPECT_EQ(file_text(data / "layouts.json.bad"), "not json");
        }
    }
    EXPECT_EQ(
        file_text(entry),
        "[Desktop Entry]\nType=Application\nName=Quillmere\nComment=Opens Quillmere join links\nExec=\"" +
            app.program.string() +
            "\" --deep-link %u\nNoDisplay=true\nTerminal=false\nMimeType=x-scheme-handler/quillmere;\n");
    auto validate = AppProcess::start({"/usr/bin/desktop-file-validate", entry.string()}, env);
    ASSERT_TRUE(validate);
    EXPECT_EQ(validate->wait_exit(20s), 0) << validate->error_output();
    EXPECT_EQ(validate->lines(), std::vector<std::string>{}) << validate->error_output();
    auto query =
        AppProcess::start({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quillmere"}, env);
    ASSERT_TRUE(query);
    EXPECT_EQ(query->wait_exit(20s), 0) << query->error_output();
    EXPECT_EQ(query->lines(), std::vector<std::string>{"app.quillmere.join.desktop"});
    EXPECT_NE(file_text(data / "created.json").find("\"created\""), std::string::npos)
        << file_text(data / "created.json");
}

// The removal mode proves its token against the running file (Python reads the file's identity), then finds
// no firewall rule on Linux: 1. Another file, even a byte-for-byte copy, is 3; a hard link is the same file.
TEST(QuillmereRemoval, TheTokenMustNameTheRunningFile) {
    AppCopy app;
    const auto link = app.folder / "hard-link";
    std::filesystem::create_hard_link(app.program, link);
    const auto token_of = [](const std::filesystem::path& path) {
        auto python =
            AppProcess::start({"/usr/bin/python3", "-c",
                               "import os,sys;s=os.stat(sys.argv[1]);"
                               "print(s.st_dev.to_bytes(8,'big').hex()+s.st_ino.to_bytes(16,'big').hex())",
                               path.string()},
                              {"PATH=/usr/bin:/bin"});
        if (!python || python->wait_exit(std::chrono::seconds(10)) != 0 || python->lines().empty())
            return std::string();
        return python->lines()[0];
    };
    struct Case {
        std::filesystem::path token_of;
        std::filesystem::path run;
        int code;
    };
    const Case cases[] = {{app.program, app.program, 1},
                          {qm::testing::in_binary_dir(QM_QUILLMERE), app.program, 3},
                          {app.program, link, 1}};
    for (const auto& c : cases) {
        const std::string token = token_of(c.token_of);
        ASSERT_EQ(token.size(), 48u);
        auto process =
            AppProcess::start({c.run.string(), "--remove-firewall-rules", token}, app.environment(""));
        ASSERT_TRUE(process);
        EXPECT_EQ(process->wait_exit(std::chrono::seconds(20)), c.code)
            << c.token_of << process->error_output();
        EXPECT_EQ(process->error_output(), "") << c.token_of;
    }
}

// The release page goes to the desktop's default https handler: a fake one, named the default in the
// test's own XDG folders, records the address it was started with.
// The values of some environment variables, put back (or removed again) when it goes.
class EnvironmentSaved {
  public:
    EnvironmentSaved(std::initializer_list<const char*> names) {
        for (const char* name : names) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    EnvironmentSaved(const EnvironmentSaved&) = delete;
    EnvironmentSaved& operator=(const EnvironmentSaved&) = delete;
    ~EnvironmentSaved() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PageLauncher, TheDefaultHttpsHandlerGetsTheAddress) {
    AppCopy app;
    const auto data = app.folder / "data";
    const auto config = app.folder / "config";
    const auto record = app.folder / "address";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    const auto script = app.folder / "record.sh";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << record.string() << ".tmp && mv "
                          << record.string() << ".tmp " << record.string() << "\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    std::ofstream(data / "applications" / "qm-fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=qm-fake-browser.desktop\n";
    // Put back at the end: a window manager that a later test starts finds its own configuration there.
    const EnvironmentSaved saved{"XDG_DATA_HOME", "XDG_DATA_DIRS", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"};
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (app.folder / "none").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (app.folder / "none").c_str(), 1);

    const std::string address = "https://example.invalid/releases/tag/v1.2.0?x=1&y=2";
    ASSERT_TRUE(PageOpener(shell::launch_default_for_uri).open_page(address).wait_blocking().value_or(false));
    std::string recorded;
    for (int i = 0; i < 200 && recorded.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        std::ifstream in(record);
        recorded.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(recorded, address);
    EXPECT_FALSE(PageOpener(shell::launch_default_for_uri)
                     .open_page("qm-no-such-scheme:x")
                     .wait_blocking()
                     .value_or(false));
}

TEST(QuillmereWindow, SignalsEndItAsExitRequestsOrCrashes) {
    QM_START_X_SERVER(x, {.window_manager = true});
    struct Case {
        int signal_number;
        int status;
    };
    for (const Case c : {Case{SIGTERM, 0}, Case{SIGINT, 0}, Case{SIGSEGV, 173}}) {
        AppCopy app;
        auto process = AppProcess::start({app.program.string()}, app.environment(x->display()));
        ASSERT_TRUE(process);
        ASSERT_TRUE(wait_for_window(*x, "Quillmere")) << process->error_output();
        ::kill(process->pid(), c.signal_number);
        EXPECT_EQ(process->wait_exit(kExitLimit), c.status) << c.signal_number << process->error_output();
    }
}

TEST(QuillmereWindow, WithoutADisplayItSaysSoAndEndsWithOne) {
    AppCopy app;
    auto process = AppProcess::start({app.program.string()}, app.environment(""));
    ASSERT_TRUE(process);
    EXPECT_EQ(process->wait_exit(kExitLimit), 1);
    EXPECT_NE(process->error_output().find("Quillmere failed: webview shell: cannot open display"),
              std::string::npos)
        << process->error_output();
}

TEST(QuillmereWindow, NoRunPathInTheProgram) {
    auto process = AppProcess::start({"/usr/bin/readelf", "-d", qm::testing::in_binary_dir(QM_QUILLMERE)},
                                     {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(process);
    ASSERT_EQ(process->wait_exit(10s), 0);
    for (const auto& line : process->lines()) {
        EXPECT_EQ(line.find("RPATH"), std::string::npos) << line;
        EXPECT_EQ(line.find("RUNPATH"), std::string::npos) << line;
    }
}

// A loopback server that only counts who connects.
struct CountingServer {
    int fd{-1};
    int port{0};
    CountingServer() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd, 8);
        socklen_t size = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~CountingServer() { ::close(fd); }
    bool reached() const {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

// The application page's policy as the Part's directives and a hash computed by Python over the page's
// script, independently of our own hashing.
std::string expected_page_policy() {
    std::string script;
    for (const auto& entry :
         std::filesystem::directory_iterator(qm::testing::in_binary_dir(QM_PAGE_DIST) + "/assets")) {
        if (entry.path().extension() == ".js") script = entry.path().string();
    }
    auto hashing = AppProcess::start({"/usr/bin/python3", "-c",
                                      "import "
                                      "base64,hashlib,sys;print(base64.b64encode(hashlib.sha256(open(sys."
                                      "argv[1],'rb').read()).digest()).decode())",
                                      script},
                                     {"PATH=/usr/bin:/bin"});
    if (!hashing || hashing->wait_exit(10s) != 0 || hashing->lines().empty()) return "(no hash)";
    return "default-src 'none'; script-src 'self' 'sha256-" + hashing->lines()[0] +
           "'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'none'; object-src "
           "'none'; "
           "base-uri 'none'; frame-ancestors 'none'; form-action 'none'";
}

TEST(ShellHarness, CallsEventsPolicyAndTheOriginRuleFromThePage) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy scratch;
    CountingServer loopback;
    const std::string payload = R"({"name":"</script><b>x</b>\u2028","n":1})";
    auto process = AppProcess::start(
        {qm::testing::in_binary_dir(QM_SHELL_HARNESS), "--page-dir",
         qm::testing::source_dir() + "/tests/app/shell/page", "--real-policy",
         // A test's stand-in for the bridge is refused without an automation session: the reports below
         // come through the shell's own bridge.
         "--bridge-stand-in", qm::testing::source_dir() + "/tests/app/shell/page/bridge_stand_in.js", "--url",
         "qmapp://app/index.html?port=" + std::to_string(loopback.port), "--emit", "test-event", payload},
        scratch.harness_environment(*x));
    ASSERT_TRUE(process);
    auto event = process->wait_for_line(
        [](const std::string& l) { return l.find("\"report\":\"event\"") != std::string::npos; }, kPageLimit);
    ASSERT_TRUE(event) << process->error_output();
    // The window's own lines are waited for as well: they come in no fixed order with the page's reports. The
    // page sets its location and reports "ready" in one go; the navigation's refusal is decided once the web
    // process gets to it, which on a loaded machine can be after the event that answers "ready" came back.
    const std::string loaded = "loaded qmapp://app/index.html?port=" + std::to_string(loopback.port);
    for (const std::string& wanted : {std::string("refused https://example.com/away"), loaded}) {
        EXPECT_TRUE(process->wait_for_line([&](const std::string& l) { return l == wanted; }, kPageLimit))
            << wanted;
    }

    std::map<std::string, nlohmann::json> reports;
    for (const auto& line : process->lines()) {
        if (line.rfind("call app_command ", 0) != 0) continue;
        auto args = nlohmann::json::parse(line.substr(17), nullptr, false);
        if (args.is_object() && args.contains("report")) reports[args["report"]] = args["value"];
    }
    EXPECT_EQ(reports["echo"], nlohmann::json::parse(R"({"resolved":{"value":5}})"));
    EXPECT_EQ(reports["rejection"],
              nlohmann::json::parse(R"({"rejected":"busy","kind":"string","isError":false})"));
    EXPECT_EQ(reports["not-admitted"]["rejected"], "command open_devtools is not allowed");
    EXPECT_EQ(reports["not-admitted"]["isError"], false);
    EXPECT_EQ(reports["fetch"], "blocked");
    EXPECT_FALSE(loopback.reached());
    EXPECT_EQ(reports["policy"], expected_page_policy());
    EXPECT_EQ(reports["missing-image"], false);
    EXPECT_EQ(reports["window-open"], true);
    EXPECT_EQ(reports["event"], nlohmann::json::parse(payload));  // the payload arrives as it was sent
    EXPECT_FALSE(reports.contains("ended-listener"));

    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    EXPECT_EQ(process->wait_exit(kExitLimit), 0);
}

// The "Save diagnostics" dialog answered by xdotool as a user would: a typed path is the answer, Escape is
// none, it is owned by the main window, and its thread has ended when each call returns.
TEST(ShellHarness, TheSaveDialogGivesTheTypedPathOrNoneAndItsThreadEnds) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy scratch;
    auto process = AppProcess::start({qm::testing::in_binary_dir(QM_SHELL_HARNESS), "--page-dir",
                                      qm::testing::source_dir() + "/tests/app/shell/page", "--save-dialog",
                                      "quillmere-diagnostics-20260101-000000.txt"},
                                     scratch.harness_environment(*x));
    ASSERT_TRUE(process);
    const auto wait_for_dialog = [&]() -> std::string {
        const auto deadline = std::chrono::steady_clock::now() + kPageLimit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto found =
                run_x_client(*x, {"xdotool", "search", "--onlyvisible", "--name", "^Save diagnostics$"});
            if (found && !found->empty()) return found->substr(0, found->find('\n'));
            std::this_thread::sleep_for(100ms);
        }
        return "";
    };
    const auto wait_for_answer = [&](std::size_t round, std::chrono::milliseconds limit = 60s) {
        std::vector<std::string> answers;
        process->wait_for_line(
            [&](const std::string& line) {
                if (line.rfind("chosen ", 0) == 0 || line.rfind("diag-save threads ", 0) == 0)
                    answers.push_back(line);
                return answers.size() == 2 * round;
            },
            limit);
        return answers;
    };

    const std::string first = wait_for_dialog();
    ASSERT_FALSE(first.empty()) << process->error_output();
    auto owner = run_x_client(*x, {"xprop", "-id", first, "WM_TRANSIENT_FOR"});
    ASSERT_TRUE(owner);
    EXPECT_NE(owner->find("window id #"), std::string::npos) << *owner;
    const auto target = scratch.folder / "chosen-report.txt";
    ASSERT_TRUE(
        run_x_client(*x, {"xdotool", "windowactivate", "--sync", first, "key", "--delay", "50", "ctrl+a"}));
    ASSERT_TRUE(run_x_client(*x, {"xdotool", "type", "--delay", "30", target.string()}));
    ASSERT_TRUE(run_x_client(*x, {"xdotool", "key", "--delay", "50", "Return"}));
    auto answers = wait_for_answer(1);
    ASSERT_EQ(answers.size(), 2u) << process->error_output();
    EXPECT_EQ(answers[0], "chosen " + target.string());
    EXPECT_EQ(answers[1], "diag-save threads 0");

    // The second dialog may be mapped before it takes keys: Escape again until it answers.
    for (int attempt = 0; attempt < 10 && answers.size() < 4; ++attempt) {
        const std::string second = wait_for_dialog();
        ASSERT_FALSE(second.empty()) << process->error_output();
        (void)run_x_client(*x,
                           {"xdotool", "windowactivate", "--sync", second, "key", "--delay", "50", "Escape"});
        answers = wait_for_answer(2, 5s);
    }
    ASSERT_EQ(answers.size(), 4u) << process->error_output();
    EXPECT_EQ(answers[2], "chosen none");
    EXPECT_EQ(answers[3], "diag-save threads 0");
    EXPECT_FALSE(std::filesystem::exists(target)) << "the dialog only chooses";

    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    EXPECT_EQ(process->wait_exit(kExitLimit), 0);
}

// The start-up checks' boxes on a presented runtime: an older WebKitGTK is its box alone, also when the
// codecs are missing too; a No ends the start with the check's error, a Yes first opens the page or shows the
// packages. Answered with the window manager's close (No) or the box's Alt+Y (Yes).
TEST(ShellHarness, StartUpChecksShowTheirBoxAndEndTheStart) {
    QM_START_X_SERVER(x, {.window_manager = true});
    struct Case {
        const char* present;
        bool yes;
        std::string asked;
        std::string answered;  // the line after the answer, or "" for none
        std::string error;
    };
    const Case cases[] = {
        {"old-runtime", false,
         "asked Quillmere needs Microsoft Edge WebView2, which is not installed on this PC.", "",
         "Quillmere failed: WebView2 is not installed\n"},
        {"both", true, "asked Quillmere needs Microsoft Edge WebView2, which is not installed on this PC.",
         "open " + std::string(kWebRuntimePage), "Quillmere failed: WebView2 is not installed\n"},
        {"missing-codecs", true,
         "asked Quillmere needs the Windows Media Feature Pack, which this edition of Windows (an \"N\" "
         "edition) doesn't include.",
         "shown " + std::string(kMediaPackagesText),
         "Quillmere failed: not installed: libx264 encoder, h264 decoder\n"},
    };
    for (const auto& c : cases) {
        AppCopy scratch;
        auto process =
            AppProcess::start({qm::testing::in_binary_dir(QM_SHELL_HARNESS), "--startup-check", c.present},
                              scratch.harness_environment(*x));
        ASSERT_TRUE(process);
        auto box = wait_for_window(*x, "Quillmere");
        ASSERT_TRUE(box) << c.present << process->error_output();
        auto type = run_x_client(*x, {"xprop", "-name", "Quillmere", "_NET_WM_WINDOW_TYPE"});
        ASSERT_TRUE(type) << type.error();
        EXPECT_NE(type->find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << *type;
        if (c.yes) {
            // To the focused window, which the box becomes soon after it is mapped: pressed until it answers.
            for (int press = 0; press < 20; ++press) {
                ASSERT_TRUE(run_x_client(*x, {"xdotool", "key", "--clearmodifiers", "alt+y"}));
                if (process->wait_exit(1s)) break;
            }
        } else {
            ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
        }
        EXPECT_EQ(process->wait_exit(kExitLimit), 1) << c.present << process->error_output();
        std::vector<std::string> expected{c.asked};
        if (!c.answered.empty()) expected.push_back(c.answered);
        EXPECT_EQ(process->lines(), expected) << c.present;
        EXPECT_EQ(process->error_output(), c.error) << c.present;
    }
}

TEST(ShellHarness, AHungStopEndsAtTheWatchdogWithTheRequestsCode) {
    QM_START_X_SERVER(x, {.window_manager = true});
    AppCopy scratch;
    auto process = AppProcess::start({qm::testing::in_binary_dir(QM_SHELL_HARNESS), "--hang-stop",
                                      "--page-dir", qm::testing::source_dir() + "/tests/app/shell/page"},
                                     scratch.harness_environment(*x));
    ASSERT_TRUE(process);
    ASSERT_TRUE(wait_for_window(*x, "Quillmere")) << process->error_output();
    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    const auto closed = std::chrono::steady_clock::now();
    // The window goes at once; the process stays until the watchdog ends it, no sooner than its 8 s after the
    // close. How much later depends on the machine's load (which of the two delays the watchdog takes is the
    // exit path's own suite's).
    EXPECT_EQ(process->wait_exit(5s), std::nullopt) << process->error_output();
    EXPECT_EQ(process->wait_exit(kExitLimit), 0) << process->error_output();
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 8s);
}

}  // namespace
}  // namespace qm::app
