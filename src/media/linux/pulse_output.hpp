#pragma once
// The audio thread's output on the sound server: a playback stream of float32le stereo at 48 kHz on the
// default sink, driven by a main loop of the thread's own that also polls the stop and device-change
// events, so one wait serves all three.
//
// - The sink's own format decides the path: float32le stereo 48 kHz asks for a period of 240 frames (the
//   first multiple of the fundamental period reaching 5 ms); any other lets the server convert, with a 20 ms
//   buffer and a 10 ms period. Either way the stream holds at most 20 ms.
// - Padding is the buffer less `pa_stream_writable_size`; the position comes from `pa_stream_get_time`.
// - The stream names its sink and does not move: a change of the default sink (seen by subscription) sets
//   the device-change event, and the thread re-opens on the new default.
// - Every open makes a new connection, so a server that went away and came back is found again.
//
// Errors: AudioDeviceUnavailable for no server, a refused or failed connection, no default sink, or a
// stream that failed or ended (the sink unloaded, the server gone); Hresult "pa_mainloop_poll" (its errno
// as a status code) when the wait fails.

#include <memory>
#include <string>

#include "media/playback/audio_out.hpp"

namespace qm::media {

// `server` is the sound server's address ("unix:/…/native"); empty for the user's default server.
std::unique_ptr<OutputBackend> make_pulse_output(std::string server, std::shared_ptr<ThreadEvent> stop,
                                                 std::shared_ptr<ThreadEvent> device_changed);

}  // namespace qm::media
