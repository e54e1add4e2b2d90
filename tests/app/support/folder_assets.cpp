/*
 * Answers a page's request from a file on disk; the answer starts as a complete 404 and turns into
 * a 200 once the file has opened, so the early returns need no further filling in.
 */
#include "app/support/folder_assets.hpp"

#include <fstream>
#include <sstream>

namespace qm::app::testing {

AssetResponse serve_from_folder(const std::string& folder, std::string_view path, const std::string& policy) {
    AssetResponse answer{.status = 404, .content_security_policy = policy};
    std::string name(path);
    if (name == "/") name = "/index.html";
    if (name.empty() || name.find("..") != std::string::npos) return answer;
    std::ifstream file(folder + name, std::ios::binary);
    if (!file) return answer;
    std::stringstream bytes;
    // An empty file sets failbit on the string stream, but str() still works and gives a 200 with
    // no body.
    bytes << file.rdbuf();
    const std::string body = bytes.str();
    answer.status = 200;
    answer.body.assign(body.begin(), body.end());
    answer.content_type = name.ends_with(".js")     ? "text/javascript; charset=utf-8"
                          : name.ends_with(".html") ? "text/html; charset=utf-8"
                                                    : "application/octet-stream";
    return answer;
}

}  // namespace qm::app::testing
