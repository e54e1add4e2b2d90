/*
 * Finds which desktop entry handles the link scheme and registers this program's own through the
 * XDG files. A lookup first checks that every list a registration might rewrite can be loaded, and
 * only then asks GIO for the handler. A registration writes the desktop entry before the lists
 * that name it, so a failure in between leaves no new default pointing at an absent entry. The
 * lists go through the same load, change and replace steps, and errors travel as short category
 * names.
 */
#include "app/shell/scheme_registry.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "portable/store/store_file.hpp"
#include "portable/update/update_error.hpp"

namespace qm::app::shell {

namespace {

constexpr std::uint64_t kListLimit = 1 << 20;
constexpr const char* kDefaultGroup = "Default Applications";

// An unset, empty or relative value gives the fallback: XDG_CONFIG_HOME=conf is ignored, while
// /srv/conf is used.
std::filesystem::path xdg_folder(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    return fallback;
}

// `lstat` looks at the path itself, so a dangling link counts as a link too. A path that does not
// exist gives false, which lets a first registration go ahead.
bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Errors that carry no system error code, or the code 0, become "Other"; the rest are named by
// their category.
std::string kind_of(const portable::store::StoreError& error) {
    const auto* io = error.as_io();
    if (io == nullptr || io->error.os_code == 0) return "Other";
    return std::string(
        portable::update::io_category_name(portable::update::io_category_for(io->error.os_code)));
}

struct KeyFileFree {
    void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

// The list as GLib reads it (comments kept); none when it exists but cannot be used. An absent list is empty.
std::optional<KeyFile> load_list(const std::filesystem::path& path) {
    KeyFile file(g_key_file_new());
    // Tested before the read, because a dangling link could otherwise look like an absent list and
    // be taken as empty.
    if (is_link(path)) return std::nullopt;
    auto read = portable::store::read_store_file(path, kListLimit);
    if (std::holds_alternative<portable::store::NoFile>(read)) return file;
    const auto* bytes = std::get_if<std::string>(&read);
    if (bytes == nullptr) return std::nullopt;
    // Comments are kept because `save_list` writes this same object back over the user's file.
    if (!g_key_file_load_from_data(file.get(), bytes->data(), bytes->size(), G_KEY_FILE_KEEP_COMMENTS,
                                   nullptr))
        return std::nullopt;
    return file;
}

std::expected<void, std::string> save_list(const std::filesystem::path& path, GKeyFile* file) {
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    if (data == nullptr) return std::unexpected(std::string("Other"));
    auto written = portable::store::write_tmp_and_replace(path, std::string_view(data, length));
    g_free(data);
    if (!written) return std::unexpected(kind_of(written.error()));
    return {};
}

// Replaces the whole value for the link type, adding the group and key if needed. With
// `only_when_named`, a list without that key is left unwritten; an absent list loads as empty, so
// it is not created either.
std::expected<void, std::string> set_default(const std::filesystem::path& path, bool only_when_named) {
    auto list = load_list(path);
    // Stopping here keeps a list that could not be loaded from being overwritten with just our
    // entry.
    if (!list) return std::unexpected(std::string("InvalidData"));
    const std::string mime(kLinkMimeType);
    if (only_when_named && !g_key_file_has_key(list->get(), kDefaultGroup, mime.c_str(), nullptr)) return {};
    const std::string entry(kLinkDesktopFile);
    g_key_file_set_string(list->get(), kDefaultGroup, mime.c_str(), entry.c_str());
    return save_list(path, list->get());
}

}  // namespace

XdgPlaces xdg_places_from_environment() {
    const char* home_text = std::getenv("HOME");
    // Without an absolute HOME the base is the root folder, so the fallbacks stay absolute:
    // /.local/share and /.config.
    const std::filesystem::path home = home_text != nullptr && home_text[0] == '/' ? home_text : "/";
    XdgPlaces places;
    places.applications = xdg_folder("XDG_DATA_HOME", home / ".local" / "share") / "applications";
    places.config_home = xdg_folder("XDG_CONFIG_HOME", home / ".config");
    if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
        std::string current;
        // The loop also handles the terminating NUL as a separator, so the last name is not lost:
        // "ubuntu:GNOME" gives "ubuntu", then "gnome". Lower case matches the list file names, as
        // in gnome-mimeapps.list.
        for (const char* c = desktops;; ++c) {
            if (*c == ':' || *c == '\0') {
                // Empty names, as between the colons of "a::b", are skipped; a name with a slash
                // would lead the list's path into another folder.
                if (!current.empty() && current.find('/') == std::string::npos)
                    places.desktops.push_back(current);
                current.clear();
                if (*c == '\0') break;
            } else {
                current.push_back(static_cast<char>(g_ascii_tolower(*c)));
            }
        }
    }
    return places;
}

SchemeHandler XdgSchemeRegistry::default_handler() {
    // A list we would have to rewrite but cannot read is another program's business: GIO skips it, so its
    // answer alone would let the registration try to replace it.
    std::vector<std::filesystem::path> lists{places_.config_home / "mimeapps.list"};
    for (const auto& desktop : places_.desktops) lists.push_back(places_.config_home / (desktop + "-mimeapps.list"));
    for (const auto& list : lists) {
        // One unusable list settles the answer, before GIO is asked.
        if (!load_list(list)) return {SchemeHandler::Kind::Unusable, {}, {}};
    }
    GAppInfo* info = g_app_info_get_default_for_uri_scheme("quillmere");
    if (info == nullptr) return {};
    // Stays Unusable unless GIO's answer is a desktop entry with a file name that is not a
    // symbolic link.
    SchemeHandler handler{SchemeHandler::Kind::Unusable, {}, {}};
    if (G_IS_DESKTOP_APP_INFO(info)) {
        auto* desktop = G_DESKTOP_APP_INFO(info);
        const char* file = g_desktop_app_info_get_filename(desktop);
        if (file != nullptr && !is_link(file)) {
            handler.kind = SchemeHandler::Kind::Found;
            handler.desktop_file = file;
            // An entry without an Exec key is still Found, with `exec` left as it was made.
            if (gchar* exec = g_desktop_app_info_get_string(desktop, "Exec")) {
                handler.exec = exec;
                g_free(exec);
            }
        }
    }
    // GIO handed over a reference; the file name above belongs to `info`, so it is read before
    // this release.
    g_object_unref(info);
    return handler;
}

// Stops at the first error it returns, and what was written before then stays in place.
std::expected<void, std::string> XdgSchemeRegistry::write_registration(const std::filesystem::path& exe) {
    std::error_code error;
    std::filesystem::create_directories(places_.applications, error);
    if (error)
        return std::unexpected(std::string(
            portable::update::io_category_name(portable::update::io_category_for(error.value()))));
    const auto entry = places_.applications / std::string(kLinkDesktopFile);
    if (is_link(entry)) return std::unexpected(std::string("InvalidData"));
    if (auto written = portable::store::write_tmp_and_replace(entry, link_desktop_entry(exe)); !written)
        return std::unexpected(kind_of(written.error()));

    std::filesystem::create_directories(places_.config_home, error);
    if (auto set = set_default(places_.config_home / "mimeapps.list", false); !set) return set;
    // Desktop-specific lists take precedence over mimeapps.list, so one that already names the
    // link type must be changed too, or its old choice would still win.
    for (const auto& desktop : places_.desktops) {
        if (auto set = set_default(places_.config_home / (desktop + "-mimeapps.list"), true); !set)
            return set;
    }
    return {};
}

}  // namespace qm::app::shell
