// A clicked join link from outside: the desktop's own tools open it through the scheme registration as the
// program writes it, a second quillmere hands it over the user's hand-off socket, and the running copy (the
// link harness: the program's lock, socket server, inbox and dispatcher, with a fake engine) turns it into
// the engine's addWatch. Python, ss and flock read the running copy's socket and lock from outside.
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/bridge/notices.hpp"
#include "app/shell/scheme_registry.hpp"
#include "app/support/scratch_folder.hpp"
#include "app_process.hpp"
#include "media/support/x_server.hpp"
#include "proto/invite.hpp"
#include "rt/clock.hpp"
#include "support/test_dirs.hpp"

namespace qm::app {
namespace {

using namespace std::chrono_literals;
using media::testing::run_x_client;
using testing::AppProcess;

// A folder of the test's own: a copy of quillmere (its data folder beside it), HOME, the runtime folder that
// holds the hand-off socket, and the XDG data and config homes the desktop's tools read.
struct Scratch : testing::ScratchFolder {
    std::filesystem::path program = folder / "quillmere";
    Scratch() : ScratchFolder("qm-link") {
        std::filesystem::copy_file(qm::testing::in_binary_dir(QM_QUILLMERE), program);
        for (const char* sub : {"xdg-data", "xdg-config"}) std::filesystem::create_directories(folder / sub);
    }
    // No display and no session bus: the second start must not need them, nor may gio start a bus.
    std::vector<std::string> environment() const {
        return {"HOME=" + home().string(),
                "XDG_RUNTIME_DIR=" + run().string(),
                "TMPDIR=" + folder.string(),
                "XDG_DATA_HOME=" + (folder / "xdg-data").string(),
                "XDG_CONFIG_HOME=" + (folder / "xdg-config").string(),
                "XDG_DATA_DIRS=" + (folder / "none").string(),
                "XDG_CONFIG_DIRS=" + (folder / "none").string(),
                "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (folder / "no-bus").string(),
                "GIO_USE_VFS=local",
                "PATH=/usr/bin:/bin",
                "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
    }
};

// A current invite from proto's encoder, as the scheme's deep link.
std::string deep_link() {
    proto::Ticket ticket;
    ticket.peer_id =
        *proto::parse_peer_id_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    ticket.stream_token.bytes.fill(0x5a);
    ticket.expires_at = bridge::unix_now_secs(*rt::real_clock()) + 3600;
    ticket.name = "Alice";
    ticket.addrs = {{proto::IpAddress::v4(11, 0, 0, 1), 7000}};
    auto link = proto::encode_invite(ticket);
    if (!link) return {};
    return std::string(proto::kDeepLinkPrefix) +
           std::string(link->begin() + static_cast<std::ptrdiff_t>(proto::kInviteLinkPrefixBytes), link->end());
}

// Python's one-line answer, or "" when it failed.
std::string python(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& environment, std::chrono::seconds limit = 60s) {
    std::vector<std::string> argv{"/usr/bin/python3", "-c", program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = AppProcess::start(argv, environment);
    if (!process || process->wait_exit(limit) != 0) return "";
    std::string out;
    for (const auto& line : process->lines()) out += (out.empty() ? "" : "\n") + line;
    return out;
}

// The hand-off socket's name from its rule, and one datagram's reply byte for each argument (hex).
constexpr const char* kSendEach =
    "import hashlib,os,socket,sys\n"
    "name=os.path.join(sys.argv[1],'quillmere-'+hashlib.sha256(b'quillmere/instance/1\\x00'"
    "+str(os.getuid()).encode()).hexdigest()[:32])\n"
    "def send(b):\n"
    " s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);s.settimeout(10);s.connect(name)\n"
    " s.send(b);r=s.recv(1);s.close();return r[0] if r else -1\n"
    "print(name);print(' '.join(str(send(bytes.fromhex(h))) for h in sys.argv[2:]))\n";

// Bring-forward requests until one is not accepted: that reply (the copy is exiting), or -1.
constexpr const char* kUntilNotAccepted =
    "import hashlib,os,socket,sys,time\n"
    "name=os.path.join(sys.argv[1],'quillmere-'+hashlib.sha256(b'quillmere/instance/1\\x00'"
    "+str(os.getuid()).encode()).hexdigest()[:32])\n"
    "r=-1\n"
    "for _ in range(300):\n"
    " s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET);s.settimeout(10);s.connect(name)\n"
    " s.send(b'\\x02');r=s.recv(1)[0];s.close()\n"
    " if r!=6: break\n"
    " time.sleep(0.1)\n"
    "print(r)\n";

// Runs gio open as a child subreaper, so that the program gio starts comes back to it when gio ends: one
// line "<name> <exit code>" for each process that ends.
constexpr const char* kOpenAndReap =
    "import ctypes,os,signal,subprocess,sys\n"
    "signal.alarm(150)\n"
    "ctypes.CDLL(None).prctl(36,1,0,0,0)\n"
    "subprocess.Popen(['/usr/bin/gio','open',sys.argv[1]])\n"
    "while True:\n"
    " try: info=os.waitid(os.P_ALL,0,os.WEXITED|os.WNOWAIT)\n"
    " except ChildProcessError: break\n"
    " try: name=open('/proc/%d/comm'%info.si_pid).read().strip()\n"
    " except OSError: name='?'\n"
    " _,status=os.waitpid(info.si_pid,0)\n"
    " print(name,os.waitstatus_to_exitcode(status),flush=True)\n";

TEST(ClickedLink, GioOpenReachesTheRunningCopysEngineAsAddWatch) {
    QM_START_X_SERVER(x, {.window_manager = true});
    Scratch scratch;
    auto harness_env = scratch.environment();
    harness_env.push_back("DISPLAY=" + x->display());
    auto copy = AppProcess::start({qm::testing::in_binary_dir(QM_LINK_HARNESS), "--hang-stop", "--page-dir",
                                   qm::testing::source_dir() + "/tests/app/shell/link_page"},
                                  harness_env);
    ASSERT_TRUE(copy);
    auto data = copy->wait_for_line([](const std::string& l) { return l.starts_with("data "); }, 60s);
    ASSERT_TRUE(data) << copy->error_output();
    const std::filesystem::path lock = data->substr(5) + "/instance.lock";
    // The page has started once its start-up call is answered; from then on the inbox hands out its items.
    ASSERT_TRUE(copy->wait_for_line([](const std::string& l) { return l.starts_with("report startup "); }, 120s))
        << copy->error_output();

    // From outside: the socket under its rule's name is listening, each message gets its reply, and the
    // instance lock is held.
    const auto repeated = [](const std::string& hex, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += hex;
        return out;
    };
    // A link of 512 bytes, one of 513, 600 bytes, bring-forward with a byte too many, an unknown kind.
    const std::string sent = python(kSendEach,
                                    {scratch.run().string(), "01" + repeated("66", 512), "01" + repeated("66", 513),
                                     repeated("01", 600), "0278", "03"},
                                    scratch.environment());
    const auto newline = sent.find('\n');
    ASSERT_NE(newline, std::string::npos) << sent << copy->error_output();
    const std::string socket_name = sent.substr(0, newline);
    EXPECT_EQ(sent.substr(newline + 1), "6 21 21 21 21");
    auto listening = AppProcess::start({"/usr/bin/ss", "-xl"}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(listening);
    ASSERT_EQ(listening->wait_exit(30s), 0);
    bool listed = false;
    for (const auto& line : listening->lines()) listed = listed || line.find(socket_name) != std::string::npos;
    EXPECT_TRUE(listed) << socket_name;
    auto flock = AppProcess::start({"/usr/bin/flock", "-n", lock.string(), "/bin/true"}, {"PATH=/usr/bin:/bin"});
    ASSERT_TRUE(flock);
    EXPECT_EQ(flock->wait_exit(30s), 1) << "the running copy holds " << lock;
    // The queued 512-byte link is no invite: the page is told.
    EXPECT_TRUE(copy->wait_for_line(
        [](const std::string& l) { return l == "report app-notice \"invalidInviteLink\""; }, 60s))
        << copy->error_output();

    // The scheme registered as the program registers it; the desktop's tools name our entry the default.
    shell::XdgSchemeRegistry registry(shell::XdgPlaces{.applications = scratch.folder / "xdg-data" / "applications",
                                                       .config_home = scratch.folder / "xdg-config",
                                                       .desktops = {}});
    ASSERT_TRUE(registry.write_registration(scratch.program));
    auto query = AppProcess::start({"/usr/bin/xdg-mime", "query", "default", "x-scheme-handler/quillmere"},
                                   scratch.environment());
    ASSERT_TRUE(query);
    EXPECT_EQ(query->wait_exit(30s), 0);
    EXPECT_EQ(query->lines(), std::vector<std::string>{"app.quillmere.join.desktop"});

    // The click: gio starts quillmere with the link, which hands it over and ends 0.
    const std::string link = deep_link();
    ASSERT_FALSE(link.empty());
    const std::string ended = python(kOpenAndReap, {link}, scratch.environment(), 180s);
    EXPECT_NE(ended.find("quillmere 0"), std::string::npos) << ended;
    EXPECT_NE(ended.find("gio 0"), std::string::npos) << ended;
    EXPECT_TRUE(copy->wait_for_line([&](const std::string& l) { return l == "engine addWatch " + link; }, 60s))
        << copy->error_output();

    // Exiting: the window goes, the socket still answers (18) until the watchdog ends the process with 0.
    ASSERT_TRUE(run_x_client(*x, {"wmctrl", "-c", "Quillmere"}));
    EXPECT_EQ(python(kUntilNotAccepted, {scratch.run().string()}, scratch.environment()), "18");
    EXPECT_EQ(copy->wait_exit(60s), 0) << copy->error_output();
    for (const auto& line : copy->lines()) {
        EXPECT_FALSE(line.starts_with("report node-event")) << line;  // no engine error reached the page
        if (line.starts_with("engine ")) {
            EXPECT_EQ(line, "engine addWatch " + link);
        }
    }
}

}  // namespace
}  // namespace qm::app
