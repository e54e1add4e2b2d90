/*
 * Decodes big-endian integers, flags, times and length-prefixed text from the front of a shrinking
 * view of the received bytes. Larger reads are built from the small ones, stop at the first error
 * and pass it on. A plain integer or byte-range read that fails consumes nothing, but a larger
 * read does not give back what its earlier steps took, so decoding can't simply resume after an
 * error.
 */
#include "proto/reader.hpp"

#include "proto/utf8.hpp"

namespace qm::proto {

template <class T>
ProtoResult<T> ByteReader::read_be() noexcept {
    // Must come before the loop, which indexes rest_ unchecked. The loop shifts the high byte in
    // first: 0x01, 0x02 read as a uint16_t give (1 << 8) | 2 = 258.
    if (rest_.size() < sizeof(T)) return std::unexpected(ProtoError::truncated(sizeof(T)));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | rest_[i]);
    rest_ = rest_.subspan(sizeof(T));
    return value;
}

ProtoResult<std::uint8_t> ByteReader::read_u8() noexcept { return read_be<std::uint8_t>(); }
ProtoResult<std::uint16_t> ByteReader::read_u16() noexcept { return read_be<std::uint16_t>(); }
ProtoResult<std::uint32_t> ByteReader::read_u32() noexcept { return read_be<std::uint32_t>(); }
ProtoResult<std::uint64_t> ByteReader::read_u64() noexcept { return read_be<std::uint64_t>(); }

ProtoResult<std::span<const std::uint8_t>> ByteReader::read_bytes(std::size_t n) noexcept {
    if (rest_.size() < n) return std::unexpected(ProtoError::truncated(n));
    auto out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return out;
}

ProtoResult<bool> ByteReader::read_bool(const char* field) noexcept {
    auto byte = read_u8();
    if (!byte) return std::unexpected(byte.error());
    if (*byte > 1) return std::unexpected(ProtoError::invalid_value(field, *byte));
    return *byte == 1;
}

ProtoResult<std::uint64_t> ByteReader::read_time_us(const char* field) noexcept {
    auto value = read_u64();
    if (!value) return value;
    if (*value > kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value(field));
    return value;
}

namespace {

ProtoResult<std::string_view> take_text(ByteReader& reader, std::size_t length, const char* field) noexcept {
    auto bytes = reader.read_bytes(length);
    if (!bytes) return std::unexpected(bytes.error());
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (auto bad = first_invalid_utf8(text)) return std::unexpected(ProtoError::invalid_utf8(field, *bad));
    return text;
}

}  // namespace

ProtoResult<std::string_view> ByteReader::read_short_text(std::size_t limit, const char* field) noexcept {
    auto length = read_u8();
    if (!length) return std::unexpected(length.error());
    // Tested before the text is taken, so a length of 40 with a limit of 32 is reported as out of
    // range even when fewer than 40 bytes remain. A length of 0 passes and yields empty text.
    if (*length > limit) return std::unexpected(ProtoError::length_out_of_range(*length, field));
    return take_text(*this, *length, field);
}

ProtoResult<std::optional<std::string_view>> ByteReader::read_text_with_flag(std::size_t limit,
                                                                             const char* field) noexcept {
    auto present = read_bool();
    if (!present) return std::unexpected(present.error());
    auto length = read_u8();
    if (!length) return std::unexpected(length.error());
    // The length byte has been read in both cases, so an absent text takes exactly two zero bytes.
    // A present text may not be empty, which leaves a single encoding for having none.
    if (!*present) {
        if (*length != 0) return std::unexpected(ProtoError::length_out_of_range(*length, field));
        return std::optional<std::string_view>();
    }
    if (*length == 0 || *length > limit) return std::unexpected(ProtoError::length_out_of_range(*length, field));
    auto text = take_text(*this, *length, field);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string_view>(*text);
}

ProtoResult<void> ByteReader::expect_end() const noexcept {
    if (!rest_.empty()) return std::unexpected(ProtoError::trailing_bytes());
    return {};
}

}  // namespace qm::proto
