#pragma once
// The windows that this process keeps out of its own captures: the source listing skips them and a display
// capture blacks them out. X11 has no way to keep other programs from capturing a window, so this holds for
// Quillmere's capture alone.
//
// Two ways to keep a window out: the switch (`exclude_window` and `include_window`, as a window's display
// affinity is set and cleared) and a `WindowExclusion` held for as long as a window of ours lives. A window
// is out while either says so; holders count, so two windows that share an id (on two X displays) do not
// undo each other's exclusion.
//
// Process-wide and safe from any thread.

#include <cstdint>
#include <vector>

namespace qm::media {

void exclude_window(std::uint32_t xid);
void include_window(std::uint32_t xid);
bool is_window_excluded(std::uint32_t xid);
std::vector<std::uint32_t> excluded_windows();

// Keeps `xid` out of the captures from its construction to its destruction.
class WindowExclusion {
  public:
    explicit WindowExclusion(std::uint32_t xid);
    ~WindowExclusion();
    WindowExclusion(const WindowExclusion&) = delete;
    WindowExclusion& operator=(const WindowExclusion&) = delete;

  private:
    std::uint32_t xid_;
};

}  // namespace qm::media
