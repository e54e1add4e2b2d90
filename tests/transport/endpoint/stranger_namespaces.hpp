#pragma once
// Network namespaces for many stranger sources, made by the test inside its private network: a bridge with
// 11.0.100.1/16 in the private network, and one namespace per stranger with 11.0.1.<n>/16 on a veth to the
// bridge and no other route. Endpoints are bound inside a stranger's namespace by entering it on the
// calling thread for the bind only (sockets stay in the namespace they were made in). The namespaces are
// removed when the object goes, also when the test fails.

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "support/debian_tools.hpp"

namespace qm::transport::testing {

inline constexpr const char* kBridgeAddress = "11.0.100.1";

class StrangerNamespaces {
  public:
    explicit StrangerNamespaces(int count) : count_(count), prefix_("qm" + std::to_string(::getpid()) + "s") {
        home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        std::string script =
            "set -e; ip link add qmbr0 type bridge; ip link set qmbr0 up; "
            "ip addr add 11.0.100.1/16 dev qmbr0; for i in $(seq 1 " +
            std::to_string(count) + "); do n=" + prefix_ +
            "$i; ip netns add $n; ip link add qs${i}a type veth peer name qs${i}b netns $n; "
            "ip link set qs${i}a master qmbr0 up; ip -n $n link set lo up; "
            "ip -n $n addr add 11.0.1.$i/16 dev qs${i}b; ip -n $n link set qs${i}b up; done; "
            // No stranger may route anywhere but the bridge's network.
            "test -z \"$(ip -n " +
            prefix_ + "1 route show default)\"";
        made_ = home_ >= 0 && qm::testing::debian_system(script) == 0;
    }
    ~StrangerNamespaces() {
        std::string script = "for i in $(seq 1 " + std::to_string(count_) + "); do ip netns del " + prefix_ +
                             "$i 2>/dev/null; done; ip link del qmbr0 2>/dev/null; true";
        (void)qm::testing::debian_system(script);
        if (home_ >= 0) ::close(home_);
    }
    bool made() const noexcept { return made_; }

    // Runs `f` with the calling thread inside stranger `n`'s namespace (1-based), then returns home.
    bool inside(int n, const std::function<void()>& f) {
        const std::string path = "/run/netns/" + prefix_ + std::to_string(n);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
        ::close(fd);
        if (entered) f();
        return ::setns(home_, CLONE_NEWNET) == 0 && entered;
    }

  private:
    int count_;
    std::string prefix_;
    int home_{-1};
    bool made_{false};
};

}  // namespace qm::transport::testing
