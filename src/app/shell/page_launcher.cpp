/*
 * Wraps GIO's launch call, frees the error it may allocate and reduces the outcome to a bool.
 */
#include "app/shell/page_launcher.hpp"

#include <gio/gio.h>

namespace qm::app::shell {

bool launch_default_for_uri(const std::string& address) {
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error);
    if (error != nullptr) g_error_free(error);
    return launched != FALSE;
}

}  // namespace qm::app::shell
