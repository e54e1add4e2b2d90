#pragma once
// A local HTTPS release server for one test suite: a test CA made by certtool for this run, a certificate
// for the three test hosts, and release_server.py on 127.0.0.1. Every connection of the client under test
// goes to it (the configuration's test-only connect-to), so URLs keep their hosts and no port.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "portable/update/support/release_keys.hpp"

namespace qm::portable::update::testing {

class ReleaseServer {
  public:
    // Errors throw: a missing certtool or python3 fails the suite.
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // The test configuration that trusts this server's CA and sends every connection here.
    UpdaterConfig config(const SigningKey& main, const SigningKey& spare) const;

    // Sets the answer for `path` (see release_server.py); written for the next request.
    void route(const std::string& path, nlohmann::json answer);
    void clear_routes();
    // A file the routes can serve, in the server's folder.
    std::filesystem::path write_file(const std::string& name, const std::string& bytes);
    std::vector<nlohmann::json> requests() const;
    void clear_requests();

    std::uint16_t port() const { return port_; }
    const std::filesystem::path& folder() const { return folder_.path; }
    std::filesystem::path ca_pem() const { return folder_.path / "ca.pem"; }
    std::filesystem::path server_cert() const { return folder_.path / "server.pem"; }
    std::filesystem::path server_key() const { return folder_.path / "server.key"; }

  private:
    void write_routes();

    TempFolder folder_;
    std::map<std::string, nlohmann::json> routes_;
    pid_t pid_{-1};
    std::uint16_t port_{0};
};

}  // namespace qm::portable::update::testing
