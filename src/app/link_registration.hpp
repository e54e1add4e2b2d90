#pragma once
// Join links ("quillmere://join/...") open the running copy: once per start, on the thread
// `link-registration`, the desktop's handler for the scheme is made this executable. On Linux the handler is
// an XDG desktop entry, `app.quillmere.join.desktop` in `$XDG_DATA_HOME/applications`, whose Exec line is
// `"EXE" --deep-link %u`, made the default for `x-scheme-handler/quillmere` in
// `$XDG_CONFIG_HOME/mimeapps.list` (and in every `<desktop>-mimeapps.list` there that names the scheme, since
// that file wins for its desktop).
//
// Guarantees of `register_url_scheme`, in order:
// - leftovers of an update beside the executable are removed first ("Quillmere: swap sweep: <text>" when
//   that fails); a path that cannot be made canonical is "Quillmere: link registration: exe path (<Kind>)"
//   and nothing more happens;
// - the registration's state is read before anything is written (`SchemeState`): Ours (the entry names this
//   very file, by device and inode), Absent, Stale (our form naming a file that is gone), OtherCopy (our form
//   naming another file), Foreign (anything else, and every entry or list that is a link or unreadable);
// - an executable in a place that others could change (`exe_location_is_safe`) is never registered and
//   nothing is asked; Absent and Stale are registered without a question; OtherCopy asks "Join links open
//   another copy of Quillmere. Use this copy instead?" unless a No for this location is remembered
//   (`linkPromptDismissed`, written at once; a failed write is the notice saveFailed); Foreign asks "Join
//   links are set up by another program. Let Quillmere handle them?" and a No is not remembered;
// - a question is asked only in an interactive start, once the page is ready (polled every 100 ms for at most
//   30 s), and never once the application is closing; otherwise nothing is registered in this start;
// - registering records `linkRegistration` as pending, then writes the entry and the default, then records it
//   created (created.json, with today's day); a failure is "Quillmere: link registration failed (<Kind>)" and
//   leaves the ledger pending. Writing again what is already there changes nothing that matters, so a
//   registration can always be repaired by the next start.
// - The stores' lock is taken only for short reads and writes of the settings, never across the question.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/instance_shared.hpp"
#include "app/link_inbox.hpp"
#include "portable/app_stores.hpp"
#include "rt/clock.hpp"

namespace qm::app {

inline constexpr std::string_view kLinkDesktopFile = "app.quillmere.join.desktop";
inline constexpr std::string_view kLinkMimeType = "x-scheme-handler/quillmere";
inline constexpr std::string_view kOtherCopyQuestion =
    "Join links open another copy of Quillmere. Use this copy instead?";
inline constexpr std::string_view kForeignQuestion =
    "Join links are set up by another program. Let Quillmere handle them?";

enum class SchemeState : std::uint8_t { Ours, Absent, Stale, OtherCopy, Foreign };
std::string_view scheme_state_name(SchemeState state) noexcept;

// What the desktop names as the scheme's default handler.
struct SchemeHandler {
    enum class Kind : std::uint8_t { None, Found, Unusable } kind{Kind::None};
    std::filesystem::path desktop_file;  // with Found
    std::optional<std::string> exec;     // with Found: the entry's Exec value, none without one
};

// The executable path an entry may name: absolute, valid UTF-8, at most PATH_MAX bytes, no '"', '`', '$',
// '\\', '%' and no control byte (the Exec line's quoting could otherwise be escaped).
bool is_registrable_exe_path(std::string_view path) noexcept;
// "\"<exe>\" --deep-link %u"
std::string link_exec_line(const std::filesystem::path& exe);
// The path the Exec value names when it has exactly our form.
std::optional<std::filesystem::path> exe_of_own_exec_line(std::string_view exec);
// The desktop entry's text for `exe` (a registrable path).
std::string link_desktop_entry(const std::filesystem::path& exe);

// The state from the handler found: by file identity (or by path text when either file is gone).
SchemeState scheme_state_of(const SchemeHandler& handler, const std::filesystem::path& exe);

// False at the first failing test: an absolute path; a local filesystem with POSIX permissions (not FAT,
// exFAT, FUSE or a network filesystem) on a device that is not removable; then the file, its folder and every
// folder up to the root: no link, owned by root or this user; the file and its folder writable by no other
// user or group (mode bits and POSIX ACL entries); a folder above writable by others only when sticky (they
// may add, never delete or rename).
bool exe_location_is_safe(const std::filesystem::path& exe);

// Where the desktop's registrations live (from the environment), and the writer of ours.
class SchemeRegistry {
  public:
    virtual ~SchemeRegistry() = default;
    virtual SchemeHandler default_handler() = 0;
    // Writes the entry and makes it the default. Errors: the failure's kind name ("InvalidData" for a link
    // or a list that cannot be read as a key file, else the system error's kind).
    virtual std::expected<void, std::string> write_registration(const std::filesystem::path& exe) = 0;
};

// Errors: "InvalidInput" (a path that may not be registered), "Other" (the ledger), the registry's kind.
std::expected<void, std::string> register_url_scheme_keys(SchemeRegistry& registry,
                                                          const std::filesystem::path& exe,
                                                          const std::filesystem::path& created_path,
                                                          std::uint32_t day);

struct LinkRegistrationInput {
    std::filesystem::path created_path;
    std::shared_ptr<portable::AppStores> stores;
    std::shared_ptr<InstanceShared> shared;  // its inbox: the page's readiness, the closing, notices
    bool interactive{true};
};

struct LinkRegistrationPorts {
    std::shared_ptr<SchemeRegistry> registry;
    // The yes/no question (No the default); false when it cannot be shown.
    std::function<bool(std::string_view question)> ask;
    std::function<std::optional<std::filesystem::path>()> executable;  // /proc/self/exe by default
    std::function<void(const std::filesystem::path& exe)> sweep;       // update leftovers beside it
    std::function<bool(const std::filesystem::path& exe)> location_is_safe = exe_location_is_safe;
    std::shared_ptr<rt::Clock> clock = rt::real_clock();
    // How the page is waited for (a real sleep; tests move a virtual clock).
    std::function<void(rt::Duration)> sleep;
};

void register_url_scheme(const LinkRegistrationInput& input, const LinkRegistrationPorts& ports);

}  // namespace qm::app
