/*
 * Turns the facts gathered about windows, monitors and processes into the ordered list of capture
 * sources, and converts source identifiers to and from text. The list is built in stages: the
 * excluded process ids are worked out, each window passes the window rules and gets a cleaned
 * name, displays are numbered and named, and then everything is sorted by one key and the window
 * entries are capped. Names go through the same cleaning whether they come from a title or an
 * executable. The functions keep no state between calls; the shared tables are constant.
 */
#include "media/sources.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>
#include <limits>
#include <tuple>

#include "proto/text/unicode.hpp"

namespace qm::media {

// ---- identifiers

std::string source_id_text(SourceId id) {
    // The value is left out for a synthetic source, so parsing the text back gives the value 0.
    switch (id.kind) {
    case SourceKind::Window: return "window:" + std::to_string(id.value);
    case SourceKind::Display: return "display:" + std::to_string(id.value);
    case SourceKind::Synthetic: break;
    }
    return "synthetic";
}

std::optional<SourceId> parse_source_id(std::string_view text) {
    // The longest text written above is "display:" with 20 digits, 28 bytes, so the limit leaves
    // room for a few leading zeros.
    if (text.size() > 32) return std::nullopt;
    if (text == "synthetic") return SourceId::synthetic();
    SourceKind kind;
    std::string_view digits;
    if (text.starts_with("window:")) {
        kind = SourceKind::Window;
        digits = text.substr(7);
    } else if (text.starts_with("display:")) {
        kind = SourceKind::Display;
        digits = text.substr(8);
    } else {
        return std::nullopt;
    }
    if (digits.empty()) return std::nullopt;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // A value past 64 bits, such as 18446744073709551616, is reported as an error here and refused
    // instead of wrapping to another window's number.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return SourceId{kind, value};
}

// ---- label cleaning

namespace {

// Overlaps with the removed set at tab, line breaks and U+0085, so callers must ask this first:
// otherwise "a", tab, "b" would join into "ab" instead of "a b".
bool is_label_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool in(char32_t c, char32_t first, char32_t last) { return c >= first && c <= last; }

// Invisible, control, private-use and non-character code points (white space is tested first).
bool is_removed(char32_t c) {
    if (c <= 0x1F || in(c, 0x7F, 0x9F)) return true;
    // The mask drops the plane number, so one test catches the last two code points of every
    // plane, U+FFFE and U+1FFFF alike.
    if ((c & 0xFFFF) >= 0xFFFE) return true;
    switch (c) {
    case 0x00AD: case 0x034F: case 0x061C: case 0x06DD: case 0x070F: case 0x08E2: case 0x115F: case 0x1160:
    case 0x17B4: case 0x17B5: case 0x2800: case 0x3164: case 0xFEFF: case 0xFFA0: case 0x110BD: case 0x110CD:
        return true;
    default: break;
    }
    // The range ending at U+FFFD is what makes ill-formed input disappear, since the decoding
    // helper reports it as that character.
    return in(c, 0x0600, 0x0605) || in(c, 0x180B, 0x180F) || in(c, 0x200B, 0x200F) || in(c, 0x202A, 0x202E) ||
           in(c, 0x2060, 0x206F) || in(c, 0xE000, 0xF8FF) || in(c, 0xFDD0, 0xFDEF) || in(c, 0xFE00, 0xFE0F) ||
           in(c, 0xFFF0, 0xFFFD) || in(c, 0x13430, 0x1343F) || in(c, 0x1BCA0, 0x1BCA3) ||
           in(c, 0x1D173, 0x1D17A) || in(c, 0xE0000, 0xE0FFF) || c >= 0xF0000;
}

bool is_combining_mark(char32_t c) {
    return in(c, 0x0300, 0x036F) || in(c, 0x0483, 0x0489) || in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) ||
           in(c, 0x20D0, 0x20FF) || in(c, 0xFE20, 0xFE2F);
}

// Decodes one character and moves `at` past it. The position advances by at least one byte
// whatever the decoder reports, which is what lets the loops over a text end.
char32_t char_at(std::string_view text, std::size_t& at) {
    const auto decoded = proto::text::decode_at(text, at);
    at = decoded.end > at ? decoded.end : at + 1;
    return decoded.value == proto::text::kIllFormed ? char32_t{0xFFFD} : decoded.value;
}

}  // namespace

std::optional<std::string> clean_source_label(std::string_view text) {
    std::string out;
    std::size_t written = 0;
    // Only a kept character that is not a mark resets this count. Spaces and removed characters do
    // not, so a third mark cannot get in by having one of them placed before it.
    std::size_t marks_in_run = 0;
    bool pending_space = false;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = char_at(text, at);
        if (is_label_space(c)) {
            // A space is only noted here and written when a visible character follows, so leading
            // and trailing white space never reaches the result and a run counts once.
            if (!out.empty()) pending_space = true;
            continue;
        }
        if (is_removed(c)) continue;
        if (is_combining_mark(c)) {
            if (marks_in_run >= 2) continue;
            ++marks_in_run;
        } else {
            marks_in_run = 0;
        }
        // A waiting space and its character are counted together. With 127 characters written, a
        // space and a letter would make 129, so neither is added and the ellipsis follows
        // directly. Exactly 128 characters stay without an ellipsis.
        written += pending_space ? 2 : 1;
        if (written > kMaxLabelChars) {
            proto::text::append_utf8(out, 0x2026);
            break;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        proto::text::append_utf8(out, c);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// ---- processes

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool named_in(std::string_view exe, std::span<const std::string_view> names) {
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equals_ignoring_ascii_case(exe, n); });
}

constexpr std::array<std::string_view, 3> kWebViewHelpers = {"WebKitWebProcess", "WebKitNetworkProcess",
                                                             "WebKitGPUProcess"};

// The Linux executables of common browsers, chat, office, media and desktop programs.
constexpr std::array<std::string_view, 40> kKnownApplications = {
    "brave",          "brave-browser",   "chrome",          "google-chrome",  "chromium",
    "code",           "codium",          "discord",         "discordcanary",  "discordptb",
    "firefox",        "firefox-esr",     "teams",           "teams-for-linux", "msedge",
    "microsoft-edge", "gedit",           "gnome-text-editor", "kate",         "obs",
    "opera",          "thunderbird",     "soffice.bin",     "signal-desktop", "slack",
    "spotify",        "steam",           "steamwebhelper",  "gnome-control-center", "systemsettings",
    "gnome-system-monitor", "telegram-desktop", "vivaldi-bin", "gnome-terminal-server", "konsole",
    "nautilus",       "dolphin",         "zoom",            "evolution",      "epiphany",
};

}  // namespace

// Both spans view constant arrays with static storage, so they can be kept for as long as the
// program runs, as the defaults in the listing inputs do.
std::span<const std::string_view> web_view_helper_names() { return kWebViewHelpers; }
std::span<const std::string_view> known_application_names() { return kKnownApplications; }

// Inverts the parent links into child lists, then walks down from `self` breadth-first. The walk
// also passes through processes that are not helpers, so a helper started by an ordinary child is
// still found. `self` is excluded even when the table has no entry for it.
std::unordered_set<std::uint32_t> excluded_processes(const ProcessTable& table, std::uint32_t self,
                                                     std::span<const std::string_view> helper_names) {
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children;
    for (const auto& [pid, entry] : table) {
        if (entry.parent != pid) children[entry.parent].push_back(pid);
    }
    std::unordered_set<std::uint32_t> excluded{self};
    // Everything reached is recorded here, while `excluded` takes only the helpers. The cap counts
    // this set, so ordinary children use it up too.
    std::unordered_set<std::uint32_t> visited{self};
    std::deque<std::uint32_t> queue{self};
    while (!queue.empty() && visited.size() < kMaxOwnTree) {
        const std::uint32_t parent = queue.front();
        queue.pop_front();
        auto found = children.find(parent);
        if (found == children.end()) continue;
        for (std::uint32_t child : found->second) {
            if (visited.size() >= kMaxOwnTree) break;
            // Process ids can form a loop of parents in the table; an id already seen is not
            // queued again.
            if (!visited.insert(child).second) continue;
            queue.push_back(child);
            // The lookup cannot throw, because each child id was taken from the table's own keys.
            if (named_in(table.at(child).exe, helper_names)) excluded.insert(child);
        }
    }
    return excluded;
}

// ---- windows and displays

namespace {

std::int32_t saturate(std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

// The title as a buffer of 512 UTF-16 units holds it: 511 units and the terminator.
std::string_view cut_to_utf16_units(std::string_view text, std::size_t units) {
    std::size_t used = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t begin = at;
        const char32_t c = char_at(text, at);
        // Code points from U+10000 up take a surrogate pair. With 510 of 511 units used, such a
        // character would reach 512, so the text ends before it and no pair is split.
        used += c >= 0x10000 ? 2 : 1;
        if (used > units) return text.substr(0, begin);
    }
    return text;
}

struct Candidate {
    CaptureSource source;
    bool fullscreen{false};
    bool foreground{false};
    bool known{false};
    bool primary{false};

    // Tuples compare from left to right and false sorts before true, so a negated condition puts
    // its matches first. Windows precede displays; among windows, full-screen ones of unknown
    // programs lead, then other full-screen ones, then the foreground window, then the rest with
    // known applications last. A full-screen browser therefore still comes before a foreground
    // editor that is not full-screen. The last element only puts the primary display ahead of
    // other displays.
    auto sort_key() const {
        const bool window = source.kind == SourceKind::Window;
        return std::tuple(!window, !(window && fullscreen && !known), !(window && fullscreen),
                          !(window && foreground), window && known, !(!window && primary));
    }
};

bool covers(const Rect& window, const Rect& monitor) {
    return window.left <= monitor.left && window.top <= monitor.top && window.right >= monitor.right &&
           window.bottom >= monitor.bottom;
}

// Decides whether one window may be listed and, if so, builds its entry with the flags the sort
// needs. Exclusion of this program's own processes is left to the caller.
std::optional<Candidate> apply_window_rules(const WindowFacts& w, const ListingInputs& inputs) {
    const std::int32_t width = w.rect.width();
    const std::int32_t height = w.rect.height();
    // An empty rectangle from a failed query has width 0 and is dropped by the size test, as is an
    // inverted one with a negative width.
    if (!w.visible || w.minimised || w.click_through || w.tool_window || w.desktop || width < 64 || height < 64) {
        return std::nullopt;
    }
    // The cut comes before the cleaning, so characters that cleaning removes still use up units.
    const std::string_view title = cut_to_utf16_units(w.title, kMaxTitleUtf16Units - 1);
    std::optional<std::string> name = clean_source_label(title);
    if (w.no_activate) {
        // A window that never takes the focus must have a usable title of its own; it does not get
        // the executable-name fallback below.
        if (w.has_owner || width < 640 || height < 360 || !name || (w.topmost && w.layered)) return std::nullopt;
    }
    if (w.cloaked || w.pid == 0) return std::nullopt;
    const auto process = inputs.processes.find(w.pid);
    // An untitled window needs a process entry for its name. A titled one is kept without an entry
    // and then counts as not known.
    if (!name) {
        if (process == inputs.processes.end()) return std::nullopt;
        name = clean_source_label(process->second.exe);
        if (!name) return std::nullopt;
    }
    Candidate c;
    c.source = CaptureSource{SourceId::window(w.handle), std::move(*name), SourceKind::Window, w.pid};
    // The monitor must have a positive size, since an empty rectangle at 0,0 would be covered by
    // any window spanning that point.
    c.fullscreen = w.monitor && w.monitor->width() > 0 && w.monitor->height() > 0 && covers(w.rect, *w.monitor);
    c.foreground = w.foreground;
    c.known = process != inputs.processes.end() && named_in(process->second.exe, inputs.known_applications);
    return c;
}

}  // namespace

// The subtraction is done in 64 bits: right 2147483647 and left -1 give 2147483648, which is then
// clamped to 2147483647 instead of overflowing.
std::int32_t Rect::width() const { return saturate(std::int64_t{right} - left); }
std::int32_t Rect::height() const { return saturate(std::int64_t{bottom} - top); }

std::string display_name(std::size_t number, const Rect& rect, bool primary) {
    std::string name = "Display " + std::to_string(number) + " (" + std::to_string(std::max(0, rect.width())) +
                       "\u00D7" + std::to_string(std::max(0, rect.height()));
    if (primary) name += ", primary";
    name += ")";
    return name;
}

std::vector<CaptureSource> build_source_list(const ListingInputs& inputs) {
    const auto excluded = excluded_processes(inputs.processes, inputs.self_pid, inputs.helper_names);
    std::vector<Candidate> all;
    all.reserve(inputs.windows.size() + inputs.monitors.size());
    for (const auto& w : inputs.windows) {
        auto c = apply_window_rules(w, inputs);
        if (c && !excluded.contains(c->source.pid)) all.push_back(std::move(*c));
    }

    // Displays are numbered with the primary first, the others in enumeration order.
    std::vector<const MonitorFacts*> monitors;
    for (const auto& m : inputs.monitors) {
        // The cap applies before the search for the primary, so a primary monitor after the first
        // 64 is neither listed nor labelled.
        if (monitors.size() == kMaxMonitors) break;
        monitors.push_back(&m);
    }
    const auto primary = std::find_if(monitors.begin(), monitors.end(), [](const MonitorFacts* m) { return m->primary; });
    // Rotating moves only the primary and keeps the others in order: A, B, P, C becomes P, A, B,
    // C.
    if (primary != monitors.end()) std::rotate(monitors.begin(), primary, primary + 1);
    for (std::size_t i = 0; i < monitors.size(); ++i) {
        // If several monitors claim to be primary, only the one at the front is named and sorted
        // as such.
        const bool primary = i == 0 && monitors[i]->primary;
        Candidate c;
        c.source = CaptureSource{SourceId::display(monitors[i]->handle), display_name(i + 1, monitors[i]->rect, primary),
                                 SourceKind::Display, 0};
        c.primary = primary;
        all.push_back(std::move(c));
    }

    // Entries with equal keys must keep the order they were added in: stacking order for windows,
    // display number for displays.
    std::stable_sort(all.begin(), all.end(),
                     [](const Candidate& a, const Candidate& b) { return a.sort_key() < b.sort_key(); });

    std::vector<CaptureSource> out;
    std::size_t windows_seen = 0;
    std::unordered_map<std::uint32_t, std::size_t> per_process;
    for (auto& c : all) {
        // Capping after the sort keeps the best-ranked windows. Both counters rise before the
        // test, so a process with 20 windows gets 16 entries while all 20 count towards the
        // overall limit. Displays pass through, having been limited earlier.
        if (c.source.kind == SourceKind::Window) {
            const std::size_t overall = ++windows_seen;
            const std::size_t in_process = ++per_process[c.source.pid];
            if (overall > kMaxWindowEntries || in_process > kMaxEntriesPerProcess) continue;
        }
        out.push_back(std::move(c.source));
    }
    return out;
}

}  // namespace qm::media
