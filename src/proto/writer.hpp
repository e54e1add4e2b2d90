#pragma once
// Writers append big-endian fields to a byte buffer that the message's encoder sized in advance. Checks that
// can fail come before the bytes are appended, with the kind and text the reader uses for the same field.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "proto/error.hpp"
#include "proto/reader.hpp"
#include "proto/zeroizing.hpp"

namespace qm::proto {

template <class Buffer>
class BasicByteWriter {
public:
    // Reserves `largest` bytes so that the message is written without reallocating.
    BasicByteWriter(Buffer& out, std::size_t largest) : out_(out) { out_.reserve(out_.size() + largest); }

    void put_u8(std::uint8_t v) { out_.push_back(v); }
    void put_u16(std::uint16_t v) { put_be(v); }
    void put_u32(std::uint32_t v) { put_be(v); }
    void put_u64(std::uint64_t v) { put_be(v); }
    void put_bool(bool v) { out_.push_back(v ? 1 : 0); }
    void put_bytes(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

    ProtoResult<void> put_time_us(std::uint64_t t, const char* field) {
        if (t > kMaxWireTimeUs) return std::unexpected(ProtoError::invalid_value(field));
        put_u64(t);
        return {};
    }

    // A length byte and the text; kind 2 with the length and `field` when it is over `limit`.
    ProtoResult<void> put_short_text(std::string_view text, std::size_t limit, const char* field) {
        if (text.size() > limit) return std::unexpected(ProtoError::length_out_of_range(text.size(), field));
        put_u8(static_cast<std::uint8_t>(text.size()));
        put_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return {};
    }

    std::size_t size() const { return out_.size(); }

private:
    template <class T>
    void put_be(T v) {
        for (int shift = (sizeof(T) - 1) * 8; shift >= 0; shift -= 8) {
            out_.push_back(static_cast<std::uint8_t>(v >> shift));
        }
    }

    Buffer& out_;
};

using ByteWriter = BasicByteWriter<std::vector<std::uint8_t>>;
using ZeroizingWriter = BasicByteWriter<ZeroizingBytes>;

}  // namespace qm::proto
