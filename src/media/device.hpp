#pragma once
// The capture device: the adapter walk, the choice of adapter, and the image device that captured frames,
// their copies and the NV12 frames live on.
//
// Adapters are what the machine offers to capture and encode on: each DRM render node, and one CPU adapter
// (images in system memory, work done by the CPU as it is asked for) unless the configuration turns it off.
// Whatever adapter is chosen, images live in system memory: the chosen adapter's LUID tells the encoder
// where to open; the device's work (copies, clears, colour conversion) is done by the CPU.
//
// Guarantees of ImageDevice (every implementation):
// - Images have identity: an ImageRef is shared, and two refs name one image when their pointers are equal.
// - create_image fails with InvalidConfig "empty texture size" before any other work when a side is 0.
// - A query ended after some work signals once that work is done; the CPU device does work synchronously,
//   so its queries have signalled by the time `end` returns.
// - The device may be used from several threads at once (the capture worker, the pacer and the encoder):
//   operations on different images are independent; one image is used by one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "media/error.hpp"

namespace qm::media {

// The capture road's mapping of a failed device call: device removed (0x887A0005) or reset (0x887A0007)
// is DeviceLost; every other code, device hung (0x887A0006) included, is Hresult with `operation`.
MediaError capture_failure(const char* operation, std::uint32_t code) noexcept;


enum class PixelFormat : std::uint32_t { Bgra = 87, Nv12 = 103 };
// The plane a clear addresses: the whole BGRA image, or the luma or chroma plane of an NV12 image.
enum class PlaneView : std::uint32_t { Bgra = 87, Luma = 61, Chroma = 49 };

inline constexpr std::uint32_t kBindShaderResource = 0x08;
inline constexpr std::uint32_t kBindRenderTarget = 0x20;

struct ImageSize {
    std::uint32_t width{0};
    std::uint32_t height{0};
    friend bool operator==(const ImageSize&, const ImageSize&) = default;
};

// An image in system memory: BGRA (one plane, 4 bytes a pixel) or NV12 (a luma plane of one byte a pixel,
// then an interleaved chroma plane of half height). Rows may be longer than the image (`stride`).
class Image {
  public:
    // Zeroed memory of its own.
    Image(ImageSize size, PixelFormat format, std::uint32_t bind);
    // Over memory someone else owns (a shared-memory segment); `keep_alive` holds it as long as the image.
    Image(ImageSize size, PixelFormat format, std::uint32_t bind, std::uint8_t* data, std::size_t stride,
          std::shared_ptr<void> keep_alive);
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;

    ImageSize size() const noexcept { return size_; }
    std::uint32_t width() const noexcept { return size_.width; }
    std::uint32_t height() const noexcept { return size_.height; }
    PixelFormat format() const noexcept { return format_; }
    std::uint32_t bind() const noexcept { return bind_; }

    std::size_t plane_count() const noexcept { return format_ == PixelFormat::Nv12 ? 2 : 1; }
    std::size_t stride(std::size_t) const noexcept { return stride_; }  // both NV12 planes share it
    std::size_t plane_rows(std::size_t plane) const noexcept {
        return plane == 0 ? size_.height : (size_.height + 1) / 2;
    }
    std::uint8_t* plane(std::size_t plane) noexcept;
    const std::uint8_t* plane(std::size_t plane) const noexcept;
    std::span<std::uint8_t> plane_bytes(std::size_t plane) noexcept {
        return {this->plane(plane), stride(plane) * plane_rows(plane)};
    }

  private:
    ImageSize size_;
    PixelFormat format_;
    std::uint32_t bind_;
    std::size_t stride_;
    std::uint8_t* data_;
    std::shared_ptr<void> memory_;
};
using ImageRef = std::shared_ptr<Image>;

// An event query: ended after the last command that uses an image, read to learn whether that work is done.
class Query {
  public:
    virtual ~Query() = default;
};
using QueryRef = std::shared_ptr<Query>;
enum class QueryState : std::uint8_t { Signalled, Pending, Failed };

// Scales and converts a BGRA image of the input size to an NV12 image of the output size (BT.709, limited
// range), stretching the whole source over the whole output.
class VideoProcessor {
  public:
    virtual ~VideoProcessor() = default;
    // Errors: DeviceLost, or Hresult "VideoProcessorBlt".
    virtual std::expected<void, MediaError> blit(const Image& source, Image& target) = 0;
};

class ImageDevice {
  public:
    virtual ~ImageDevice() = default;

    // Errors: InvalidConfig "empty texture size"; DeviceLost, or Hresult "CreateTexture2D".
    virtual std::expected<ImageRef, MediaError> create_image(ImageSize size, PixelFormat format,
                                                             std::uint32_t bind);
    // Copies the region (0, 0)..(width, height) of `source` into `target` at (0, 0); the region is cut to
    // what both images hold. Errors: InvalidConfig when the formats differ.
    virtual std::expected<void, MediaError> copy_region(Image& target, const Image& source, ImageSize region);
    // Fills the plane that `view` selects with `colour` (UNORM floats, 0..1: B, G, R, A for BGRA; the
    // first channel for luma, the first two for chroma). Errors: Hresult "CreateRenderTargetView" when the
    // view does not fit the image's format.
    virtual std::expected<void, MediaError> clear_plane(Image& image, PlaneView view,
                                                        std::array<float, 4> colour);

    // Errors: DeviceLost, or Hresult "CreateQuery".
    virtual std::expected<QueryRef, MediaError> create_query() = 0;
    virtual void end(Query& query) noexcept = 0;
    // `flush`: the device may submit buffered work first (a flushing read).
    virtual QueryState read(Query& query, bool flush) noexcept = 0;

    // Whether BGRA in full-range RGB converts to NV12 in BT.709 limited range on this device.
    virtual bool supports_bt709_nv12() const noexcept = 0;
    // Errors: DeviceLost, or Hresult "CreateVideoProcessor".
    virtual std::expected<std::unique_ptr<VideoProcessor>, MediaError> create_video_processor(ImageSize input,
                                                                                              ImageSize output) = 0;
};

// One adapter of the walk, in enumeration order.
struct AdapterEntry {
    std::uint64_t luid{0};
    std::uint64_t dedicated_video_memory{0};  // bytes; 0 where unknown
    bool software{false};
    std::uint32_t vendor_id{0};  // PCI vendor id; 0 for the CPU adapter
};

// What the adapter walk reads from the machine. The Linux one (cpu_device.hpp) lists the render nodes and
// the CPU adapter; tests script one.
class AdapterSystem {
  public:
    virtual ~AdapterSystem() = default;
    // Errors: as the walk's failures (DeviceLost, or Hresult "IDXGIAdapter1::GetDesc1").
    virtual std::expected<std::vector<AdapterEntry>, MediaError> adapters() = 0;
    // The monitors shown by an adapter's outputs, in output order.
    virtual std::vector<std::uint64_t> monitors_of(const AdapterEntry& adapter) = 0;
    // The monitor that shows most of a window; nothing for a hidden or unknown window.
    virtual std::optional<std::uint64_t> monitor_of_window(std::uint64_t window) = 0;
    // The vendor id read again for the chosen adapter; nothing when it cannot be read.
    virtual std::optional<std::uint32_t> vendor_of(const AdapterEntry& adapter) = 0;
    // An image device on the adapter. Errors: DeviceLost, or Hresult "D3D11CreateDevice".
    virtual std::expected<std::shared_ptr<ImageDevice>, MediaError> open_device(const AdapterEntry& adapter) = 0;
};

enum class CaptureTargetKind : std::uint8_t { Window = 0, Display = 1, Synthetic = 2 };

struct CaptureDevice {
    std::shared_ptr<ImageDevice> device;
    std::uint64_t adapter_luid{0};
    std::uint32_t vendor_id{0};
};

// The adapter walk. Errors: those of the system's walk.
std::expected<std::vector<AdapterEntry>, MediaError> list_adapters(AdapterSystem& system);
// The adapter whose output shows the target (a window's monitor, or the display itself), or nothing: a
// failed walk, an unknown or hidden window, a monitor of 0 or of all bits set, or any other kind.
std::optional<std::uint64_t> adapter_for_source(AdapterSystem& system, CaptureTargetKind kind,
                                                std::uint64_t handle);
// A device on the preferred adapter when it exists and is no software adapter, else on the non-software
// adapter with the most dedicated memory (the first of equals). Errors: the walk's; NotSupported
// "no hardware GPU"; the device's.
std::expected<CaptureDevice, MediaError> create_capture_device(AdapterSystem& system,
                                                               std::optional<std::uint64_t> preferred_luid);

}  // namespace qm::media
