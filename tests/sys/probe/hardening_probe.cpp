// A program that hardens itself as the application does, then does what its first argument says, so that the
// tests can look at a hardened process from outside:
//   report [marker]   print the report lines, then "nnp=", "dumpable=", "core=", "preload=", "marker=" lines
//   wait              print "ready" and wait for standard input to close
//   exec PROGRAM ...  run PROGRAM (to see which descriptors a child inherits)
//   overflow-thread   overflow the stack of a named thread
//   throw             let an exception escape main
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sys/hardening.hpp"
#include "sys/thread.hpp"

namespace {

std::string status_field(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name, 0) == 0) return line.substr(line.find_first_not_of(" \t", std::strlen(name)));
    }
    return "?";
}

bool maps_mention(const std::string& marker) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(marker) != std::string::npos) return true;
    }
    return false;
}

volatile int overflow_sink = 0;

// Recurses until the stack runs out (the sink is never negative, so the end is never reached).
[[gnu::noinline]] int recurse(int depth) {
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    overflow_sink = overflow_sink + 1;
    if (overflow_sink < 0) return 0;
    return recurse(depth + 1) + frame[0];
}

}  // namespace

int main(int argc, char** argv) {
    const auto report = qm::sys::harden_process(argv);
    const std::string mode = argc > 1 ? argv[1] : "report";
    if (mode == "report") {
        for (const auto& line : qm::sys::hardening_report_lines(report)) std::cout << "line=" << line << "\n";
        rlimit core{};
        ::getrlimit(RLIMIT_CORE, &core);
        std::cout << "nnp=" << status_field("NoNewPrivs:") << "\n"
                  << "dumpable=" << ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) << "\n"
                  << "core=" << core.rlim_cur << "/" << core.rlim_max << "\n"
                  << "preload=" << (std::getenv("LD_PRELOAD") ? "set" : "unset") << "\n"
                  << "handlers=" << qm::sys::crash_handlers_installed() << "\n";
        if (argc > 2) std::cout << "marker=" << maps_mention(argv[2]) << "\n";
        return 0;
    }
    if (mode == "wait") {
        std::cout << "ready" << std::endl;
        std::string rest;
        std::getline(std::cin, rest);
        return 0;
    }
    if (mode == "exec" && argc > 2) {
        ::execv(argv[2], argv + 2);
        return 127;
    }
    if (mode == "overflow-thread") {
        auto thread = qm::sys::NamedThread::start("media-overflow", [] { recurse(0); });
        if (thread) (void)thread->join();
        return 0;
    }
    if (mode == "throw") throw std::runtime_error("escaped");
    return 2;
}
