/*
 * Decides whether a signed release manifest can be accepted and turns it into typed values. The
 * signature is checked over a domain label plus the raw bytes before any JSON is read. A strict
 * SAX reader then collects eight members into slots, each value is range-checked, and the manifest
 * is written again from those values and compared byte for byte with the input. The writer and the
 * parsers therefore have to agree exactly: a change to one format without the other makes valid
 * manifests fail as NotCanonical. The download location must finally equal the one built from the
 * configuration.
 */
#include "portable/update/manifest.hpp"

#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace qm::portable::update {

namespace {

// The position of a key here is its Slot value, so this table and the enum must change together.
constexpr std::array<std::string_view, 8> kKeys = {"format",    "size",   "version", "min_version",
                                                   "published", "sha256", "url",     "notes"};
enum Slot : std::size_t { kFormat, kSize, kVersion, kMinVersion, kPublished, kSha256, kUrl, kNotes };
// The keys in the canonical (and array) order.
constexpr std::array<Slot, 8> kCanonicalOrder = {kFormat, kVersion, kMinVersion, kPublished,
                                                 kSize,   kSha256,  kUrl,        kNotes};

// Number members go to the two integers and leave their text slots empty; nothing here has been
// range-checked yet.
struct RawValues {
    std::array<bool, 8> seen{};
    std::uint64_t format{0};
    std::uint64_t size{0};
    std::array<std::string, 8> texts;  // by slot, for the string members
};

constexpr bool is_number_slot(Slot slot) {
    return slot == kFormat || slot == kSize;
}

// Reads the one top-level object (or array) of the eight members; anything else is refused.
class ManifestSax {
  public:
    using number_integer_t = nlohmann::json::number_integer_t;
    using number_unsigned_t = nlohmann::json::number_unsigned_t;
    using number_float_t = nlohmann::json::number_float_t;
    using string_t = nlohmann::json::string_t;
    using binary_t = nlohmann::json::binary_t;

    explicit ManifestSax(RawValues& values) : values_(values) {}

    // Returning false from a handler stops the parse, which the caller reports as a Json problem.
    // No member may be null, a boolean, negative or a fraction, so 1.0 is refused where 1 is read.
    bool null() { return false; }
    bool boolean(bool) { return false; }
    bool number_integer(number_integer_t) { return false; }  // negative numbers
    bool number_float(number_float_t, const string_t&) { return false; }
    bool binary(binary_t&) { return false; }
    bool number_unsigned(number_unsigned_t value) {
        auto slot = take_slot();
        if (!slot || !is_number_slot(*slot)) return false;
        if (*slot == kFormat) {
            // A format above 32 bits fails as Json, while a smaller wrong one such as 2 passes
            // here and fails later as Format.
            if (value > 0xFFFF'FFFFu) return false;
            values_.format = value;
        } else {
            values_.size = value;
        }
        return true;
    }
    bool string(string_t& value) {
        auto slot = take_slot();
        if (!slot || is_number_slot(*slot)) return false;
        values_.texts[*slot] = std::move(value);
        return true;
    }
    bool start_object(std::size_t) {
        // Only the outermost container may open, so an object or array as a member's value ends
        // the parse.
        if (depth_ != 0) return false;
        depth_ = 1;
        in_object_ = true;
        return true;
    }
    bool end_object() { return complete(); }
    bool start_array(std::size_t) {
        if (depth_ != 0) return false;
        depth_ = 1;
        in_object_ = false;
        return true;
    }
    bool end_array() { return complete(); }
    // Remembers the slot for the value that follows. An unknown name is refused, so extra members
    // cannot slip in.
    bool key(string_t& name) {
        for (std::size_t i = 0; i < kKeys.size(); ++i) {
            if (name == kKeys[i]) {
                // The seen mark is set when the value is taken, which happens before the next key
                // can arrive.
                if (values_.seen[i]) return false;  // a repeated key
                pending_ = static_cast<Slot>(i);
                return true;
            }
        }
        return false;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  private:
    // Finds the slot of the value being read and marks it seen. In an object it is the slot of the
    // last key, used once; in an array it follows from the position, so the second element is the
    // version. A ninth element has no slot and is refused.
    std::optional<Slot> take_slot() {
        if (depth_ != 1) return std::nullopt;  // a bare value at the top
        std::optional<Slot> slot;
        if (in_object_) {
            slot = pending_;
            pending_.reset();
        } else {
            if (next_index_ >= kCanonicalOrder.size()) return std::nullopt;
            slot = kCanonicalOrder[next_index_++];
        }
        if (slot) values_.seen[*slot] = true;
        return slot;
    }
    // Succeeds only when all eight slots were filled, so an array of seven elements or an object
    // lacking "notes" fails here.
    bool complete() {
        depth_ = 2;  // nothing may open again
        for (bool seen : values_.seen)
            if (!seen) return false;
        return true;
    }

    RawValues& values_;
    int depth_{0};
    bool in_object_{true};
    std::optional<Slot> pending_;
    std::size_t next_index_{0};
};

// True for empty text, so callers check the length themselves.
bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes exactly 64 lowercase hex digits, two per byte: "a3" gives 10 * 16 + 3 = 163. Uppercase is
// refused, matching what hex_of writes.
std::optional<Sha256> parse_sha256(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    Sha256 digest{};
    for (std::size_t i = 0; i < 32; ++i) {
        int byte = 0;
        for (char c : text.substr(i * 2, 2)) {
            int nibble;
            if (c >= '0' && c <= '9') {
                nibble = c - '0';
            } else if (c >= 'a' && c <= 'f') {
                nibble = c - 'a' + 10;
            } else {
                return std::nullopt;
            }
            byte = byte * 16 + nibble;
        }
        digest[i] = static_cast<std::uint8_t>(byte);
    }
    return digest;
}

std::string hex_of(const Sha256& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (std::uint8_t b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

void append_escaped(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else {
            out += c;
        }
    }
    out += '"';
}

// The signature's length must be checked beforehand, since libsodium reads a fixed number of bytes
// from the bare pointer.
bool verifies(std::span<const std::uint8_t> signature, const std::vector<std::uint8_t>& message,
              const PublicKey& key) {
    // libsodium's verification is the strict one: S below the group order, R and the key not of small
    // order, the key canonical; a key that is no curve point fails the same way.
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

}  // namespace

std::string ReleaseVersion::text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string ReleaseDate::text() const {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%04u-%02u-%02u", unsigned{year}, unsigned{month}, unsigned{day});
    return buffer;
}

// Accepts exactly three dot-separated decimal numbers from 0 to 65535 without leading zeros.
// "1.20.3" gives 1, 20, 3; "1.2", "1.02.3" and "1.2.3." are refused.
std::optional<ReleaseVersion> parse_release_version(std::string_view text) {
    std::array<std::uint16_t, 3> parts{};
    std::size_t index = 0;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        const auto piece =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The index test keeps a fourth piece from being written past the array. At most five
        // digits means at most 99999, so the conversion cannot overflow before the 65535 test.
        if (index >= 3 || piece.empty() || piece.size() > 5 || !all_digits(piece)) return std::nullopt;
        if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
        unsigned value = 0;
        std::from_chars(piece.data(), piece.data() + piece.size(), value);
        if (value > 65535) return std::nullopt;
        parts[index++] = static_cast<std::uint16_t>(value);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (index != 3) return std::nullopt;
    return ReleaseVersion{parts[0], parts[1], parts[2]};
}

std::optional<ReleaseDate> parse_release_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // With only digits in the three fields, the conversions below cannot fail or stop early.
    if (!all_digits(text.substr(0, 4)) || !all_digits(text.substr(5, 2)) || !all_digits(text.substr(8, 2)))
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) {
        unsigned value = 0;
        std::from_chars(text.data() + at, text.data() + at + length, value);
        return value;
    };
    const unsigned year = number(0, 4);
    const unsigned month = number(5, 2);
    const unsigned day = number(8, 2);
    // The month must be in range before it indexes the table of days.
    if (year < 2026 || year > 2100 || month < 1 || month > 12) return std::nullopt;
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2028 is a leap year, so 2028-02-29 is accepted; 2100 divides by 100 but not by 400, so
    // 2100-02-29 is refused.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned month_days = month == 2 && leap ? 29 : kDays[month - 1];
    if (day < 1 || day > month_days) return std::nullopt;
    return ReleaseDate{static_cast<std::uint16_t>(year), static_cast<std::uint8_t>(month),
                       static_cast<std::uint8_t>(day)};
}

// Empty notes are accepted. The limit of 1024 counts bytes, not characters, and also keeps the
// cast to a 32-bit length lossless.
bool check_release_notes(std::string_view notes) {
    if (notes.size() > 1024) return false;
    if (!notes.empty() && (notes.front() == '\n' || notes.back() == '\n')) return false;
    std::size_t line_feeds = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(notes.data());
    const auto length = static_cast<std::int32_t>(notes.size());
    std::int32_t at = 0;
    while (at < length) {
        UChar32 c;
        // Advances the position past one code point and yields a negative value for malformed
        // UTF-8.
        U8_NEXT(bytes, at, length, c);
        if (c < 0) return false;  // not UTF-8
        // Line feed is itself a control character, so it has to be handled before the category
        // switch, which refuses tab and carriage return.
        if (c == '\n') {
            ++line_feeds;
            continue;
        }
        switch (u_charType(c)) {
            case U_SPACE_SEPARATOR:
                // Of the space separators only U+0020 passes; a no-break space, U+00A0, is
                // refused.
                if (c != 0x20) return false;
                break;
            case U_LINE_SEPARATOR:
            case U_PARAGRAPH_SEPARATOR:
            case U_CONTROL_CHAR:
            case U_FORMAT_CHAR:
            case U_SURROGATE:
            case U_PRIVATE_USE_CHAR:
                return false;
            default:
                break;
        }
    }
    // Fifteen line feeds allow sixteen lines.
    return line_feeds <= 15;
}

// Produces the one accepted spelling: fixed key order, no whitespace, numbers without quotes. The
// format is written as a literal 1, which is correct only because callers reach this after
// checking it.
std::string write_canonical_manifest(const ManifestValues& values) {
    std::string out;
    out.reserve(256 + values.url.size() + values.notes.size());
    out += "{\"format\":1,\"version\":";
    append_escaped(out, values.version.text());
    out += ",\"min_version\":";
    append_escaped(out, values.min_version.text());
    out += ",\"published\":";
    append_escaped(out, values.published.text());
    out += ",\"size\":";
    out += std::to_string(values.size);
    out += ",\"sha256\":";
    append_escaped(out, hex_of(values.sha256));
    out += ",\"url\":";
    append_escaped(out, values.url);
    out += ",\"notes\":";
    append_escaped(out, values.notes);
    out += '}';
    return out;
}

// The version is put in with a "v" before it as one path segment, so 1.4.0 gives "v1.4.0" between
// the release path and the asset name.
std::string expected_download_url(const UpdaterConfig& config, const ReleaseVersion& version) {
    return "https://" + config.source_host + "/" + config.repository_path + "/releases/download/v" +
           version.text() + "/" + config.asset_name;
}

// Expects bytes whose signature has already been verified; the signer is only passed through to
// the result. The first failing check decides the error, so their order is visible to callers.
std::expected<VerifiedManifest, UpdateError> check_signed_manifest(std::string_view manifest,
                                                                   const UpdaterConfig& config,
                                                                   ReleaseKey signer) {
    const auto json_error = UpdateError::bad_manifest(ManifestProblem::Json);
    // The reader would skip a byte-order mark silently; the manifest has none.
    if (manifest.starts_with("\xEF\xBB\xBF")) return std::unexpected(json_error);
    RawValues raw;
    ManifestSax sax(raw);
    bool read = false;
    // An exception thrown while reading counts as a Json failure and does not leave this function.
    try {
        read = nlohmann::json::sax_parse(manifest, &sax, nlohmann::json::input_format_t::json, true);
    } catch (const std::exception&) {
        read = false;
    }
    if (!read) return std::unexpected(json_error);

    ManifestValues values;
    if (raw.format != 1) return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Format));
    auto version = parse_release_version(raw.texts[kVersion]);
    if (!version) return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Version));
    auto min_version = parse_release_version(raw.texts[kMinVersion]);
    // Equal versions are fine; a release older than its own minimum is reported against the
    // minimum.
    if (!min_version || *version < *min_version)
        return std::unexpected(UpdateError::bad_manifest(ManifestProblem::MinVersion));
    auto published = parse_release_date(raw.texts[kPublished]);
    if (!published) return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Published));
    // The size is still 64 bits wide here, so an oversized value is refused before the narrowing
    // to 32 bits at the end. That narrowing stays lossless only while kReleaseSizeLimit fits in 32
    // bits.
    if (raw.size < 1 || raw.size > kReleaseSizeLimit)
        return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Size));
    auto digest = parse_sha256(raw.texts[kSha256]);
    if (!digest) return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Sha256));
    if (!check_release_notes(raw.texts[kNotes]))
        return std::unexpected(UpdateError::bad_manifest(ManifestProblem::Notes));

    values.version = *version;
    values.min_version = *min_version;
    values.published = *published;
    values.size = raw.size;
    values.sha256 = *digest;
    values.url = std::move(raw.texts[kUrl]);
    values.notes = std::move(raw.texts[kNotes]);
    // Refuses whatever the reader tolerates beyond the canonical text: whitespace, another key
    // order, other escapes, or the array form, which the writer never produces.
    if (write_canonical_manifest(values) != manifest)
        return std::unexpected(UpdateError::of(UpdateErrorKind::NotCanonical));
    // An exact string comparison, so a correct signature alone does not allow another host, path
    // or version in the location.
    if (values.url != expected_download_url(config, values.version))
        return std::unexpected(UpdateError::of(UpdateErrorKind::UnexpectedLocation));

    return VerifiedManifest{.version = values.version,
                            .min_version = values.min_version,
                            .published = values.published,
                            .size = static_cast<std::uint32_t>(values.size),
                            .sha256 = values.sha256,
                            .url = std::move(values.url),
                            .notes = std::move(values.notes),
                            .signer = signer};
}

// Cheap length checks come first, so an oversized manifest is never copied or hashed. Parsing
// starts only once a key has matched.
std::expected<VerifiedManifest, UpdateError> verify_manifest(std::span<const std::uint8_t> manifest,
                                                             std::span<const std::uint8_t> signature,
                                                             const UpdaterConfig& config) {
    if (signature.size() != kSignatureSize)
        return std::unexpected(UpdateError::of(UpdateErrorKind::BadSignature));
    if (manifest.size() > kManifestLimit)
        return std::unexpected(UpdateError::of(UpdateErrorKind::ManifestTooLarge));
    // Returns 1 when the library is already initialised, so only a negative result is a failure
    // and repeated calls are fine.
    if (sodium_init() < 0) return std::unexpected(UpdateError::of(UpdateErrorKind::BadSignature));

    // The signature covers the label followed by the manifest, so one made over the manifest bytes
    // alone does not verify.
    std::vector<std::uint8_t> message(kManifestDomainLabel.begin(), kManifestDomainLabel.end());
    message.insert(message.end(), manifest.begin(), manifest.end());
    std::optional<ReleaseKey> signer;
    // The spare key is tried only after the main key fails, and the result records which one
    // matched.
    if (verifies(signature, message, config.main_key)) {
        signer = ReleaseKey::Main;
    } else if (verifies(signature, message, config.spare_key)) {
        signer = ReleaseKey::Spare;
    }
    if (!signer) return std::unexpected(UpdateError::of(UpdateErrorKind::BadSignature));
    return check_signed_manifest(
        std::string_view(reinterpret_cast<const char*>(manifest.data()), manifest.size()), config, *signer);
}

}  // namespace qm::portable::update
