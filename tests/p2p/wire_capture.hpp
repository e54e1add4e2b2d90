#pragma once
// Capturing loopback UDP with tshark and reading the capture back, decrypted with a TLS key log. Every
// child process runs in a process group of its own and is killed with it on every path; every wait has a
// real-time guard so that a hung tshark fails the test instead of hanging CI.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::p2p::testing::wire {

// Generous: at a load of 55 tshark once took over 30 s to start capturing.
constexpr std::chrono::seconds kGuard{120};

// A fresh directory under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    static std::expected<TempDir, std::string> create();
    TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// A child process with stdin from /dev/null and its stdout and stderr on pipes.
class Child {
  public:
    // Starts argv (a bare name is Debian's program, by its whole path as its own name); fails with the reason
    // when the program cannot be started (ENOENT: not installed).
    static std::expected<Child, std::string> spawn(const std::vector<std::string>& argv);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    ~Child();  // kills the whole group if it still runs

    // Waits until output arrives, the child exits or `deadline` passes, and takes in what arrived.
    void pump(std::chrono::steady_clock::time_point deadline);
    // Waits (draining both pipes) for the exit status; nullopt when the guard ran out (the group is killed).
    std::optional<int> wait_exit(std::chrono::steady_clock::duration guard = kGuard);
    void signal(int sig);
    bool running() const { return pid_ > 0; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    Child(pid_t pid, int out_fd, int err_fd, int pid_fd)
        : pid_(pid), out_fd_(out_fd), err_fd_(err_fd), pid_fd_(pid_fd) {}
    bool reap(bool block);
    void drain_pipes();
    pid_t pid_{-1};
    int out_fd_{-1}, err_fd_{-1}, pid_fd_{-1};
    std::optional<int> status_;
    std::string out_, err_;
};

// A UDP socket on 127.0.0.1 that sends one datagram to itself to mark a point in the capture.
class Marker {
  public:
    static std::expected<Marker, std::string> create();
    Marker(Marker&& other) noexcept : fd_(other.fd_), port_(other.port_) { other.fd_ = -1; }
    Marker& operator=(Marker&&) = delete;
    ~Marker();
    std::uint16_t port() const { return port_; }
    bool send() const;

  private:
    Marker(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    int fd_{-1};
    std::uint16_t port_{0};
};

// One captured UDP datagram: its ports and the values of the requested fields, every occurrence in order
// (a datagram may carry several QUIC packets, each with several frames).
struct Frame {
    std::uint16_t src_port{0};
    std::uint16_t dst_port{0};
    std::map<std::string, std::vector<std::string>> fields;

    const std::vector<std::string>& values(const std::string& field) const;
    std::vector<std::uint64_t> numbers(const std::string& field) const;  // hex (0x…) or decimal
    bool has_number(const std::string& field, std::uint64_t value) const;
};

// How Capture::start's error begins when tshark cannot be started at all (not installed).
inline constexpr std::string_view kTsharkNotStarted = "tshark cannot be started";

// tshark capturing UDP on the loopback interface to a file, for the given ports and its marker's.
class Capture {
  public:
    // Fails with the reason when tshark is missing or cannot capture here (the caller skips);
    // `failed` is set when tshark started but misbehaved (the caller fails).
    static std::expected<Capture, std::string> start(const std::filesystem::path& file,
                                                     const std::vector<std::uint16_t>& ports, bool& failed);
    // Marks the end, waits until tshark has written the mark (and so everything before it), then stops
    // tshark and waits for it to exit. An error text when any of that fails.
    std::optional<std::string> stop();
    // What tshark wrote to its error stream so far: after stop(), its count of packets captured and of
    // those the kernel dropped, if any.
    const std::string& messages() const { return child_.err(); }

  private:
    Capture(Child child, Marker marker) : child_(std::move(child)), marker_(std::move(marker)) {}
    Child child_;
    Marker marker_;
};

// Reads `file` with the key log, decoding the given ports as QUIC; the datagrams in capture order.
std::expected<std::vector<Frame>, std::string> read_capture(const std::filesystem::path& file,
                                                            const std::filesystem::path& keylog,
                                                            const std::vector<std::uint16_t>& quic_ports,
                                                            const std::vector<std::string>& fields);

}  // namespace qm::p2p::testing::wire
