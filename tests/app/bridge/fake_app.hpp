/*
 * Stands in for the application behind the bridge's handle interface, so bridge code can run
 * without a real window. Calls from the bridge land in plain vectors under one mutex, and the test
 * reads them afterwards. The three window calls share one helper, while state, check slot and
 * clipboard are handed out as shared pointers the test can set beforehand.
 */
#pragma once
// A recording application handle: keeps every emit, window request and exit request, and fails on demand.

#include <mutex>
#include <string>
#include <vector>

#include "app/bridge/app_handle.hpp"
#include "app/setup.hpp"

namespace qm::app::bridge::testing {

struct Emitted {
    std::string label;
    std::string event;
    std::string payload;
    friend bool operator==(const Emitted&, const Emitted&) = default;
};

class FakeApp : public AppHandle {
  public:
    std::expected<void, std::string> emit_to(std::string_view label, std::string_view event,
                                             std::string payload) override {
        std::lock_guard lock(mutex);
        // A failed emit returns before the push, so emitted holds only what was accepted.
        if (fail_emits) return std::unexpected(std::string("no listener"));
        emitted.push_back({std::string(label), std::string(event), std::move(payload)});
        return {};
    }
    // The label counts only here; the other window calls ignore theirs.
    bool has_window(std::string_view label) override { return window && label == "main"; }
    std::expected<void, std::string> unminimize(std::string_view) override { return request("unminimize"); }
    std::expected<void, std::string> show(std::string_view) override { return request("show"); }
    std::expected<void, std::string> set_focus(std::string_view) override { return request("focus"); }
    void request_exit(int code) override {
        std::lock_guard lock(mutex);
        exit_codes.push_back(code);
    }
    std::shared_ptr<AppState> app_state() override { return state; }
    std::shared_ptr<NetworkCheckSlot> network_check_slot() override { return network_check; }
    std::shared_ptr<InviteClipboard> clipboard() override { return invite_clipboard; }

    std::vector<Emitted> take_emitted() {
        std::lock_guard lock(mutex);
        return std::exchange(emitted, {});
    }

    std::mutex mutex;
    std::vector<Emitted> emitted;
    std::vector<std::string> window_requests;
    std::vector<int> exit_codes;
    bool fail_emits{false};
    bool window{true};
    std::string failing_request;  // the window request that fails
    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    std::shared_ptr<NetworkCheckSlot> network_check;
    std::shared_ptr<InviteClipboard> invite_clipboard;

  private:
    // The name is recorded before the failure check, so a refused request is listed too: with
    // failing_request "show", show() adds "show" and returns "show refused".
    std::expected<void, std::string> request(std::string name) {
        std::lock_guard lock(mutex);
        window_requests.push_back(name);
        if (name == failing_request) return std::unexpected(name + " refused");
        return {};
    }
};

}  // namespace qm::app::bridge::testing
