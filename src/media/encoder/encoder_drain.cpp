/*
 * Collects one finished output from the transform and gathers its buffers into a single pooled
 * payload. The code returned by process_output picks the path: nothing ready, a changed output
 * format to agree on before trying again, a failure, or a sample to copy. A sample is checked for
 * completeness, length and buffer count before memory is taken from the pool.
 */
#include "media/encoder/encoder_instance.hpp"

namespace qm::media {

namespace {
// The bound is inclusive: 2,097,152 bytes are still copied, while 2,097,153 give an empty payload.
constexpr std::uint32_t kMaxOutputBytes = 2'097'152;
constexpr std::uint32_t kMaxOutputBuffers = 16;
}  // namespace

DrainResult drain_encoder_output(HardwareEncoder& encoder, const std::shared_ptr<MemoryOutputSample>& own_sample,
                                 OutputBufferPool& pool, bool allow_retry) {
    EncoderTransform& transform = *encoder.transform;
    OutputDataBuffer buffer;
    buffer.stream_id = encoder.output_stream_id;
    buffer.sample = own_sample;  // null when the transform provides its samples
    const std::uint32_t code = transform.process_output(buffer);
    if (code == hresult::kTransformNeedMoreInput) return std::nullopt;
    if (code == hresult::kTransformStreamChange) {
        // The transform gives no more output until a new type is set. Its first offered type is
        // taken, with the bitrate, and for codecs other than AV1 the profile and level, put back
        // from the current settings.
        buffer.sample.reset();
        auto type = transform.output_available_type(encoder.output_stream_id, 0);
        if (!type) return std::unexpected(encoder_failure("GetOutputAvailableType", type.error()));
        type->average_bitrate = encoder.settings.bitrate;
        if (encoder.settings.codec != VideoCodec::Av1) {
            type->profile = encoder.settings.profile;
            type->level = encoder.settings.level;
        }
        if (auto set = transform.set_output_type(encoder.output_stream_id, *type); set != hresult::kOk) {
            return std::unexpected(encoder_failure("SetOutputType", set));
        }
        // The retry passes false, so a second format change in a row returns nothing ready instead
        // of recursing again.
        if (allow_retry) return drain_encoder_output(encoder, own_sample, pool, false);
        return std::nullopt;
    }
    if (code != hresult::kOk) return std::unexpected(encoder_failure("ProcessOutput", code));
    if ((buffer.status & hresult::kOutputIncomplete) != 0) {
        return std::unexpected(MediaError::codec_error("encoder returned an incomplete frame"));
    }
    if (!buffer.sample) return std::unexpected(MediaError::codec_error("encoder returned no output sample"));
    OutputSample& sample = *buffer.sample;

    const auto clean = sample.clean_point();
    // A sample without a readable clean point mark counts as an ordinary frame.
    const bool key_frame = clean.has_value() && *clean != 0;
    const auto total = sample.total_length();
    if (!total) return std::unexpected(encoder_failure("GetTotalLength", total.error()));
    const auto count = sample.buffer_count();
    if (!count) return std::unexpected(encoder_failure("GetBufferCount", count.error()));
    // An unusable length is no error: the empty payload lets encode_one_frame report a lost
    // picture and keep the encoder running.
    if (*total == 0 || *total > kMaxOutputBytes) return DrainedOutput{SharedBytes(), key_frame};
    if (*count > kMaxOutputBuffers) {
        return std::unexpected(MediaError::codec_error("encoder output has too many buffers"));
    }

    // On an error from here on the buffer is freed with `bytes`, not given back to the pool.
    WritableBytes bytes = pool.take_output_buffer(*total);
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto piece = sample.buffer(i);
        if (!piece) return std::unexpected(encoder_failure("GetBufferByIndex", piece.error()));
        if (*piece == nullptr) return std::unexpected(encoder_failure("GetBufferByIndex", 0));
        auto locked = (*piece)->lock();
        if (!locked) return std::unexpected(encoder_failure("IMFMediaBuffer::Lock", locked.error()));
        bool appended = false;
        // Guards the reported total against the real pieces. With a total of 1000, a piece of 600
        // fits, but a following one of 500 would reach 1100 and is not copied.
        if (locked->data() != nullptr && bytes.size() + locked->size() <= *total) {
            appended = bytes.append(*locked);
        }
        // Unlocking comes before the copy result is examined, so a mismatch does not leave the
        // buffer locked.
        if (auto unlocked = (*piece)->unlock(); unlocked != hresult::kOk) {
            return std::unexpected(encoder_failure("IMFMediaBuffer::Unlock", unlocked));
        }
        if (!appended) {
            return std::unexpected(MediaError::codec_error("encoder output buffers disagree with the sample length"));
        }
    }
    return DrainedOutput{std::move(bytes).freeze(), key_frame};
}

}  // namespace qm::media
