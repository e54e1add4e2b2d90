/*
 * Decides whether a start may go on: check_prerequisites compares versions first, then asks for
 * missing codecs, and returns an error text or none. Its look-ups and boxes come in as functions;
 * missing_media_codecs puts the codec question to libavcodec.
 */
#include "app/startup_checks.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "media/linux/avcodec_transform.hpp"

namespace qm::app {

// The defaulted comparison orders major before minor: 2.40 running against 2.42 built is older,
// 3.0 is not.
bool web_runtime_is_older(const WebRuntimeVersions& versions) noexcept {
    return versions.running < versions.built;
}

std::optional<std::string> check_prerequisites(const StartupLookups& lookups,
                                               const StartupCheckPorts& ports) {
    // An unset look-up skips its check, and an unset ask counts as No; the error is returned
    // whatever the answer.
    if (lookups.web_runtime && web_runtime_is_older(lookups.web_runtime())) {
        if (ports.ask && ports.ask(kWebRuntimeBoxText) && ports.open_page) ports.open_page(kWebRuntimePage);
        return std::string(kWebRuntimeError);
    }
    const auto missing = lookups.missing_codecs ? lookups.missing_codecs() : std::vector<std::string>{};
    if (missing.empty()) return std::nullopt;
    if (ports.ask && ports.ask(kMediaBoxText) && ports.show_text) ports.show_text(kMediaPackagesText);
    std::string error = "not installed: ";
    // Two missing codecs give "not installed: libx264 encoder, h264 decoder".
    for (std::size_t i = 0; i < missing.size(); ++i) error += (i == 0 ? "" : ", ") + missing[i];
    return error;
}

std::vector<std::string> missing_media_codecs() {
    std::vector<std::string> missing;
    // By name, as the streamer asks for it: another H.264 encoder would not be the one it uses.
    const char* encoder = media::avcodec_encoder_name(media::VideoCodec::H264);
    if (avcodec_find_encoder_by_name(encoder) == nullptr)
        missing.push_back(std::string(encoder) + " encoder");
    if (avcodec_find_decoder(AV_CODEC_ID_H264) == nullptr) missing.push_back("h264 decoder");
    return missing;
}

}  // namespace qm::app
