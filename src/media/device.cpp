/*
 * Holds CPU-side images, the copy and clear operations on them, and the choice of adapter. Images
 * keep all planes in one block with a common stride, which the copy and clear code walks row by
 * row. Adapter selection reads everything through AdapterSystem, so it works on whatever list that
 * object reports, and ends by opening an image device on the adapter it picked.
 */
#include "media/device.hpp"

#include <algorithm>
#include <cstring>

namespace qm::media {

MediaError capture_failure(const char* operation, std::uint32_t code) noexcept {
    return MediaError::from_failed_call(operation, code, DeviceLossSet::Short);
}

namespace {

// Bytes of picture data in one row, before padding. The value for NV12 serves both planes: a
// chroma row holds half as many samples, but each is a two-byte pair.
std::size_t row_bytes(ImageSize size, PixelFormat format) {
    return format == PixelFormat::Bgra ? std::size_t{size.width} * 4 : std::size_t{size.width};
}

std::size_t image_bytes(ImageSize size, PixelFormat format, std::size_t stride) {
    // NV12 adds a half-height chroma plane, rounded up: 1080 luma rows need 540 chroma rows, so
    // 1620 rows in all.
    const std::size_t rows = format == PixelFormat::Nv12 ? size.height + (size.height + 1) / 2 : size.height;
    return stride * rows;
}

std::uint8_t unorm8(float value) {
    // Written as a negated comparison so that NaN also ends up as 0 instead of reaching the cast,
    // where it would be undefined behaviour. In range, adding 0.5 rounds to nearest: 0.5 becomes
    // 127.5 + 0.5 = 128.
    if (!(value > 0.0f)) return 0;
    if (value >= 1.0f) return 255;
    return static_cast<std::uint8_t>(value * 255.0f + 0.5f);
}

}  // namespace

Image::Image(ImageSize size, PixelFormat format, std::uint32_t bind)
    : size_(size), format_(format), bind_(bind), stride_(row_bytes(size, format)) {
    // Rows a multiple of 64 bytes apart keep every row aligned for the converter's vector loads.
    stride_ = (stride_ + 63) / 64 * 64;
    // Must follow the rounding of the stride, since the allocation has to cover the padding too. A
    // BGRA row 1366 pixels wide is 5464 bytes and takes a stride of 5504.
    const std::size_t bytes = image_bytes(size, format, stride_);
    auto* memory = static_cast<std::uint8_t*>(::operator new[](bytes, std::align_val_t{64}));
    std::memset(memory, 0, bytes);
    // Memory from the aligned operator new[] has to be released by the matching aligned operator
    // delete[], hence the custom deleter with the same 64-byte alignment.
    memory_ = std::shared_ptr<std::uint8_t>(
        memory, [](std::uint8_t* p) { ::operator delete[](p, std::align_val_t{64}); });
    data_ = memory;
}

Image::Image(ImageSize size, PixelFormat format, std::uint32_t bind, std::uint8_t* data, std::size_t stride,
             std::shared_ptr<void> keep_alive)
    : size_(size), format_(format), bind_(bind), stride_(stride), data_(data), memory_(std::move(keep_alive)) {}

// Chroma starts straight after the last luma row, padding included. An image over outside memory
// must follow the same layout, because no separate chroma pointer is kept.
std::uint8_t* Image::plane(std::size_t plane) noexcept {
    return plane == 0 ? data_ : data_ + stride_ * size_.height;
}

const std::uint8_t* Image::plane(std::size_t plane) const noexcept {
    return plane == 0 ? data_ : data_ + stride_ * size_.height;
}

std::expected<ImageRef, MediaError> ImageDevice::create_image(ImageSize size, PixelFormat format,
                                                               std::uint32_t bind) {
    if (size.width == 0 || size.height == 0) return std::unexpected(MediaError::invalid_config("empty texture size"));
    if (format == PixelFormat::Nv12 && (size.width % 2 != 0 || size.height % 2 != 0)) {
        return std::unexpected(MediaError::hresult("CreateTexture2D", hresult::kFail));
    }
    return std::make_shared<Image>(size, format, bind);
}

std::expected<void, MediaError> ImageDevice::copy_region(Image& target, const Image& source, ImageSize region) {
    if (target.format() != source.format()) {
        return std::unexpected(MediaError::invalid_config("copy between image formats"));
    }
    // Cut to the smallest of the three sizes, so neither image is read or written past its edge: a
    // 1920x1080 region from a 1280x720 source copies 1280x720.
    const std::uint32_t width = std::min({region.width, target.width(), source.width()});
    const std::uint32_t height = std::min({region.height, target.height(), source.height()});
    const std::size_t bytes = row_bytes({width, height}, source.format());
    for (std::size_t plane = 0; plane < source.plane_count(); ++plane) {
        const std::uint32_t rows = plane == 0 ? height : height / 2;
        // Copied row by row because the two images may have different strides; the padding at the
        // end of each target row is left as it was.
        for (std::uint32_t y = 0; y < rows; ++y) {
            std::memcpy(target.plane(plane) + y * target.stride(plane), source.plane(plane) + y * source.stride(plane),
                        bytes);
        }
    }
    return {};
}

std::expected<void, MediaError> ImageDevice::clear_plane(Image& image, PlaneView view, std::array<float, 4> colour) {
    const bool fits = (view == PlaneView::Bgra && image.format() == PixelFormat::Bgra) ||
                      (view != PlaneView::Bgra && image.format() == PixelFormat::Nv12);
    // The view decides the plane and bytes per pixel below, so a mismatch has to be refused first:
    // a chroma view of a BGRA image would address a second plane that does not exist.
    if (!fits) return std::unexpected(MediaError::hresult("CreateRenderTargetView", hresult::kFail));
    const std::size_t plane = view == PlaneView::Chroma ? 1 : 0;
    const std::size_t channels = view == PlaneView::Bgra ? 4 : view == PlaneView::Chroma ? 2 : 1;
    std::array<std::uint8_t, 4> pixel{};
    for (std::size_t c = 0; c < channels; ++c) pixel[c] = unorm8(colour[c]);
    // Chroma is counted in two-byte pairs, one for every two pixels across: 1920 pixels give 960
    // pairs, again 1920 bytes.
    const std::size_t pixels = view == PlaneView::Chroma ? image.width() / 2 : image.width();
    for (std::size_t y = 0; y < image.plane_rows(plane); ++y) {
        std::uint8_t* row = image.plane(plane) + y * image.stride(plane);
        for (std::size_t x = 0; x < pixels; ++x) std::memcpy(row + x * channels, pixel.data(), channels);
    }
    return {};
}

std::expected<std::vector<AdapterEntry>, MediaError> list_adapters(AdapterSystem& system) {
    return system.adapters();
}

// Failures are folded into an empty result, so the caller can pass it straight on as "no
// preference" to create_capture_device.
std::optional<std::uint64_t> adapter_for_source(AdapterSystem& system, CaptureTargetKind kind,
                                                std::uint64_t handle) {
    std::optional<std::uint64_t> monitor;
    if (kind == CaptureTargetKind::Window) {
        monitor = system.monitor_of_window(handle);
    } else if (kind == CaptureTargetKind::Display) {
        monitor = handle;
    }
    if (!monitor || *monitor == 0 || *monitor == ~std::uint64_t{0}) return std::nullopt;
    auto adapters = system.adapters();
    if (!adapters) return std::nullopt;
    // Adapters are asked in walk order and the first one listing the monitor wins; later ones are
    // not queried.
    for (const auto& adapter : *adapters) {
        const auto monitors = system.monitors_of(adapter);
        if (std::find(monitors.begin(), monitors.end(), *monitor) != monitors.end()) return adapter.luid;
    }
    return std::nullopt;
}

std::expected<CaptureDevice, MediaError> create_capture_device(AdapterSystem& system,
                                                               std::optional<std::uint64_t> preferred_luid) {
    auto adapters = system.adapters();
    if (!adapters) return std::unexpected(adapters.error());

    // Points into the adapters vector, which must therefore stay alive and unchanged until the
    // function returns.
    const AdapterEntry* chosen = nullptr;
    if (preferred_luid) {
        for (const auto& adapter : *adapters) {
            if (!adapter.software && adapter.luid == *preferred_luid) {
                chosen = &adapter;
                break;
            }
        }
    }
    // Also reached when the preferred LUID is absent or belongs to a software adapter, so a stale
    // preference does not cause a failure.
    if (!chosen) {
        for (const auto& adapter : *adapters) {
            if (adapter.software) continue;
            // The strict comparison keeps the earlier of equals: with 4, 8 and 8 GiB the second is
            // chosen. The null test lets an adapter with unknown memory (0) be chosen when nothing
            // better follows.
            if (!chosen || adapter.dedicated_video_memory > chosen->dedicated_video_memory) chosen = &adapter;
        }
    }
    if (!chosen) return std::unexpected(MediaError::not_supported("no hardware GPU"));

    auto device = system.open_device(*chosen);
    if (!device) return std::unexpected(device.error());
    return CaptureDevice{std::move(*device), chosen->luid, system.vendor_of(*chosen).value_or(0)};
}

}  // namespace qm::media
