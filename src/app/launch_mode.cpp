/*
 * Turns the argument list into one launch mode, or into an exit code for a malformed removal
 * command, and blanks a link in the process's own arguments. Count and switch are tested together,
 * so another known switch with a missing or extra argument ends as a normal start. The link mode
 * owns a copy of its text, so parsing has to come before the wipe.
 */
#include "app/launch_mode.hpp"

#include <cstring>

#include "proto/utf8.hpp"

namespace qm::app {

namespace {

// Lowercase hexadecimal of exactly `out.size()` bytes; upper case is refused.
template <std::size_t N>
bool decode_lower_hex(std::string_view text, std::array<std::uint8_t, N>& out) {
    if (text.size() != 2 * N) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < N; ++i) {
        const int high = digit(text[2 * i]);
        const int low = digit(text[2 * i + 1]);
        // Bytes before the bad digit are already in `out`, so a caller must drop it after false.
        if (high < 0 || low < 0) return false;
        // For example "a3" gives 10 * 16 + 3 = 163.
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return true;
}

}  // namespace

std::optional<std::string> check_deep_link_argument(std::string_view value) {
    if (value.empty() || value.size() > kDeepLinkMaxBytes) return std::nullopt;
    for (unsigned char byte : value) {
        // Read as unsigned, so the bytes of multi-byte characters (128 and up) pass here and are
        // left to the UTF-8 test.
        if (byte <= 31 || byte == 127) return std::nullopt;
    }
    if (!proto::is_valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

std::expected<LaunchMode, int> parse_launch_mode(std::span<const std::string_view> arguments) {
    const std::size_t count = arguments.size();
    if (count >= 1 && arguments[0] == "--remove-firewall-rules") {
        RemoveFirewallRulesLaunch removal;
        if (count == 2 && decode_lower_hex(arguments[1], removal.identity)) return removal;
        return std::unexpected(kMalformedSwitchExitCode);
    }
    if (count == 2 && arguments[0] == "--updated-from") {
        UpdatedFromLaunch updated;
        if (decode_lower_hex(arguments[1], updated.token)) return updated;
        // A failed value falls through to the deep-link test, which "--updated-from" never passes.
    }
    if (count == 2 && arguments[0] == "--deep-link") {
        if (auto link = check_deep_link_argument(arguments[1])) return DeepLinkLaunch{std::move(*link)};
        return DeepLinkRejectedLaunch{};
    }
    if (count == 1 && arguments[0] == "--background") return BackgroundLaunch{};
    if (count == 1 && arguments[0] == "--smoke-test") return SmokeTestLaunch{};
    if (count == 1 && arguments[0] == "--automation") return AutomationLaunch{};
    return NormalLaunch{count};
}

void wipe_link_argument(int argc, char** argv) {
    if (argc != 3 || argv == nullptr || argv[1] == nullptr || argv[2] == nullptr) return;
    if (std::strcmp(argv[1], "--deep-link") != 0) return;
    volatile char* bytes = argv[2];
    // The length is taken once, before the first zero is written; measured again, it would end the
    // loop after one byte.
    for (std::size_t i = 0, n = std::strlen(argv[2]); i < n; ++i) bytes[i] = '\0';
}

}  // namespace qm::app
