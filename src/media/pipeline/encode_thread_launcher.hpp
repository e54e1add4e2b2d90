#pragma once
// The pacer's launcher for the real encode thread (media/encoder/encode_thread.hpp), bound to a pipeline's
// frame channel. Events the encode thread posts go through the pipeline's event sink.

#include <memory>

#include "media/encoder/encode_thread.hpp"
#include "media/encoder/encoded_frame.hpp"
#include "media/pipeline/encoder_launch.hpp"

namespace qm::media {

// `registry` null: the system's encoders; `clock` null: the real clock.
EncoderLauncher encode_thread_launcher(rt::ThreadSender<EncodedVideoFrame> frames,
                                       std::shared_ptr<EncoderRegistry> registry = nullptr,
                                       std::shared_ptr<rt::Clock> clock = nullptr);

}  // namespace qm::media
