#pragma once
// The start-up checks of what can still be missing once the program is loaded. On Linux the loader refuses a
// missing library before `main`; what can fail after it is a web runtime older than the one the program was
// built against (WebKitGTK keeps its soname across minor versions), or a libavcodec built without a codec
// the program needs.
//
// Guarantees of `check_prerequisites`:
// - The web runtime is checked first: when it is older than the build's (major and minor version), its box
//   is the only one shown, and the codecs are not looked up.
// - Each failure is one yes/no warning box with the texts below; Yes opens the runtime's download page, or
//   shows the packages that bring the codecs. The result is then the start's error text:
//   "WebView2 is not installed", or "not installed: " followed by the missing codecs joined with ", ".
// - Both present: nothing is shown and the result is none.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::app {

struct RuntimeVersion {
    unsigned major{0};
    unsigned minor{0};
    friend auto operator<=>(const RuntimeVersion&, const RuntimeVersion&) = default;
};

struct WebRuntimeVersions {
    RuntimeVersion running;  // the library this process loaded
    RuntimeVersion built;    // the headers it was built with
};

inline constexpr std::string_view kWebRuntimeBoxText =
    "Quillmere needs Microsoft Edge WebView2, which is not installed on this PC.\n\n"
    "Open Microsoft's download page now?";
inline constexpr std::string_view kWebRuntimeError = "WebView2 is not installed";
inline constexpr std::string_view kMediaBoxText =
    "Quillmere needs the Windows Media Feature Pack, which this edition of Windows (an \"N\" edition) "
    "doesn't include.\n\n"
    "To install it: open Settings \u2192 Optional features \u2192 Add a feature (\"View features\" on "
    "Windows "
    "11), pick \"Media Feature Pack\", install it and restart your PC.\n\n"
    "Open Optional features now?";
// Where the runtime's box sends a Yes: Debian's page of the WebKitGTK package the program needs.
inline constexpr std::string_view kWebRuntimePage =
    "https://packages.debian.org/bookworm/libwebkit2gtk-4.1-0";
// What the media box's Yes shows, as Linux has no settings page that installs codecs.
inline constexpr std::string_view kMediaPackagesText =
    "Install Debian's libavcodec59 and libx264-164 packages (sudo apt install libavcodec59 libx264-164), "
    "then start Quillmere again.";

// What the checks read; the program's are the real look-ups, a test's present what it wants.
struct StartupLookups {
    std::function<WebRuntimeVersions()> web_runtime;
    // The names of the codecs that libavcodec lacks ("libx264 encoder", "h264 decoder"), empty when none.
    std::function<std::vector<std::string>()> missing_codecs;
};

// What the checks show.
struct StartupCheckPorts {
    // The yes/no box captioned "Quillmere" with a warning icon: true for Yes.
    std::function<bool(std::string_view text)> ask;
    std::function<void(std::string_view address)> open_page;
    std::function<void(std::string_view text)> show_text;
};

bool web_runtime_is_older(const WebRuntimeVersions& versions) noexcept;

// None when the start goes on; else the error text the start ends with.
std::optional<std::string> check_prerequisites(const StartupLookups& lookups, const StartupCheckPorts& ports);

// libavcodec's answer for the encoder the streamer uses for H.264 and the decoder the viewer uses.
std::vector<std::string> missing_media_codecs();

}  // namespace qm::app
