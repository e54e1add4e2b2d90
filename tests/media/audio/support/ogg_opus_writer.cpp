/*
 * Builds a complete Ogg Opus file in memory and writes it to disk in finish. The constructor adds
 * the two header pages; after that each audio packet waits until the next one arrives, because
 * only the final page may carry the end mark. A packet handed over after finish is not written.
 */
#include "media/audio/support/ogg_opus_writer.hpp"

#include <array>
#include <cstring>
#include <fstream>

namespace qm::media::testing {

namespace {

std::uint32_t ogg_crc(std::span<const std::uint8_t> data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t r = i << 24;
            // Builds the table for a CRC that takes the highest bit first, with polynomial
            // 0x04C11DB7. The checksum starts at 0 and is not inverted at the end, unlike the
            // common zlib CRC-32.
            for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
            t[i] = r;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::uint8_t b : data) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
    return crc;
}

void put_le(std::vector<std::uint8_t>& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

OggOpusWriter::OggOpusWriter(std::filesystem::path path, std::uint16_t pre_skip) : path_(std::move(path)) {
    std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2};
    put_le(head, pre_skip, 2);
    put_le(head, 48'000, 4);
    put_le(head, 0, 2);  // output gain
    head.push_back(0);   // channel mapping family 0
    write_page(head, 0x02, 0);
    std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
    const std::string vendor = "quillmere test";
    put_le(tags, vendor.size(), 4);
    tags.insert(tags.end(), vendor.begin(), vendor.end());
    put_le(tags, 0, 4);
    write_page(tags, 0, 0);
}

OggOpusWriter::~OggOpusWriter() { finish(); }

void OggOpusWriter::write_packet(std::span<const std::uint8_t> packet, std::uint32_t samples) {
    if (has_pending_) {
        // A page's position counts the samples up to the end of its own packet: three packets of
        // 480 give 480, 960 and 1440.
        granule_ += pending_samples_;
        write_page(pending_, 0, granule_);
    }
    pending_.assign(packet.begin(), packet.end());
    pending_samples_ = samples;
    has_pending_ = true;
}

void OggOpusWriter::finish() {
    if (finished_) return;
    finished_ = true;
    if (has_pending_) {
        granule_ += pending_samples_;
        write_page(pending_, 0x04, granule_);
    }
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
}

void OggOpusWriter::write_page(std::span<const std::uint8_t> data, std::uint8_t flags, std::uint64_t granule) {
    std::vector<std::uint8_t> page = {'O', 'g', 'g', 'S', 0, flags};
    put_le(page, granule, 8);
    put_le(page, 0x51554D31, 4);  // stream serial number
    put_le(page, page_seq_++, 4);
    put_le(page, 0, 4);  // checksum, filled in below
    // The packet length is coded as a run of 255s and a last value below 255: 600 bytes give 255,
    // 255, 90, and 510 bytes give 255, 255, 0. That final 0 is needed, as a closing 255 would mean
    // the packet goes on in the next page. The count must fit one byte, which limits data to 65024
    // bytes.
    std::vector<std::uint8_t> lacing(data.size() / 255, 255);
    lacing.push_back(static_cast<std::uint8_t>(data.size() % 255));
    page.push_back(static_cast<std::uint8_t>(lacing.size()));
    page.insert(page.end(), lacing.begin(), lacing.end());
    page.insert(page.end(), data.begin(), data.end());
    const std::uint32_t crc = ogg_crc(page);
    // The checksum field starts at byte 22 (4 + 1 + 1 + 8 + 4 + 4) and must still be zero while
    // the CRC is computed.
    for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
    file_.insert(file_.end(), page.begin(), page.end());
}

}  // namespace qm::media::testing
