/*
 * Decides whether a text is an IPv6 address and finds one inside a longer run of address
 * characters. The checker splits the address at "::", counts the 16-bit groups on each side and
 * compares the sum with eight. The two searches only choose which cuts of the run to offer to that
 * checker, and the first cut accepted wins, so the order of their loops decides the result.
 * Everything works on views of the caller's text and keeps no state.
 */
#include "portable/diagnostics/ipv6_text.hpp"

#include <algorithm>
#include <array>

namespace qm::portable::diagnostics {
namespace {

// The longest form is six groups of four digits with their colons, 30 bytes, followed by a dotted
// ending of 15 bytes such as 255.255.255.255.
constexpr std::size_t kMaxAddressBytes = 45;

bool is_hex(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hex_group(std::string_view g) noexcept {
    return !g.empty() && g.size() <= 4 && std::all_of(g.begin(), g.end(), is_hex);
}

bool is_dotted_ipv4(std::string_view s) noexcept {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const auto dot = s.find('.', start);
        const auto part =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || part.size() > 3) return false;
        // A single "0" passes, while "01" is refused. The limit of three digits also keeps `value`
        // at 999 or less, so it cannot overflow.
        if (part.size() > 1 && part[0] == '0') return false;
        int value = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

// Groups of one side of a "::" (or of the whole address): how many 16-bit groups they stand for, or -1.
// `may_end_in_ipv4` lets the last group be a dotted IPv4 address, which counts as two.
int count_groups(std::string_view side, bool may_end_in_ipv4) noexcept {
    // An empty side is legal because "::" may stand at either end of an address. A stray single
    // colon instead gives an empty group, which fails below.
    if (side.empty()) return 0;
    int groups = 0;
    std::size_t start = 0;
    while (true) {
        const auto colon = side.find(':', start);
        const auto group =
            side.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
            return is_dotted_ipv4(group) ? groups + 2 : -1;
        }
        if (!is_hex_group(group)) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        start = colon + 1;
    }
}

bool is_ipv6_address(std::string_view a) noexcept {
    if (a.size() > kMaxAddressBytes) return false;
    const auto gap = a.find("::");
    if (gap == std::string_view::npos) return count_groups(a, true) == 8;
    const auto head = a.substr(0, gap);
    const auto tail = a.substr(gap + 2);
    // A second "::" would leave the number of zero groups undecided. The form ":::" gets past this
    // test with ":" as its tail, and count_groups then refuses the empty group.
    if (tail.find("::") != std::string_view::npos) return false;
    const int head_groups = count_groups(head, false);  // an IPv4 ending comes last, never before "::"
    const int tail_groups = count_groups(tail, true);
    if (head_groups < 0 || tail_groups < 0) return false;
    // The "::" must stand for at least one group, so at most seven may be written out.
    return head_groups + tail_groups <= 7;
}

}  // namespace

bool is_ipv6_text(std::string_view s) noexcept {
    // Only the first 46 bytes can hold the "%" of an address part short enough.
    const auto percent = s.substr(0, kMaxAddressBytes + 1).find('%');
    const auto address = percent == std::string_view::npos ? s : s.substr(0, percent);
    if (!is_ipv6_address(address)) return false;
    // Every address that passes holds two colons already; the test on `s` is kept for what it says.
    return std::count(s.begin(), s.end(), ':') >= 2;
}

std::optional<Ipv6Span> find_ipv6_candidate(std::string_view run, std::size_t start) noexcept {
    // A start equal to the run's size is allowed, since callers pass the position after a colon.
    // The empty rest is then no address.
    if (start > run.size()) return std::nullopt;
    const auto s = run.substr(start);
    std::array<std::size_t, 5> dots{};
    std::size_t dot_count = 0;
    for (std::size_t i = 0; i < s.size() && dot_count < dots.size(); ++i) {
        if (s[i] == '.') dots[dot_count++] = i;
    }
    if (is_ipv6_text(s)) return Ipv6Span{start, s.size()};
    // The last dot is tried first so that the longest cut wins. For "::1.2.3.4." the whole text
    // fails on the empty part after the final dot, and the cut at offset 9 drops that dot. Testing
    // before decrementing lets the unsigned index end at zero.
    for (std::size_t i = dot_count; i-- > 0;) {
        if (is_ipv6_text(s.substr(0, dots[i]))) return Ipv6Span{start, dots[i]};
    }
    return std::nullopt;
}

std::optional<Ipv6Span> trim_ipv6_run(std::string_view run) noexcept {
    for (std::size_t total = 1; total <= 8; ++total) {
        for (std::size_t head = 0; head <= total; ++head) {
            const std::size_t tail = total - head;
            // A total larger than the run is skipped before the cuts are made, so the two ends
            // never overlap and the subtraction below cannot wrap.
            if (head > 4 || tail > 4 || total > run.size()) continue;
            const auto front = run.substr(0, head);
            const auto back = run.substr(run.size() - tail);
            if (!std::all_of(front.begin(), front.end(), is_hex) ||
                !std::all_of(back.begin(), back.end(), is_hex)) {
                continue;
            }
            const auto between = run.substr(head, run.size() - total);
            // For "12345:2:3:4:5:6:7:8" dropping the last digit fails, then dropping the first
            // leaves "2345:2:3:4:5:6:7:8", reported with `keep` 1 and `length` 18.
            if (is_ipv6_text(between)) return Ipv6Span{head, between.size()};
        }
    }
    return std::nullopt;
}

}  // namespace qm::portable::diagnostics
