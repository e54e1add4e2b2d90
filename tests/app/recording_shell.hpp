/*
 * Keeps the application's requests as short lines in one ordered list, so a test can compare the
 * whole sequence at once; the visibility query alone leaves no line. A request fails only where
 * the test has set the matching error text. Nothing here locks, so calls from different threads
 * must not overlap.
 */
#pragma once
// A shell that records what the application asks of it and answers as the test scripts.

#include <optional>
#include <string>
#include <vector>

#include "app/shell_port.hpp"

namespace qm::app::testing {

class RecordingShell : public ShellPort {
  public:
    // An entry is a verb and its argument, such as "show main" or "exit 0". Tests may push lines
    // of their own to place other steps among the shell's.
    std::vector<std::string> calls;
    std::vector<WindowSpec> windows;
    std::optional<std::string> build_error;
    std::optional<std::string> handle_error;
    std::uint64_t handle{0x400001};
    std::optional<std::string> show_error;

    std::expected<void, std::string> build_window(const WindowSpec& window_spec) override {
        calls.push_back("build " + window_spec.label);
        // Stored before the error is looked at, so a failed build is listed too.
        windows.push_back(window_spec);
        if (build_error) return std::unexpected(*build_error);
        return {};
    }
    std::expected<std::uint64_t, std::string> native_handle(std::string_view label) override {
        calls.push_back("handle " + std::string(label));
        if (handle_error) return std::unexpected(*handle_error);
        return handle;
    }
    std::expected<void, std::string> show_window(std::string_view label) override {
        calls.push_back("show " + std::string(label));
        if (show_error) return std::unexpected(*show_error);
        return {};
    }
    void request_exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
    void show_error_box(std::string_view text) override { calls.push_back("box " + std::string(text)); }
    std::optional<bool> window_visible(std::string_view) override { return visible; }
    std::expected<void, std::string> run_script(std::string_view label, std::string script,
                                                std::function<void(std::string)> refused) override {
        calls.push_back("script " + std::string(label));
        scripts.push_back(std::move(script));
        // The refusal arrives inside this call, on the caller's thread, and the call itself still
        // succeeds.
        if (script_error && refused) refused(*script_error);
        return {};
    }
    std::optional<bool> visible{true};
    std::vector<std::string> scripts;
    std::optional<std::string> script_error;
};

}  // namespace qm::app::testing
