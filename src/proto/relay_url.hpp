#pragma once
// Relay URLs arrive from peers and from the settings; before anything dials one it must be a plain https
// origin on port 443 whose host is a public-looking DNS name.

#include <cstddef>
#include <string>
#include <string_view>

#include "proto/error.hpp"

namespace qm::proto {

inline constexpr std::size_t kMaxRelayUrlBytes = 128;

// An unchanged copy of `url` when it passes every rule; otherwise kind 20 with the first component that
// failed: "length", "scheme", "fragment", "query", "userinfo", "path", "port" or "host". Case is kept.
ProtoResult<std::string> validate_relay_url(std::string_view url);

// The host part of a relay URL, for display and name resolution: without "https://", cut at the first "/"
// and then at the first ":". A view into `url`; empty when there is no host.
std::string_view relay_url_host(std::string_view url) noexcept;

}  // namespace qm::proto
