/*
 * Fills in the missing data shards of a record's completed blocks and then hands the frame out as
 * a shared view. `rebuild_fec_frame` owns the record, lets `decode_frame_blocks` solve it in
 * place, trims it and passes its buffer to the shared owner. An error in one block ends the work
 * for the whole frame.
 */
#include "transport/fec/rebuild.hpp"

#include <array>

#include "transport/fec/parity_table.hpp"
#include "transport/fec/send.hpp"

namespace qm::transport::fec {

FecResult<void> decode_frame_blocks(FrameRecord& record, ErasureCoder* decoder) {
    std::vector<std::uint8_t>& frame = record.frame_buffer.bytes();
    const std::size_t len = record.shard_len;
    for (std::uint32_t b = 0; b < std::min<std::uint32_t>(record.block_count, 4); ++b) {
        BlockRecord& block = record.blocks[b];
        if (!block.needs_decode) continue;
        // Checked before any pointer is formed: first_index 10, k 5 and 1,000-byte shards need a
        // buffer of 15,000 bytes.
        if ((std::size_t{block.first_index} + block.k) * len > frame.size()) return std::unexpected(FecError::OutsideBuffer);
        const BlockShape shape{block.k, block.m, record.shard_len};
        if (!check_block_shape(shape)) return std::unexpected(FecError::BadBlock);

        std::array<std::uint8_t*, kMaxBlockShards> data{};
        bool present[kMaxBlockShards];
        std::uint32_t have = 0;
        for (std::uint32_t i = 0; i < block.k; ++i) {
            data[i] = frame.data() + (std::size_t{block.first_index} + i) * len;
            present[i] = block.received.test(i);
            have += present[i] ? 1 : 0;
        }
        // With every data shard present, a marked block passes even without a decoder.
        if (have == block.k) continue;
        if (decoder == nullptr) return std::unexpected(FecError::NoDecoder);

        std::array<ParityShard, kMaxStoredParity> parity{};
        std::uint32_t given = 0;
        const auto& stored = block.parity_buffer.bytes();
        // Parity lies packed in storage order, so slot j only gets its meaning from
        // `parity_indices[j]`; the size test stops at the last whole shard stored.
        for (std::uint32_t j = 0; j < block.parity_count && j < kMaxStoredParity && (j + 1) * len <= stored.size(); ++j) {
            const std::uint32_t p = block.parity_indices[j];
            // Stored indices count from the block's start: with k = 10 and m = 3, 10 to 12 become
            // parity 0 to 2.
            if (p < block.k || p >= std::uint32_t{block.k} + block.m) return std::unexpected(FecError::BadBlock);
            parity[given++] = ParityShard{static_cast<std::uint8_t>(p - block.k), stored.data() + j * len};
        }
        if (have + given < block.k) return std::unexpected(FecError::TooFewShards);
        if (auto ok = decoder->rebuild(shape, std::span(data.data(), block.k), std::span<const bool>(present, block.k),
                                       std::span(parity.data(), given));
            !ok) {
            return ok;
        }
    }
    return {};
}

std::expected<SharedBuffer, RebuildRefusal> rebuild_fec_frame(FrameRecord record, ErasureCoder* decoder) {
    if (!decode_frame_blocks(record, decoder)) return std::unexpected(RebuildRefusal::NotRebuilt);
    std::vector<std::uint8_t>& bytes = record.frame_buffer.bytes();
    // Cuts the padding after the frame: 3,000 buffered bytes with a frame_len of 2,500 become
    // 2,500.
    if (bytes.size() > record.frame_len) bytes.resize(record.frame_len);
    if (bytes.size() < kMinSignedFrame) return std::unexpected(RebuildRefusal::NotValid);
    auto owner = std::make_shared<const PooledBuffer>(std::move(record.frame_buffer));
    // Taken after the buffer has moved into its final owner and before `owner` itself is moved
    // away.
    const std::span<const std::uint8_t> view(owner->bytes());
    return SharedBuffer(std::move(owner), view);
}

FecResult<std::unique_ptr<ErasureCoder>> create_fec_decoder() { return create_fec_encoder(); }

}  // namespace qm::transport::fec
