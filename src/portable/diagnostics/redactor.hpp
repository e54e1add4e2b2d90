#pragma once
// Redaction of diagnostics text: every recognised invite link, fragment, address, key-like run, path of the
// user's home folder, user name and e-mail address is replaced by a fixed placeholder; everything else is
// copied byte for byte.
//
// Guarantees:
// - Recognition is lexical and a single forward pass: a token is recognised from the characters at and after
//   a position, with one byte before it looked at. Placeholders are never scanned again.
// - `redact_text` cannot fail. A text without tokens comes back unchanged; ill-formed UTF-8 is copied as it
//   is (each such byte a character of its own).
// - The token rules that need no knowledge of the user (`redact_tokens`) are also the export's self-check
//   (`find_token_residue`).
// - Case-insensitive comparisons fold ASCII letters only.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::portable::diagnostics {

enum class Placeholder : unsigned char { Link, Fragment, Ipv6, Ipv4, B64, Hex };

// "<link>", "#<fragment>", "<ipv6>", "<ipv4>", "<b64>", "<hex>".
std::string_view placeholder_text(Placeholder placeholder) noexcept;

struct TokenMatch {
    Placeholder placeholder;
    std::size_t keep;    // bytes at the position that stay, before the token
    std::size_t length;  // bytes after those that the placeholder replaces
};

// The first token rule that matches at `pos` (a character boundary): the application's link
// ("quillmere://" to the next whitespace), a fragment ("#" to the next whitespace), a bracketed IPv6
// address, an IPv6 address inside a run of IPv6 characters, an IPv4 address, a base64-like run of 40 or more
// characters, a hexadecimal run of 32 or more digits. A run may begin at `pos` only when `pos` is 0,
// `after_replacement` is set, or the byte before `pos` is not of the run's set.
std::optional<TokenMatch> redact_tokens(std::string_view text, std::size_t pos,
                                        bool after_replacement) noexcept;

// The user's texts, each absent when unknown (missing, empty or not UTF-8).
class Redactor {
  public:
    Redactor() = default;
    Redactor(std::optional<std::string> user_profile, std::optional<std::string> user_name);

    const std::optional<std::string>& user_profile() const noexcept { return user_profile_; }
    const std::optional<std::string>& user_name() const noexcept { return user_name_; }

  private:
    std::optional<std::string> user_profile_;  // the home folder, trailing separators kept as given
    std::optional<std::string> user_name_;
};

// HOME as the user profile; USER as the user name, or LOGNAME when USER is missing or unusable. Read once.
Redactor load_redaction_user_names();

// A new text with every token replaced: the token rules, then the home folder ("%USERPROFILE%"), the user
// name ("<user>", only names of three characters or more, between non-word characters) and e-mail
// addresses ("<email>").
std::string redact_text(const Redactor& redactor, std::string_view text);

// The self-check: the first character position from which a token rule still matches (with
// `after_replacement` only at position 0), or nothing.
std::optional<TokenMatch> find_token_residue(std::string_view text) noexcept;

}  // namespace qm::portable::diagnostics
