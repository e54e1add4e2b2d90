#pragma once
// The XDG form of the link scheme's registration: GIO's default handler for the scheme, our desktop entry in
// `<data home>/applications` and the default in `<config home>/mimeapps.list`.
//
// Guarantees:
// - `default_handler` is Unusable when a list the registration would rewrite (the config home's
//   mimeapps.list and its `<desktop>-mimeapps.list` files) is a link or cannot be read as a key file, when
//   the handler's desktop file is a link, or the handler is not a desktop entry; its Exec value is read as
//   the key file holds it.
// - `write_registration` writes the entry, then sets `x-scheme-handler/quillmere` in the list's "Default
//   Applications", then in every `<desktop>-mimeapps.list` of the config home (desktops from
//   XDG_CURRENT_DESKTOP, lower-cased) that already names the scheme there. Each file is replaced whole
//   (portable's write_tmp_and_replace), never written through a link; a file that is a link, or a list that
//   GLib cannot read as a key file, is InvalidData and left as it is; the rest of a list is kept.

#include <filesystem>
#include <string>
#include <vector>

#include "app/link_registration.hpp"

namespace qm::app::shell {

struct XdgPlaces {
    std::filesystem::path applications;  // $XDG_DATA_HOME/applications (~/.local/share/applications)
    std::filesystem::path config_home;   // $XDG_CONFIG_HOME (~/.config)
    std::vector<std::string> desktops;   // XDG_CURRENT_DESKTOP's entries, lower-cased
};

// From the environment; a relative or empty variable counts as unset, as the XDG rules say.
XdgPlaces xdg_places_from_environment();

class XdgSchemeRegistry final : public SchemeRegistry {
  public:
    explicit XdgSchemeRegistry(XdgPlaces places) : places_(std::move(places)) {}
    SchemeHandler default_handler() override;
    std::expected<void, std::string> write_registration(const std::filesystem::path& exe) override;

  private:
    XdgPlaces places_;
};

}  // namespace qm::app::shell
