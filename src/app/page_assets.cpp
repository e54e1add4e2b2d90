/*
 * Maps the web context's asset lookup onto the shell's response type, telling an asset that does
 * not exist (404) from any other failure (500).
 */
#include "app/page_assets.hpp"

#include "web/context/app_context.hpp"
#include "web/context/serve_asset.hpp"

namespace qm::app {

AssetResponse serve_page_asset(std::string_view path) {
    auto served = web::serve_asset(path);
    if (!served) {
        // Built once, on the first failed lookup, and copied into each later error answer, because
        // a failed lookup brings no policy with it.
        static const std::string policy = web::build_content_security_policy();
        return AssetResponse{.status = served.error() == web::AssetError::NotFound ? 404 : 500,
                             .content_type = "text/plain; charset=utf-8",
                             .body = {},
                             .content_security_policy = policy};
    }
    return AssetResponse{.status = 200,
                         .content_type = std::move(served->content_type),
                         .body = std::move(served->body),
                         .content_security_policy = std::move(served->content_security_policy)};
}

}  // namespace qm::app
