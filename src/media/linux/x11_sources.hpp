#pragma once
// The X11 gatherer of the source listing: every fact the window rules need, read from a live X server.
//
// | fact            | where it comes from                                                                |
// |-----------------|------------------------------------------------------------------------------------|
// | Z order         | _NET_CLIENT_LIST_STACKING reversed; without a window manager the root's children   |
// | visible         | map state Viewable                                                                  |
// | minimised       | WM_STATE Iconic, or _NET_WM_STATE_HIDDEN                                           |
// | rectangle       | the window's geometry in root coordinates                                          |
// | click-through   | an empty input shape                                                               |
// | tool window     | _NET_WM_WINDOW_TYPE utility, toolbar, menu, dropdown, popup, tooltip, notification, dock, splash |
// | desktop         | _NET_WM_WINDOW_TYPE_DESKTOP                                                        |
// | no-activate     | WM_HINTS with the input hint set to False                                          |
// | owner           | WM_TRANSIENT_FOR                                                                   |
// | topmost         | _NET_WM_STATE_ABOVE                                                                |
// | layered         | a 32-bit (ARGB) window                                                              |
// | cloaked         | _NET_WM_DESKTOP on another desktop than _NET_CURRENT_DESKTOP (not "all desktops") |
// | foreground      | _NET_ACTIVE_WINDOW                                                                 |
// | process         | _NET_WM_PID                                                                        |
// | title           | _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1)                                      |
// | monitors        | RandR monitors (primary flag, geometry); handle = the monitor's name atom          |
//
// Every request for every window is sent before the first reply is read, so a listing costs a few round
// trips whatever the number of windows. A window that vanishes while it is listed answers with errors: it
// is then not visible, or its remaining facts read as failed queries, and the listing goes on.

#include <expected>
#include <string>

#include "media/error.hpp"
#include "media/sources.hpp"

struct xcb_connection_t;

namespace qm::media::linux_backend {

struct X11Facts {
    std::vector<WindowFacts> windows;    // topmost first
    std::vector<MonitorFacts> monitors;  // RandR order
};

// Errors: Hresult "EnumWindows" (the window list could not be read), Hresult "EnumDisplayMonitors" (no
// monitor could be read).
std::expected<X11Facts, MediaError> gather_x11_facts(xcb_connection_t* connection, int screen);

// The whole listing on the X display `display` (empty: $DISPLAY), with the process table from /proc and
// this process as the excluded root. Errors: those of gather_x11_facts, and NotSupported
// "X display unavailable".
std::expected<std::vector<CaptureSource>, MediaError> list_x11_capture_sources(const std::string& display = {});

}  // namespace qm::media::linux_backend
