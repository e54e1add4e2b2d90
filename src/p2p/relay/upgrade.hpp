#pragma once
// Entering the relay protocol from HTTP/1.1, so that a relay can share its port and certificate with an
// ordinary HTTPS server: the client asks to upgrade on a fixed path, the relay answers 101 and both sides
// switch to frames on the same TLS stream.
//
//   GET /quillmere-relay HTTP/1.1          HTTP/1.1 101 Switching Protocols
//   Host: relay.example.net                Connection: Upgrade
//   Connection: Upgrade                    Upgrade: quillmere-relay/1
//   Upgrade: quillmere-relay/1
//
// Requests are read strictly and bounded: at most kMaxHeaderBytes up to the blank line, header names
// compared without case, tokens in Connection and Upgrade split at commas.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::p2p::relay {

inline constexpr std::string_view kUpgradePath = "/quillmere-relay";
inline constexpr std::string_view kUpgradeToken = "quillmere-relay/1";
inline constexpr std::size_t kMaxHeaderBytes = 8192;

// Where the blank line that ends an HTTP head is: the size of the head including it, or none yet.
std::optional<std::size_t> http_head_size(std::string_view received) noexcept;

std::string upgrade_request(std::string_view host);

enum class UpgradeVerdict : std::uint8_t {
    Upgrade,         // 101: switch to frames
    BadRequest,      // 400: not an HTTP/1.1 request we can read
    NotFound,        // 404: another path (the port may be shared with a web server)
    UpgradeRequired  // 426: the relay path without the relay protocol's upgrade
};

// Judges one request head (as found by http_head_size).
UpgradeVerdict judge_upgrade_request(std::string_view head) noexcept;

// The relay's answer for a verdict; every answer but 101 closes the connection.
std::string upgrade_response(UpgradeVerdict verdict);

// Whether a response head is the relay's 101 with the relay protocol's token.
bool is_upgrade_accepted(std::string_view head) noexcept;

}  // namespace qm::p2p::relay
