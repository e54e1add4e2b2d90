#pragma once
// Capture sources: what the user can stream (a window or a whole display), how a source is named in text,
// and the rules that turn the windows, monitors and processes of the desktop into the ordered list offered
// on the page.
//
// The rules here are pure: the platform gatherer (linux/x11_sources) collects one WindowFacts per top-level
// window, one MonitorFacts per monitor and the process table, and `build_source_list` applies the window
// rules, the exclusion of this program's own processes, display naming, the stable sort and the caps. That
// split lets every rule be tested with tables and the gatherer be tested against a real X server.
//
// Identifiers on Linux/X11: a window source's value is the X window id of the client window (the one that
// carries _NET_WM_PID and the title); a display source's value is the RandR monitor's name atom, which stays
// the same for as long as the X server runs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qm::media {

enum class SourceKind : std::uint64_t { Window = 0, Display = 1, Synthetic = 2 };

struct SourceId {
    SourceKind kind{SourceKind::Synthetic};
    std::uint64_t value{0};  // window or monitor handle; 0 for synthetic

    static constexpr SourceId window(std::uint64_t handle) { return {SourceKind::Window, handle}; }
    static constexpr SourceId display(std::uint64_t handle) { return {SourceKind::Display, handle}; }
    static constexpr SourceId synthetic() { return {SourceKind::Synthetic, 0}; }
    friend constexpr bool operator==(const SourceId&, const SourceId&) = default;
};

// "window:<n>", "display:<n>" (decimal, no leading zeros) or "synthetic".
std::string source_id_text(SourceId id);

// The text form as read from the page: at most 32 bytes; "synthetic"; or "window:"/"display:" (exact case)
// followed by one or more ASCII digits whose value fits in 64 bits (leading zeros allowed). Nothing else.
std::optional<SourceId> parse_source_id(std::string_view text);

// What the reader's message names as the expected forms.
inline constexpr std::string_view kSourceIdForms = "window:<n>, display:<n> or synthetic";

// One entry of the list.
struct CaptureSource {
    SourceId source;
    std::string name;     // a window's cleaned title (or executable name); a display's generated name
    SourceKind kind{SourceKind::Window};  // Window or Display
    std::uint32_t pid{0};  // the window's owning process; 0 for displays
    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

// Cleans a window title or executable name for the list (UTF-8 in; ill-formed bytes count as U+FFFD, which
// is removed): runs of white space become one space, invisible and control characters go, at most two
// combining marks stay per run, and at most 128 characters remain before a trailing U+2026. Nothing when no
// visible character remains.
std::optional<std::string> clean_source_label(std::string_view text);

inline constexpr std::size_t kMaxLabelChars = 128;

// ---- limits of the listing

inline constexpr std::size_t kMaxProcesses = 65536;
inline constexpr std::size_t kMaxOwnTree = 256;
inline constexpr std::size_t kMaxWindows = 4096;
inline constexpr std::size_t kMaxWindowEntries = 256;
inline constexpr std::size_t kMaxEntriesPerProcess = 16;
inline constexpr std::size_t kMaxMonitors = 64;
inline constexpr std::size_t kMaxTitleUtf16Units = 512;

// ---- inputs of the rules

struct ProcessEntry {
    std::uint32_t pid{0};
    std::uint32_t parent{0};
    std::string exe;  // the executable's file name (no folder)
};

using ProcessTable = std::unordered_map<std::uint32_t, ProcessEntry>;

// This process, and every process of its own tree (children breadth-first from `self`, at most 256
// processes, `self` included) whose executable name is one of `helper_names` (ASCII case ignored).
std::unordered_set<std::uint32_t> excluded_processes(const ProcessTable& table, std::uint32_t self,
                                                     std::span<const std::string_view> helper_names);

// Executables of the web view's helper processes, excluded when they descend from this program.
std::span<const std::string_view> web_view_helper_names();

// Executable names whose windows sort after other windows (ASCII case ignored): common browsers, chat,
// office and desktop programs. The table serves only the order of the list.
std::span<const std::string_view> known_application_names();

struct Rect {
    std::int32_t left{0}, top{0}, right{0}, bottom{0};
    std::int32_t width() const;   // right - left, saturating at the 32-bit range
    std::int32_t height() const;  // bottom - top, saturating
    friend bool operator==(const Rect&, const Rect&) = default;
};

// What the gatherer learned of one top-level window. Failed queries are recorded as the rules expect:
// an empty rectangle, not cloaked, no monitor, no title.
struct WindowFacts {
    std::uint64_t handle{0};
    Rect rect;
    bool visible{false};
    bool minimised{false};
    bool click_through{false};  // takes no input anywhere
    bool tool_window{false};    // a palette, menu, tooltip, dock, splash or notification
    bool desktop{false};        // the shell's desktop window
    bool no_activate{false};    // never takes the focus
    bool has_owner{false};      // transient for another window
    bool topmost{false};
    bool layered{false};        // drawn with per-pixel alpha
    bool cloaked{false};        // on another virtual desktop
    bool foreground{false};     // the active window at the time of the listing
    std::uint32_t pid{0};       // 0 when unknown
    std::string title;          // UTF-8, possibly ill-formed
    std::optional<Rect> monitor;  // the rectangle of the monitor it lies on most, if any
};

struct MonitorFacts {
    std::uint64_t handle{0};
    Rect rect;
    bool primary{false};
};

struct ListingInputs {
    std::vector<WindowFacts> windows;    // in Z order, topmost first
    std::vector<MonitorFacts> monitors;  // in enumeration order
    ProcessTable processes;
    std::uint32_t self_pid{0};
    std::span<const std::string_view> known_applications = known_application_names();
    std::span<const std::string_view> helper_names = web_view_helper_names();
};

// The window rules, exclusion, naming, stable sort and caps.
std::vector<CaptureSource> build_source_list(const ListingInputs& inputs);

// "Display 1 (2560×1440, primary)".
std::string display_name(std::size_t number, const Rect& rect, bool primary);

}  // namespace qm::media

#include <expected>

#include "media/error.hpp"

namespace qm::media {

// Lists the sources of the desktop this process runs on (the X display named by $DISPLAY): windows in
// stacking order with the topmost first, then displays, ordered and capped by `build_source_list`.
// Errors: NotSupported "X display unavailable" (no display to connect to); Hresult "EnumWindows" (the
// window list could not be read); Hresult "EnumDisplayMonitors" (no monitor could be read).
// Blocking: call it inside a media call, never on the UI thread or the engine thread.
std::expected<std::vector<CaptureSource>, MediaError> list_capture_sources();

}  // namespace qm::media
