/*
 * Builds a throwaway certificate chain with certtool, starts a Python HTTPS server as a child
 * process and lets a test steer it through files in one temporary folder. Keys, certificates,
 * routes and an empty request log must be on disk before the fork, because the child gets their
 * paths as arguments. After that the two processes talk through files: answers go out in
 * routes.json, rewritten from the map in memory, and requests come back in requests.log. The port
 * arrives once, as the first line the child prints.
 */
#include "portable/update/support/release_server.hpp"
#include "support/test_dirs.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace qm::portable::update::testing {

namespace {

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    // One check covers a failed open too: a stream that did not open stays in its failed state
    // through the write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Standard error is merged into the captured output, so the exception carries the tool's own
// message. Throwing here stops the constructor before a later step needs the output that was not
// made.
void run_checked(const std::string& command) {
    int status = 0;
    const auto output = run_command(command + " 2>&1", &status);
    if (status != 0) throw std::runtime_error(command + ": " + output);
}

}  // namespace

ReleaseServer::ReleaseServer() {
    const auto& dir = folder_.path;
    write_text(dir / "ca.tmpl",
               "cn = \"Quillmere updater test CA\"\nca\ncert_signing_key\nexpiration_days = 2\n");
    write_text(
        dir / "server.tmpl",
        "cn = \"releases.test\"\ndns_name = \"releases.test\"\ndns_name = \"assets-one.test\"\n"
        "dns_name = \"assets-two.test\"\ntls_www_server\nsigning_key\nencryption_key\nexpiration_days = 2\n");
    const std::string d = dir.string();
    // The order follows the inputs: the CA key signs the CA certificate, and both are needed to
    // sign the server's certificate.
    run_checked("certtool --generate-privkey --key-type=ecdsa --outfile " + d + "/ca.key");
    run_checked("certtool --generate-self-signed --load-privkey " + d + "/ca.key --template " + d +
                "/ca.tmpl --no-text --outfile " + d + "/ca.pem");
    run_checked("certtool --generate-privkey --key-type=ecdsa --outfile " + d + "/server.key");
    run_checked("certtool --generate-certificate --load-privkey " + d + "/server.key --load-ca-certificate " +
                d + "/ca.pem --load-ca-privkey " + d + "/ca.key --template " + d +
                "/server.tmpl --no-text --outfile " + d + "/server.pem");
    // config() hands the root to the client as DER bytes, so the PEM certificate is converted once
    // here.
    run_checked("certtool --certificate-info --infile " + d + "/ca.pem --outder --outfile " + d + "/ca.der");
    write_routes();
    write_text(dir / "requests.log", "");

    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        // If server.err cannot be opened, the child keeps the standard error it inherited.
        if (FILE* errors = std::fopen((dir / "server.err").c_str(), "w"))
            ::dup2(fileno(errors), STDERR_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string script =
            qm::testing::in_source_dir(QM_UPDATE_TEST_DIR) + "/support/release_server.py";
        const std::string cert = (dir / "server.pem").string(), key = (dir / "server.key").string();
        const std::string routes = (dir / "routes.json").string(), log = (dir / "requests.log").string();
        // The full path as argv[0] too: given a bare name, Python looks for its library through PATH and
        // takes another installation's (a version manager's) when that comes first.
        ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), cert.c_str(), key.c_str(), routes.c_str(),
                log.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that dies early (or exits with 127
    // because exec failed) ends the read with end of file. The line is then empty and the
    // constructor throws where it would otherwise wait forever.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (line.empty()) throw std::runtime_error("the release server did not start");
    port_ = static_cast<std::uint16_t>(std::stoi(line));
}

ReleaseServer::~ReleaseServer() {
    // The check matters because kill() with -1 would signal every process the user may signal.
    // Waiting after the signal reaps the child and makes sure it is gone before folder_ is
    // removed, which happens after this body.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

UpdaterConfig ReleaseServer::config(const SigningKey& main, const SigningKey& spare) const {
    auto config = test_config(main, spare);
    const auto der = read_text(folder_.path / "ca.der");
    config.extra_root_der = std::vector<std::uint8_t>(der.begin(), der.end());
    config.test_connect_to = "127.0.0.1:" + std::to_string(port_);
    return config;
}

void ReleaseServer::route(const std::string& path, nlohmann::json answer) {
    routes_[path] = std::move(answer);
    write_routes();
}

void ReleaseServer::clear_routes() {
    routes_.clear();
    write_routes();
}

// The name shares a folder with the server's own files, so "routes.json" or "server.pem" would
// overwrite them.
std::filesystem::path ReleaseServer::write_file(const std::string& name, const std::string& bytes) {
    const auto path = folder_.path / name;
    write_text(path, bytes);
    return path;
}

// The whole map is written under a temporary name and then renamed. A rename within one folder
// replaces the target in one step, so the server reads either the old routes or the new ones, not
// half a file.
void ReleaseServer::write_routes() {
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [path, answer] : routes_) all[path] = answer;
    const auto temporary = folder_.path / "routes.json.tmp";
    write_text(temporary, all.dump());
    std::filesystem::rename(temporary, folder_.path / "routes.json");
}

// Each line of the log is one JSON document; a line that does not parse throws.
std::vector<nlohmann::json> ReleaseServer::requests() const {
    std::vector<nlohmann::json> lines;
    std::ifstream in(folder_.path / "requests.log");
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

void ReleaseServer::clear_requests() {
    write_text(folder_.path / "requests.log", "");
}

}  // namespace qm::portable::update::testing
