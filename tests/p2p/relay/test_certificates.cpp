/*
 * Builds a throwaway set of keys and certificates by running certtool as a child process on
 * templates written to a temporary folder. One CA signs the server's certificate, and a second CA
 * stays unrelated to it. The folder is handed to the caller together with the paths, so the files
 * belong to the returned value. If the folder or a certtool run fails, the caller gets nullopt.
 */
#include "p2p/relay/test_certificates.hpp"
#include "support/debian_tools.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace qm::p2p::testing {
namespace {

using wire::Child;
using wire::TempDir;

// True only if certtool started, finished with a known status and exited with 0.
bool run_certtool(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"certtool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = Child::spawn(argv);
    if (!child) return false;
    auto status = child->wait_exit();
    return status && *status == 0;
}

}  // namespace

std::optional<Certificates> make_certificates() {
    auto dir = TempDir::create();
    if (!dir) return std::nullopt;
    auto p = dir->path();
    // The temporary stream closes at the end of the statement, so the template is flushed before
    // certtool reads it.
    auto write = [&](const char* name, const char* text) { std::ofstream(p / name) << text; };
    write("ca.tmpl", "cn = \"Test relay CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    write("server.tmpl", "cn = \"relay.test\"\ndns_name = \"relay.test\"\ntls_www_server\nsigning_key\n"
                         "encryption_key\nexpiration_days = 2\n");
    auto s = [&](const char* name) { return (p / name).string(); };
    // The order matters, as each certificate needs its key, and the server's also the CA's key and
    // certificate; the first failure skips the rest. Both CAs come from ca.tmpl, so they share a
    // name and differ in their keys.
    bool ok = run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", s("ca.key")}) &&
              run_certtool({"--generate-self-signed", "--load-privkey", s("ca.key"), "--template", s("ca.tmpl"),
                            "--outfile", s("ca.pem")}) &&
              run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", s("other.key")}) &&
              run_certtool({"--generate-self-signed", "--load-privkey", s("other.key"), "--template",
                            s("ca.tmpl"), "--outfile", s("other.pem")}) &&
              run_certtool({"--generate-privkey", "--key-type=ecdsa", "--outfile", s("server.key")}) &&
              run_certtool({"--generate-certificate", "--load-privkey", s("server.key"), "--load-ca-certificate",
                            s("ca.pem"), "--load-ca-privkey", s("ca.key"), "--template", s("server.tmpl"),
                            "--outfile", s("server.pem")});
    if (!ok) return std::nullopt;
    // The folder is moved out first; the paths are built from p, a copy, not from dir.
    return Certificates{std::move(*dir), p / "ca.pem", p / "server.pem", p / "server.key", p / "other.pem"};
}

bool have_certtool() {
    return qm::testing::debian_system("command -v certtool >/dev/null 2>&1") == 0;
}

}  // namespace qm::p2p::testing
