#pragma once
// Tests that need a facility of the machine (a program such as tshark or Xvfb, a server, network namespaces,
// an IPv6 loopback, root) check for it with QM_REQUIRE_FACILITY before they use it:
//
//   QM_REQUIRE_FACILITY("tshark", have_tshark(), qm::testing::package("tshark"));
//   QM_REQUIRE_FACILITY("network namespaces", can_unshare(), "run the suite as root");
//
// When the facility is there, nothing happens. When it is missing, the test
//  - fails if the environment variable CI is "true" (CI has every facility, so a missing one is a fault), or
//    if the facility comes from a Debian package that scripts/deps/*.list names (scripts/install-deps
//    provides it, so a missing one means the machine was not set up);
//  - is skipped otherwise, with a message saying what is missing and what to install or do.
//
// The macro returns from the enclosing function, which must return void (a TEST body, SetUp, a void helper:
// check `HasFatalFailure() || IsSkipped()` after calling one). Where the caller must return something else,
// call require_facility(), which records the failure or the skip and returns whether the facility is there.

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/test_dirs.hpp"

namespace qm::testing {

// What to tell a developer whose machine lacks a facility, and whether scripts/install-deps provides it.
struct InstallHint {
    InstallHint(const char* text) : text(text) {}  // NOLINT(google-explicit-constructor): free text, not provided
    InstallHint(std::string text, bool provided) : text(std::move(text)), provided_by_install_deps(provided) {}

    std::string text;
    bool provided_by_install_deps = false;
};

namespace detail {

// Whether one of scripts/deps/*.list names `name` as a package (one a line, '#' starts a comment).
inline bool listed_by_install_deps(std::string_view name) {
#ifdef QM_TEST_DIRS
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(source_dir() + "/scripts/deps", error)) {
        if (entry.path().extension() != ".list") continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            line = line.substr(0, line.find('#'));
            std::erase_if(line, [](unsigned char c) { return std::isspace(c) != 0; });
            if (line == name) return true;
        }
    }
#else
    (void)name;
#endif
    return false;
}

inline bool ci_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

// The decision for one missing facility.
struct MissingFacility {
    bool must_fail;
    std::string message;
};

inline MissingFacility missing_facility(std::string_view name, const InstallHint& hint) {
    std::string message = std::string(name) + " is missing: " + hint.text;
    if (ci_run()) return {true, message + " (CI=true: every facility must be present)"};
    if (hint.provided_by_install_deps) return {true, message + " (scripts/install-deps provides it)"};
    return {false, message};
}

}  // namespace detail

// The facility comes from the Debian package `debian_package`. When scripts/deps/*.list names it, a missing
// facility fails the test everywhere; otherwise the hint only says what to install.
inline InstallHint package(std::string_view debian_package) {
    bool listed = detail::listed_by_install_deps(debian_package);
    std::string text = listed ? "run scripts/install-deps (package " + std::string(debian_package) + ")"
                              : "install the Debian package " + std::string(debian_package);
    return InstallHint(std::move(text), listed);
}

// Records a failure or a skip for a missing facility and returns false; returns true when it is available.
// For callers that cannot use the macro because they return a value.
inline bool require_facility(std::string_view name, bool available, const InstallHint& hint) {
    if (available) return true;
    auto missing = detail::missing_facility(name, hint);
    if (missing.must_fail) {
        ADD_FAILURE() << missing.message;
    } else {
        [&] { GTEST_SKIP() << missing.message; }();
    }
    return false;
}

}  // namespace qm::testing

#define QM_REQUIRE_FACILITY(name, available, install_hint)                                              \
    if (const bool qm_facility_available_ = static_cast<bool>(available); qm_facility_available_) {     \
    } else if (auto qm_facility_missing_ = ::qm::testing::detail::missing_facility((name), (install_hint)); \
               qm_facility_missing_.must_fail) {                                                        \
        GTEST_FAIL() << qm_facility_missing_.message;                                                   \
    } else                                                                                              \
        GTEST_SKIP() << qm_facility_missing_.message
