#include "media/encoder/encode_thread.hpp"

namespace qm::media {

std::shared_ptr<EncoderRegistry> default_encoder_registry() { return nullptr; }

std::expected<void, MediaError> encode_thread_main(EncodeThreadArgs args) {
    const auto error = MediaError::no_hardware_encoder(args.codec);
    (void)args.ready.try_send(EncoderReady{error});
    return std::unexpected(error);
}

}  // namespace qm::media
