#pragma once
// The presenter thread `media-present` on X: it starts and supervises one decoder per tile, schedules each
// tile's pictures against their media time (`TileSchedule`), composes the visible tiles with their captions
// and statistics into a shared-memory back buffer and puts it into the stage window.
//
// It waits with `poll` on the stage's wake event, an absolute CLOCK_MONOTONIC timerfd armed for the next
// due picture (re-armed only when that time changes) and the latency signal: the last put image's
// completion and, in smooth mode, the next tick of a refresh timer at the monitor's rate (60 Hz where the
// server reports none), which stands in for the vertical blank. Immediate mode presents as soon as the
// completion came and the minimum gap has passed. It never waits longer than 50 ms.
//
// Guarantees:
// - The start-up answer comes once: success after the present path and both timers exist, else its error.
// - Every end (Shutdown, an error, an exception) joins the decoders within 500 ms, sets the
//   presenter-finished flag and posts the presenter-ended message (parameter 1 after an exception).
// - A tile's first presented picture gives `FirstPicture` once; its decoder's reports become tile events.
// - A device loss (a decoder's report of the current generation, a fault injected into "Present", or the
//   present's X connection breaking) rebuilds the present path with a new device generation, at most three
//   times in 60 s; then every tile fails with DeviceLost and later tiles fail at once.
// - Back buffers follow the window's size within 1 to 16384 a side; other sizes leave them as they are. A
//   resize that fails (the segment cannot be made, or a fault injected into "ResizeBuffers") leaves no
//   target: nothing is drawn, and the tiles keep their pictures, until a later resize succeeds, to any
//   size in range (the one before included); a device loss there rebuilds.
// - Without pango the stage runs without captions and says so once (`OverlayUnavailable`).
//
// What this CPU path lacks beside a GPU's: no vertical sync (the refresh timer is not the display's), no
// control over tearing (the X server copies the image when it gets to it), device loss only when injected
// or when the server goes, and decoding in software.

#include <string>

#include "media/playback/player_threads.hpp"

namespace qm::media {

void stage_presenter_main(PresenterContext context, std::string display);

}  // namespace qm::media
