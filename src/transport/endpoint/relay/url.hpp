#pragma once
// A parsed URL, after the standard URL parsing rules (the living URL standard), of the parts a relay URL
// uses: scheme, credentials, host, port, path, query and fragment. A value is immutable and shared: copies
// share one parsed text.
//
// Guarantees:
// - `text()` is the serialized URL: scheme and domain in lower case, a default port dropped, IPv4 hosts in
//   dotted decimal, IPv6 hosts compressed inside brackets, "." and ".." path segments resolved, and the
//   characters the standard encodes percent-encoded.
// - `host()` is a view into `text()`, present exactly when the URL has a host.
// - URLs of the file scheme are refused (FileScheme): a relay URL is never one, and their host and path rules
//   differ from every other scheme's.
//
// Errors (`UrlError`, one fixed text each): a text that is not an absolute URL, a special scheme without a
// host, a bad port, a host with a forbidden character, or a malformed IPv4 or IPv6 literal. Limit: a domain
// with a non-ASCII character (or a percent-escape that decodes to one) is refused as "idna": no mapping of
// international names is built.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::transport {

enum class UrlError : std::uint8_t {
    MissingScheme,
    MissingHost,
    InvalidPort,
    ForbiddenHostCharacter,
    InvalidIpv4,
    InvalidIpv6,
    Idna,
    FileScheme,  // file: URLs are never relay URLs, and their own host and path rules are not followed
};

std::string_view url_error_text(UrlError error) noexcept;

class Url {
  public:
    static std::expected<Url, UrlError> parse(std::string_view input);

    const std::string& text() const noexcept { return parsed_->text; }
    std::optional<std::string_view> host() const noexcept;
    std::string_view scheme() const noexcept;
    // The explicit, non-default port.
    std::optional<std::uint16_t> port() const noexcept { return parsed_->port; }

    friend bool operator==(const Url& a, const Url& b) noexcept { return a.text() == b.text(); }

  private:
    struct Parsed {
        std::string text;
        std::size_t scheme_end{0};
        std::size_t host_begin{0};
        std::size_t host_end{0};
        bool has_host{false};
        std::optional<std::uint16_t> port;
    };
    explicit Url(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
    std::shared_ptr<const Parsed> parsed_;
};

}  // namespace qm::transport
