#pragma once
// The presenter thread `media-present` on X: it starts and supervises one decoder per tile, takes each
// tile's newest picture, composes the visible tiles into the shared-memory back buffer and puts it into the
// stage window, at most one present in flight (the completion is the latency signal). It waits with `poll`
// on the stage's wake event and its own X connection, at most 50 ms.
//
// Guarantees:
// - The start-up answer comes once: success after the present path is open, else its error.
// - Every end (Shutdown, an error, an exception) joins the decoders within 500 ms, sets the
//   presenter-finished flag and posts the presenter-ended message (parameter 1 after an exception).
// - A tile's first picture gives `FirstPicture` once; its decoder's reports become tile events.
//
// Not yet: picture scheduling against media time (the newest picture is shown), smooth mode, the overlay.

#include <string>

#include "media/playback/player_threads.hpp"

namespace qm::media {

void stage_presenter_main(PresenterContext context, std::string display);

}  // namespace qm::media
