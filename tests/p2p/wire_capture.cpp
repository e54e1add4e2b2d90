/*
 * Drives tshark as a child process, first to record UDP traffic on loopback and then to read the
 * file back, decrypted with a TLS key log, as frames of field values. A capture counts as started
 * once tshark's log says so; to stop, a mark datagram is sent and awaited in tshark's output
 * before the interrupt. Both runs rest on the same child handling, which empties the two output
 * pipes while it waits, so that tshark cannot block on a full one. Descriptors, processes and
 * directories are released by their owners' destructors.
 */
#include "p2p/wire_capture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>
#include <system_error>

#include "support/debian_tools.hpp"

// POSIX leaves this declaration to the program; the spawn below passes it on, so the child gets
// our environment.
extern char** environ;

namespace qm::p2p::testing::wire {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what, int error) {
    return std::string(what) + ": " + std::strerror(error);
}

// Setting -1 makes a second call harmless; otherwise it could close an unrelated descriptor that
// got the same number.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    // getline yields no empty last part, so it is added here: "1\t2\t" gives "1", "2" and "".
    // read_capture() counts columns and relies on this when the last field of a frame is empty.
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

bool contains_line(const std::string& text, const std::string& line) {
    // Whole lines are compared, since a search for "4000\t4000" would also hit "4000\t40001".
    for (const auto& l : split(text, '\n'))
        if (l == line) return true;
    return false;
}

}  // namespace

// ---- TempDir

std::expected<TempDir, std::string> TempDir::create() {
    // mkdtemp replaces the six X in place, so the string holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-wire-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return std::unexpected(errno_text("mkdtemp", errno));
    return TempDir(pattern);
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // The overload with an error code does not throw for a file system error, as a destructor
    // needs.
    std::filesystem::remove_all(path_, ignored);
}

// ---- Child

std::expected<Child, std::string> Child::spawn(const std::vector<std::string>& argv) {
    std::array<int, 2> out{-1, -1}, err{-1, -1};
    // Close-on-exec keeps these descriptors out of other programs we start, where an open write
    // end would hide the end of the output. The copies that dup2 makes as 1 and 2 do not carry the
    // flag.
    if (::pipe2(out.data(), O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe2", errno));
    if (::pipe2(err.data(), O_CLOEXEC) != 0) {
        // Saved first, because the closes may overwrite errno.
        int e = errno;
        close_fd(out[0]);
        close_fd(out[1]);
        return std::unexpected(errno_text("pipe2", e));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own, so that tshark and the capture helper it starts are killed together.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
    // Blocked and ignored signals survive an exec, so both are reset; a tshark that inherited an
    // ignored SIGINT might not react to the one that stop() sends.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // 0 makes the child the leader of a new group whose id is its pid, which is what lets
    // kill(-pid) reach the whole group.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Debian's program by its whole path, as its own name: another tshark first on PATH does not count.
    std::vector<std::string> own = argv;
    if (!own.empty()) own[0] = qm::testing::debian_program(own[0]);
    std::vector<char*> args;
    // The pointers borrow from `own`, which must stay unchanged until the spawn is done.
    for (const auto& a : own) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns the error number itself and need not set errno.
    int spawned = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While we held the write ends, reading would never meet the end of the output.
    close_fd(out[1]);
    close_fd(err[1]);
    if (spawned != 0) {
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(errno_text(argv[0].c_str(), spawned));
    }
    // A pidfd turns readable when the process ends, so one poll can watch the exit and the pipes.
    // The child is not reaped yet, so its pid cannot have been reused.
    int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pid_fd < 0) {
        int e = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        close_fd(out[0]);
        close_fd(err[0]);
        return std::unexpected(errno_text("pidfd_open", e));
    }
    // drain_pipes() reads until nothing is left, which on a blocking pipe would hang.
    for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return Child(pid, out[0], err[0], pid_fd);
}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_),
      out_fd_(other.out_fd_),
      err_fd_(other.err_fd_),
      pid_fd_(other.pid_fd_),
      status_(other.status_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {
    // The source must give up the pid as well as the descriptors, or its destructor would kill the
    // process that now belongs to the new object.
    other.pid_ = -1;
    other.out_fd_ = other.err_fd_ = other.pid_fd_ = -1;
}

// Kills the whole group and then waits for the leader, so no zombie is left behind.
Child::~Child() {
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        reap(true);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pid_fd_);
}

void Child::signal(int sig) {
    // The signal goes to the leader alone, not the group. After reaping pid_ is -1, and kill(-1)
    // would address every process we may signal.
    if (pid_ > 0) ::kill(pid_, sig);
}

// Callers make sure that pid_ is positive, since waitpid(-1) would take any child. A death by
// signal is stored as 128 plus its number, so SIGKILL (9) gives 137.
bool Child::reap(bool block) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (got != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return true;
}

void Child::drain_pipes() {
    std::array<char, 4096> buffer;
    auto drain = [&](int& fd, std::string& into) {
        while (fd >= 0) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n > 0) {
                into.append(buffer.data(), static_cast<std::size_t>(n));
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // The end of the output or a real error closes the pipe; EAGAIN only means that it
                // is empty for now.
                if (n == 0 || errno != EAGAIN) close_fd(fd);
                return;
            }
        }
    };
    drain(out_fd_, out_);
    drain(err_fd_, err_);
}

// Waits once, until there is output, an exit or the deadline, and takes in what came. poll skips
// negative descriptors, so closed pipes and a reaped child drop out of the set.
void Child::pump(Clock::time_point deadline) {
    // The exit is watched through the pidfd, not the pipes' end: a grandchild may hold them open.
    std::array<pollfd, 3> fds{pollfd{out_fd_, POLLIN, 0}, pollfd{err_fd_, POLLIN, 0},
                              pollfd{pid_ > 0 ? pid_fd_ : -1, POLLIN, 0}};
    // Rounded up, since 0.4 ms cut down to 0 would make the callers' loops spin. A negative
    // timeout would mean waiting forever, hence the lower bound of 0.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0)));
    // Time ran out or a signal broke in; callers loop and check their own deadline.
    if (ready <= 0) return;
    drain_pipes();
    if (fds[2].revents) reap(true);
}

// Gives the stored status at once if the child was reaped before, and nullopt if it had to be
// killed when the time was up.
std::optional<int> Child::wait_exit(Clock::duration guard) {
    auto deadline = Clock::now() + guard;
    while (pid_ > 0 && Clock::now() < deadline) pump(deadline);
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        reap(true);
        return std::nullopt;
    }
    drain_pipes();  // what the child wrote before it ended
    return status_;
}

// ---- Marker

std::expected<Marker, std::string> Marker::create() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket", errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port was left at 0, so the kernel picks one and getsockname reads it back. As long as
    // the socket stays bound, the number is taken.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        int e = errno;
        ::close(fd);
        return std::unexpected(errno_text("bind", e));
    }
    return Marker(fd, ntohs(address.sin_port));
}

Marker::~Marker() {
    if (fd_ >= 0) ::close(fd_);
}

// Sends to its own port, so source and destination are the same in the capture, a pair that stop()
// can recognise. Nobody needs to read the datagram, as tshark sees it on lo.
bool Marker::send() const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_);
    const char mark = 'm';
    return ::sendto(fd_, &mark, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 1;
}

// ---- Capture

std::expected<Capture, std::string> Capture::start(const std::filesystem::path& file,
                                                   const std::vector<std::uint16_t>& ports, bool& failed) {
    failed = false;
    auto marker = Marker::create();
    if (!marker) {
        failed = true;
        return std::unexpected(marker.error());
    }
    // With the marker on 40000 and one port 5000 this gives "udp and (port 40000 or port 5000)".
    // Without the marker's port the end mark would be filtered out.
    std::string filter = "udp and (port " + std::to_string(marker->port());
    for (auto port : ports) filter += " or port " + std::to_string(port);
    filter += ")";
    // -P -l with two fields prints each datagram's ports as soon as it is in the file: that is how stop()
    // learns that everything before the end mark was written.
    auto child =
        Child::spawn({"tshark", "--log-level", "message", "-n", "-i", "lo", "-f", filter, "-w", file.string(),
                      "-P", "-l", "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport"});
    // `failed` stays false when tshark could not be started, as it does below when permission is
    // missing; the other errors set it.
    if (!child) return std::unexpected(std::string(kTsharkNotStarted) + " (" + child.error() + ")");
    // Ready once the capture helper reported its file (a message-level log line, hence --log-level): by
    // then the device is open with the filter set. "Capturing on" comes earlier, before the device is open.
    auto deadline = Clock::now() + kGuard;
    while (child->err().find("Capture started") == std::string::npos) {
        if (Clock::now() >= deadline) {
            failed = true;
            return std::unexpected("tshark did not start capturing in time; stderr: " + child->err());
        }
        child->pump(deadline);
        if (!child->running()) {
            // The child is already reaped here; the call fetches its status and drains the last of
            // stderr for the message.
            auto status = child->wait_exit();
            std::string why = "tshark cannot capture on lo (exit " +
                              (status ? std::to_string(*status) : std::string("?")) + "): " + child->err();
            // Leaving out the first letter matches both "Permission" and "permission".
            bool permission = child->err().find("ermission") != std::string::npos ||
                              child->err().find("not permitted") != std::string::npos;
            failed = !permission;
            return std::unexpected(why);
        }
    }
    return Capture(std::move(*child), std::move(*marker));
}

std::optional<std::string> Capture::stop() {
    if (!marker_.send()) return "the end mark could not be sent";
    // tshark separates fields by a tab unless told otherwise, so a marker on 40000 shows as
    // "40000\t40000".
    std::string mark = std::to_string(marker_.port()) + "\t" + std::to_string(marker_.port());
    auto deadline = Clock::now() + kGuard;
    while (!contains_line(child_.out(), mark)) {
        if (Clock::now() >= deadline) return "tshark never showed the end mark; stderr: " + child_.err();
        child_.pump(deadline);
        if (!child_.running()) return "tshark ended before the end mark; stderr: " + child_.err();
    }
    child_.signal(SIGINT);  // tshark stops the capture helper, which closes the file
    auto status = child_.wait_exit();
    if (!status) return "tshark did not exit after SIGINT";
    if (*status != 0) return "tshark exited with " + std::to_string(*status) + "; stderr: " + child_.err();
    return std::nullopt;
}

// ---- Reading

const std::vector<std::string>& Frame::values(const std::string& field) const {
    // Static, so that the returned reference stays valid for a field that the frame does not have.
    static const std::vector<std::string> none;
    auto it = fields.find(field);
    return it == fields.end() ? none : it->second;
}

std::vector<std::uint64_t> Frame::numbers(const std::string& field) const {
    std::vector<std::uint64_t> out;
    // Base 0 goes by the prefix: "0x1f" gives 31 and "17" gives 17. Text that is not a number
    // makes stoull throw.
    for (const auto& v : values(field)) out.push_back(std::stoull(v, nullptr, 0));
    return out;
}

bool Frame::has_number(const std::string& field, std::uint64_t value) const {
    auto all = numbers(field);
    return std::find(all.begin(), all.end(), value) != all.end();
}

std::expected<std::vector<Frame>, std::string> read_capture(const std::filesystem::path& file,
                                                            const std::filesystem::path& keylog,
                                                            const std::vector<std::uint16_t>& quic_ports,
                                                            const std::vector<std::string>& fields) {
    // Asks for every occurrence of a field, joined by "|", with tabs between fields. The two ports
    // come first, so the requested fields start at column 2.
    std::vector<std::string> argv{
        "tshark", "-n",           "-r", file.string(),  "-o", "tls.keylog_file:" + keylog.string(),
        "-T",     "fields",       "-E", "separator=/t", "-E", "aggregator=|",
        "-E",     "occurrence=a", "-e", "udp.srcport",  "-e", "udp.dstport"};
    for (auto port : quic_ports) {
        argv.push_back("-d");
        // Has tshark decode these ports as QUIC instead of leaving the protocol to its own guess.
        argv.push_back("udp.port==" + std::to_string(port) + ",quic");
    }
    for (const auto& f : fields) {
        argv.push_back("-e");
        argv.push_back(f);
    }
    auto child = Child::spawn(argv);
    if (!child) return std::unexpected(child.error());
    auto status = child->wait_exit();
    if (!status) return std::unexpected("tshark -r did not finish");
    if (*status != 0)
        return std::unexpected("tshark -r exited with " + std::to_string(*status) + ": " + child->err());
    std::vector<Frame> frames;
    // For one requested field, the line "5000\t6000\t1|2" becomes a frame from port 5000 to 6000
    // with the values "1" and "2".
    for (const auto& line : split(child->out(), '\n')) {
        if (line.empty()) continue;
        auto columns = split(line, '\t');
        if (columns.size() != fields.size() + 2) return std::unexpected("unexpected tshark line: " + line);
        Frame frame;
        frame.src_port = static_cast<std::uint16_t>(std::stoul(columns[0]));
        frame.dst_port = static_cast<std::uint16_t>(std::stoul(columns[1]));
        auto ours = [&](std::uint16_t port) {
            return std::find(quic_ports.begin(), quic_ports.end(), port) != quic_ports.end();
        };
        if (!ours(frame.src_port) && !ours(frame.dst_port)) continue;  // the end mark
        for (std::size_t i = 0; i < fields.size(); ++i)
            frame.fields[fields[i]] =
                columns[i + 2].empty() ? std::vector<std::string>{} : split(columns[i + 2], '|');
        frames.push_back(std::move(frame));
    }
    return frames;
}

}  // namespace qm::p2p::testing::wire
