#pragma once
// The fuzzer's bytes read as numbers, front to back; past the end every read gives 0, so that a target
// never has to check the length.

#include <cstdint>
#include <span>

namespace qm::session::fuzzing {

class FuzzInput {
  public:
    explicit FuzzInput(std::span<const std::uint8_t> data) : data_(data) {}
    bool empty() const { return data_.empty(); }
    std::uint8_t u8() {
        if (data_.empty()) return 0;
        const std::uint8_t b = data_[0];
        data_ = data_.subspan(1);
        return b;
    }
    // Big-endian; each byte read in its own statement, so the order is fixed.
    std::uint16_t u16() {
        const std::uint16_t high = u8();
        return static_cast<std::uint16_t>(high << 8 | u8());
    }
    std::uint32_t u32() {
        const std::uint32_t high = u16();
        return high << 16 | u16();
    }
    std::uint64_t u64() {
        const std::uint64_t high = u32();
        return high << 32 | u32();
    }
    bool flag() { return (u8() & 1) != 0; }

  private:
    std::span<const std::uint8_t> data_;
};

}  // namespace qm::session::fuzzing
