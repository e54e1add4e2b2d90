#pragma once
// The stage window's thread `media-player-win` on X: one 1280 × 720 top-level window on a connection of its
// own, whose events become changes of the stage: a click focuses the tile under it, a double-click shows
// that tile alone over the whole screen (fullscreen), Escape leaves that view, Ctrl+Shift+S switches the
// statistics overlay (once per press: a held key's repeats are recognised by their release and press at one
// instant). The size goes to the presenter as `Resize` (each side at most 16384), the title follows the
// tiles ("Quillmere", or the one visible tile's streamer and short id) as UTF-8 `_NET_WM_NAME` and
// `WM_NAME`.
//
// Guarantees:
// - Exactly one start-up answer: the window's id, or Hresult naming the failed step ("xcb_connect" with the
//   connection's error code, "xcb_create_window").
// - Closing the window (WM_DELETE_WINDOW) closes the stage and hides the window; it is destroyed once the
//   presenter has ended (the presenter-ended message with the presenter-finished flag set; parameter 1
//   closes the stage with ThreadPanicked "media-present" first). The loop then ends.
// - An X server that goes away ends the loop: the stage is closed without an error.
// - Other threads reach the window only through the stage's poster (client messages on the window's own
//   connection, which is safe across threads); the poster stops posting before the connection closes.
// - Fullscreen is `_NET_WM_STATE_FULLSCREEN` through the window manager when there is one, else the window
//   is made override-redirect over the screen; the saved geometry comes back when the solo view ends.
// - The window is kept out of this process's captures (`WindowExclusion`) from before it is first shown until
//   it is gone: a display capture blacks it out and the source listing leaves it out. X has no way to keep
//   other programs from capturing it.
// - It carries WM_CLASS "QuillmereStage" and `_NET_WM_PID` (with WM_CLIENT_MACHINE), and is shown without
//   taking the focus (`_NET_WM_USER_TIME` 0); a click gives it the focus as any window.
// - What a click or key changes is carried out in order once the stage lock is released: the layout is
//   published, then the events that report it; the server has carried out the window's change to or from
//   fullscreen (or handed it to the window manager, which may finish it later) before the solo view's
//   start or end is reported.

#include <string>

#include "media/playback/player_threads.hpp"

namespace qm::media {

// `display` as in DISPLAY; empty for the process's own.
void stage_window_main(WindowThreadContext context, std::string display);

}  // namespace qm::media
