#pragma once
// FFmpeg's libraries log to standard error unless told otherwise. `forward_av_log` points their log at the
// application's logging facility instead, once per process, so a codec's complaint is an event like any
// other.
//
// Guarantees:
// - Each message becomes one event of target "ffmpeg::<component>" (the logging object's class name, such as
//   "ffmpeg::libx264"; "ffmpeg::av" when it has none), at ERROR for FFmpeg's panic, fatal and error levels,
//   WARN for its warnings and DEBUG below that. These targets lie outside the application's own trees, so
//   only ERROR and WARN are recorded; lower levels are dropped before any formatting.
// - The text is the formatted message with its line feed removed; FFmpeg's "[name @ address]" prefix is not
//   written (the address means nothing to a reader of the log).
// - Safe to call from any thread, any number of times; the first call installs, later calls do nothing.

namespace qm::media {

void forward_av_log() noexcept;

}  // namespace qm::media
