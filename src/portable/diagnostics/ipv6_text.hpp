#pragma once
// The IPv6 tests of the redactor: a textual-address checker of our own (the forms of RFC 4291 section 2.2)
// and the two ways a run of IPv6 characters is searched for an address. All are pure and cannot fail.

#include <cstddef>
#include <optional>
#include <string_view>

namespace qm::portable::diagnostics {

// Split at the first "%" (what follows is not examined): true when the part before it is at most 45 bytes and
// is eight groups of one to four hexadecimal digits joined by ":", with at most one "::" standing for one or
// more zero groups, and optionally the last two groups written as a dotted IPv4 address (four decimal
// numbers of at most 255, without leading zeros), and `s` holds at least two ":".
bool is_ipv6_text(std::string_view s) noexcept;

// Where in a run an address was found: `keep` bytes stay before it, `length` bytes are the address.
struct Ipv6Span {
    std::size_t keep;
    std::size_t length;
};

// The run from `start` to its end, or failing that the longest of its cuts just before one of its first five
// dots (tried from the last of those dots back), when it is an address.
std::optional<Ipv6Span> find_ipv6_candidate(std::string_view run, std::size_t start) noexcept;

// An address left after dropping at most four hexadecimal digits from each end (fewest bytes dropped first,
// then fewest from the head).
std::optional<Ipv6Span> trim_ipv6_run(std::string_view run) noexcept;

}  // namespace qm::portable::diagnostics
