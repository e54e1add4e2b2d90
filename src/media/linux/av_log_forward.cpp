#include "media/linux/av_log_forward.hpp"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

#include "sys/log.hpp"

extern "C" {
#include <libavutil/log.h>
}

namespace qm::media {
namespace {

sys::LogLevel facility_level(int av_level) noexcept {
    if (av_level <= AV_LOG_ERROR) return sys::LogLevel::err;
    if (av_level <= AV_LOG_WARNING) return sys::LogLevel::warn;
    return sys::LogLevel::debug;
}

void forward(void* object, int av_level, const char* format, va_list args) {
    const auto level = facility_level(av_level);
    // Every "ffmpeg::" target records from WARN up; skip the formatting of what would be dropped.
    if (level < sys::least_recorded_level("ffmpeg::")) return;
    const char* component = nullptr;
    if (object != nullptr) {
        const AVClass* type = *static_cast<AVClass**>(object);
        if (type != nullptr && type->item_name != nullptr) component = type->item_name(object);
    }
    char text[1024];
    const int written = std::vsnprintf(text, sizeof text, format, args);
    if (written < 0) return;
    std::string_view message(text, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof text - 1));
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
    if (message.empty()) return;
    try {
        std::string target = "ffmpeg::";
        target += (component != nullptr && *component != '\0') ? component : "av";
        sys::Log(target).event(level, {{"message", message}});
    } catch (...) {
        // A message that cannot be logged is lost, never a failure of the codec that wrote it.
    }
}

}  // namespace

void forward_av_log() noexcept {
    static std::once_flag installed;
    std::call_once(installed, [] { av_log_set_callback(forward); });
}

}  // namespace qm::media
