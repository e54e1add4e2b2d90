// The program's entry: hardening first, then the command line, then the run.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <variant>
#include <vector>

#include "app/firewall_removal.hpp"
#include "app/launch_mode.hpp"
#include "app/run.hpp"
#include "app/shell/web_shell.hpp"
#include "app/update_start.hpp"
#include "sys/hardening.hpp"

int main(int argc, char** argv) {
    // An X server, sound server or peer that goes away mid-write must come back as EPIPE to the code that
    // wrote, which handles it, and not end the whole program.
    std::signal(SIGPIPE, SIG_IGN);
    const qm::sys::HardeningReport report = qm::sys::harden_process(argv);
    for (const auto& line : qm::sys::hardening_report_lines(report)) {
        std::fprintf(stderr, "Quillmere hardening: %s\n", line.c_str());
    }
    std::vector<std::string_view> arguments;
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    auto mode = qm::app::parse_launch_mode(arguments);
    qm::app::wipe_link_argument(argc, argv);  // the mode holds its own copy of the link
    if (!mode) return mode.error();
    if (qm::sys::hardening_refuses_start(report)) {
        qm::app::shell::show_error_box_anywhere("Quillmere could not secure its process and will not start.");
        return 1;
    }
    if (auto* normal = std::get_if<qm::app::NormalLaunch>(&*mode); normal && normal->ignored > 0) {
        std::fprintf(stderr, "Quillmere: ignored %zu unrecognised argument(s)\n", normal->ignored);
    }
    if (auto* removal = std::get_if<qm::app::RemoveFirewallRulesLaunch>(&*mode)) {
        // Linux firewalls bind no rule to a program and Quillmere makes none: the token is proved, then
        // nothing is found.
        qm::app::NoFirewallRules rules;
        const auto path = qm::app::running_executable_path();
        return qm::app::remove_firewall_rules(removal->identity, qm::app::running_executable_token(),
                                              path ? path->string() : std::string(), rules);
    }
    auto result = qm::app::run(std::move(*mode), report);
    if (!result) {
        std::fprintf(stderr, "Quillmere failed: %s\n", result.error().c_str());
        return 1;
    }
    return *result;
}
