#pragma once
// Writes Opus packets into an Ogg Opus file (RFC 7845), one packet per page, so that Debian's opusinfo and
// opusdec can read what the encoder made. Test-only: the application never writes files of sound.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace qm::media::testing {

class OggOpusWriter {
  public:
    // Writes the identification and comment headers for 48 kHz stereo with the given pre-skip.
    explicit OggOpusWriter(std::filesystem::path path, std::uint16_t pre_skip = 312);
    ~OggOpusWriter();
    OggOpusWriter(const OggOpusWriter&) = delete;
    OggOpusWriter& operator=(const OggOpusWriter&) = delete;

    // One packet of `samples` samples per channel (480 for 10 ms).
    void write_packet(std::span<const std::uint8_t> packet, std::uint32_t samples);
    // Marks the last page and closes the file (the destructor does it too).
    void finish();

  private:
    void write_page(std::span<const std::uint8_t> data, std::uint8_t flags, std::uint64_t granule);

    std::filesystem::path path_;
    std::vector<std::uint8_t> pending_;  // the last audio packet, held back so that it can carry the end mark
    std::uint32_t pending_samples_{0};
    bool has_pending_{false};
    std::uint64_t granule_{0};
    std::uint32_t page_seq_{0};
    std::vector<std::uint8_t> file_;
    bool finished_{false};
};

}  // namespace qm::media::testing
