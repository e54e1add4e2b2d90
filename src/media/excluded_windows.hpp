#pragma once
// The windows that this process keeps out of its own captures: the source listing skips them and a display
// capture blacks them out. X11 has no way to keep other programs from capturing a window, so this holds for
// Quillmere's capture alone.
//
// Process-wide and safe from any thread.

#include <cstdint>
#include <vector>

namespace qm::media {

void exclude_window(std::uint32_t xid);
void include_window(std::uint32_t xid);
bool is_window_excluded(std::uint32_t xid);
std::vector<std::uint32_t> excluded_windows();

}  // namespace qm::media
