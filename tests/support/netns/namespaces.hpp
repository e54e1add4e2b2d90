#pragma once
// Pieces shared by the suites that build small networks out of named network namespaces (`ip netns`):
// entering and leaving a namespace from one thread, running a command inside one, the shell fragment for a
// veth pair, and Debian's miniupnpd run as a router in a namespace. They need root, iproute2 and nftables
// (require_namespace_facilities); the labs that use them own the namespaces and remove them.
//
// Guarantees: a thread that `run_inside` moved into a namespace is back in its own when the call returns,
// also when the body returned early; a `MiniupnpdProcess` that started is stopped and reaped when it goes,
// and ends with the test process even when that is killed (parent-death signal).

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/facility.hpp"

namespace qm::testing::netns {

// What a namespace lab needs of the machine; the caller checks HasFatalFailure() || IsSkipped() afterwards.
inline void require_namespace_facilities() {
    QM_REQUIRE_FACILITY("network namespaces", ::geteuid() == 0, "run the suite as root");
    QM_REQUIRE_FACILITY("ip", std::filesystem::exists("/usr/bin/ip") || std::filesystem::exists("/sbin/ip"),
                        qm::testing::package("iproute2"));
    QM_REQUIRE_FACILITY("nft", std::filesystem::exists("/usr/sbin/nft"), qm::testing::package("nftables"));
}

// Whether /bin/sh ran `script` to a zero exit status.
bool shell(const std::string& script);
// The whole file, or nothing when it cannot be read.
std::string read_text(const std::filesystem::path& path);

// Moves the calling thread into the named namespace (as made by `ip netns add`); false when it cannot.
bool enter(const std::string& name);
// Runs `body` with the calling thread inside the named namespace, then returns it to the namespace it was
// in. False when either move failed (the body does not run when the first one did).
bool run_inside(const std::string& name, const std::function<void()>& body);
// `command` run by the shell inside the named namespace: its standard output and error.
std::string run_in(const std::string& name, const std::string& command);

// The shell commands that make a veth pair between two namespaces, with an address on each end, both up.
std::string veth_pair(const std::string& left_ns, const std::string& left, const std::string& left_address,
                      const std::string& right_ns, const std::string& right, const std::string& right_address);

// miniupnpd (UPnP IGD and NAT-PMP) in the foreground inside a namespace, its output in a log file.
class MiniupnpdProcess {
  public:
    MiniupnpdProcess() = default;
    ~MiniupnpdProcess() { stop(); }
    MiniupnpdProcess(const MiniupnpdProcess&) = delete;
    MiniupnpdProcess& operator=(const MiniupnpdProcess&) = delete;

    // Starts it with `config` inside `name` and waits up to 5 s until `ready(log text)` holds. Empty on
    // success, else what went wrong (with the log when it ended or never got ready).
    std::string start(const std::string& name, const std::filesystem::path& config, const std::filesystem::path& log,
                      const std::function<bool(const std::string&)>& ready);
    // Ends it (SIGTERM) and reaps it; nothing when it does not run.
    void stop();

  private:
    pid_t pid_{-1};
};

}  // namespace qm::testing::netns
