// qm_page_dump DIR: writes every embedded asset as serve_asset answers it, for the browser tests' loopback
// server: DIR/<path> holds the body, DIR/<path>.type the content type and DIR/<path>.csp the policy header.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "web/context/serve_asset.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: qm_page_dump DIR\n";
        return 2;
    }
    const std::filesystem::path out = argv[1];
    for (const auto& asset : qm::web::embedded_assets().table) {
        auto served = qm::web::serve_asset(asset.path);
        if (!served) {
            std::cerr << "qm_page_dump: " << asset.path << ": " << qm::web::error_text(served.error())
                      << '\n';
            return 1;
        }
        const auto file = out / std::filesystem::path(asset.path).relative_path();
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(served->body.data()),
                   static_cast<std::streamsize>(served->body.size()));
        std::ofstream(file.string() + ".type") << served->content_type;
        std::ofstream(file.string() + ".csp") << served->content_security_policy;
    }
    return 0;
}
