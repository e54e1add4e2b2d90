/*
 * Draws pictures in memory and measures how close two conversions of them are. test_card and
 * solid_bgra fill BGRA images for a converter under test, and ffmpeg_nv12 writes such a picture to
 * a scratch file, has ffmpeg convert it and reads the bytes back. packed_plane strips row padding
 * so that both results have the same layout, which psnr needs because it compares byte by byte.
 */
#pragma once
// Test pictures and the outside checks that read them: a deterministic BGRA test card, PSNR of two planes,
// and ffmpeg's own BGRA to NV12 conversion as the reference.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "media/device.hpp"
#include "support/debian_tools.hpp"

namespace qm::media::testing {

// Smooth gradients, hard-edged colour bars and fine checkers: something for every part of a converter.
inline ImageRef test_card(ImageSize size) {
    auto image = std::make_shared<Image>(size, PixelFormat::Bgra, kBindShaderResource);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        auto* row = image->plane(0) + y * image->stride(0);
        for (std::uint32_t x = 0; x < size.width; ++x) {
            std::uint8_t b, g, r;
            if (y < size.height / 3) {
                // Dividing by width - 1 lets the last column reach exactly 255; max() keeps a
                // one-pixel-wide image from dividing by zero.
                r = static_cast<std::uint8_t>(x * 255 / std::max(1u, size.width - 1));
                g = static_cast<std::uint8_t>(y * 255 / std::max(1u, size.height - 1));
                b = static_cast<std::uint8_t>(255 - r);
            } else if (y < 2 * size.height / 3) {
                // Eight equal bars whose number is read as three colour bits: at width 640 a bar
                // is 80 pixels, so x = 250 falls in bar 3, which sets red and green and gives
                // yellow.
                const std::uint32_t bar = x * 8 / std::max(1u, size.width);
                r = (bar & 1) ? 255 : 0;
                g = (bar & 2) ? 255 : 0;
                b = (bar & 4) ? 255 : 0;
            } else {
                const bool on = ((x / 8) + (y / 8)) % 2 == 0;
                r = g = b = on ? 200 : 40;
            }
            row[x * 4 + 0] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

inline ImageRef solid_bgra(ImageSize size, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto image = std::make_shared<Image>(size, PixelFormat::Bgra, kBindShaderResource);
    for (std::uint32_t y = 0; y < size.height; ++y) {
        auto* row = image->plane(0) + y * image->stride(0);
        for (std::uint32_t x = 0; x < size.width; ++x) {
            row[x * 4 + 0] = b;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = r;
            row[x * 4 + 3] = 255;
        }
    }
    return image;
}

// The bytes of one plane without row padding.
inline std::vector<std::uint8_t> packed_plane(const Image& image, std::size_t plane) {
    // An NV12 chroma row holds width / 2 pairs of two bytes, so both NV12 planes have rows of
    // width bytes; BGRA takes four bytes a pixel.
    const std::size_t row = image.format() == PixelFormat::Bgra ? image.width() * 4u : image.width();
    std::vector<std::uint8_t> out;
    for (std::size_t y = 0; y < image.plane_rows(plane); ++y) {
        const auto* start = image.plane(plane) + y * image.stride(plane);
        out.insert(out.end(), start, start + row);
    }
    return out;
}

// Result in dB over the mean squared error. Bytes that all differ by 1 give 10 * log10(65025),
// about 48.1; a difference of 2 gives about 42.1. Unequal or empty inputs give 0, which fails a
// positive threshold instead of passing unnoticed.
inline double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
        sum += d * d;
    }
    if (sum == 0) return INFINITY;
    return 10.0 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

inline bool have_program(const char* name) {
    return qm::testing::debian_system(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// ffmpeg's own conversion of a BGRA image to NV12 of `output` (bilinear when scaling), as packed bytes: the
// luma plane, then the chroma plane. Nothing when ffmpeg fails.
inline std::optional<std::vector<std::uint8_t>> ffmpeg_nv12(const Image& source, ImageSize output) {
    // The process id keeps test processes that run at the same time out of each other's files.
    const auto dir = std::filesystem::temp_directory_path() / ("qm-nv12-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto in = dir / "in.bgra";
    const auto out = dir / "out.nv12";
    {
        // The inner scope closes the stream, so the bytes are flushed to disk before ffmpeg opens
        // the file.
        const auto bytes = packed_plane(source, 0);
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Raw video has no header, so the command must state pixel format and size itself. Matrix and
    // range are named too, since a different choice would shift the values compared.
    const std::string command =
        "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s " + std::to_string(source.width()) + "x" +
        std::to_string(source.height()) + " -i " + in.string() + " -vf scale=" + std::to_string(output.width) +
        ":" + std::to_string(output.height) +
        ":flags=bilinear:out_color_matrix=bt709:out_range=tv -pix_fmt nv12 -f rawvideo " + out.string();
    const int status = qm::testing::debian_system(command);
    std::optional<std::vector<std::uint8_t>> result;
    if (status == 0) {
        std::ifstream file(out, std::ios::binary);
        result.emplace(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    // Runs after the output was read into memory, and also when ffmpeg failed.
    std::filesystem::remove_all(dir);
    return result;
}

}  // namespace qm::media::testing
