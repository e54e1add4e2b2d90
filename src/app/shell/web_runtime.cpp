/*
 * Pairs the WebKitGTK version loaded at run time with the one the headers fixed at compile time.
 */
#include "app/shell/web_runtime.hpp"

#include <webkit2/webkit2.h>

namespace qm::app::shell {

WebRuntimeVersions web_runtime_versions() noexcept {
    return {.running = {webkit_get_major_version(), webkit_get_minor_version()},
            .built = {WEBKIT_MAJOR_VERSION, WEBKIT_MINOR_VERSION}};
}

}  // namespace qm::app::shell
