#pragma once
// Short H.264 clips made by Debian's ffmpeg with libx264 for the checker and decoder tests, and their
// split into access units.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qm::media::testing {

using Bytes = std::vector<std::uint8_t>;

// A clip of `frames` frames of ffmpeg's test pattern at `size` ("176x144") and `rate` frames a second,
// encoded with the given ffmpeg output options ("-c:v libx264 ..."), written to `path` as a raw Annex B
// stream. Empty when ffmpeg fails (its output goes to the failure message through `error`).
Bytes make_h264_clip(const std::filesystem::path& path, const std::string& size, int frames,
                     const std::string& options, std::string* error = nullptr, int rate = 30);

// The stream cut into access units: a unit begins at an access unit delimiter, at a parameter set or SEI
// that follows a slice, and at a slice starting at macroblock 0 that follows a slice.
std::vector<Bytes> split_access_units(const Bytes& stream);

// A fresh folder under the system's temporary folder, removed when the value goes.
class TempFolder {
  public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace qm::media::testing
