/*
 * A GnuTLS session runs directly on the descriptor of a non-blocking asio socket, while asio waits
 * for readiness and closes it. make() builds the session, as client when a server name is given
 * and as server otherwise; handshake() has to succeed before read_some() and write_all() can carry
 * data. Those three share one pattern: call GnuTLS, and when it would block, suspend in wait() and
 * call again. close() cancels a pending wait, which ends the suspended operation with Closed.
 */
#include "p2p/tls_stream.hpp"

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qm::p2p {
namespace {
// This drops the versions NORMAL brings and adds two back, so a peer that offers nothing above TLS
// 1.1 fails the handshake.
constexpr const char* kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";
}

const char* tls_error_text(TlsError error) noexcept {
    switch (error) {
        case TlsError::Credentials: return "the certificate, key or CA file could not be loaded";
        case TlsError::Setup: return "the TLS session could not be set up";
        case TlsError::Handshake: return "the TLS handshake failed";
        case TlsError::Closed: return "the TLS connection is closed";
    }
    return "unknown TLS error";
}

TlsResult<std::shared_ptr<X509Credentials>> X509Credentials::server(const std::filesystem::path& certificate_chain,
                                                                  const std::filesystem::path& private_key) {
    // On an early return the destructor of out frees the credentials if they were allocated, so
    // the error paths need no cleanup.
    std::shared_ptr<X509Credentials> out(new X509Credentials());
    if (gnutls_certificate_allocate_credentials(&out->credentials_) < 0) return std::unexpected(TlsError::Credentials);
    if (gnutls_certificate_set_x509_key_file(out->credentials_, certificate_chain.c_str(), private_key.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0)
        return std::unexpected(TlsError::Credentials);
    return out;
}

TlsResult<std::shared_ptr<X509Credentials>> X509Credentials::client(const std::optional<std::filesystem::path>& ca_file) {
    std::shared_ptr<X509Credentials> out(new X509Credentials());
    if (gnutls_certificate_allocate_credentials(&out->credentials_) < 0) return std::unexpected(TlsError::Credentials);
    int loaded = ca_file ? gnutls_certificate_set_x509_trust_file(out->credentials_, ca_file->c_str(),
                                                                  GNUTLS_X509_FMT_PEM)
                         : gnutls_certificate_set_x509_system_trust(out->credentials_);
    // A trust store with no certificate in it could verify nothing: refused like a missing one.
    if (loaded <= 0) return std::unexpected(TlsError::Credentials);
    return out;
}

X509Credentials::~X509Credentials() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

TlsStream::TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<X509Credentials> credentials)
    : socket_(std::move(socket)), credentials_(std::move(credentials)) {}

TlsResult<std::unique_ptr<TlsStream>> TlsStream::make(asio::ip::tcp::socket socket,
                                                      std::shared_ptr<X509Credentials> credentials,
                                                      std::optional<std::string> server_name) {
    std::unique_ptr<TlsStream> out(new TlsStream(std::move(socket), std::move(credentials)));
    asio::error_code ec;
    out->socket_.non_blocking(true, ec);
    if (ec) return std::unexpected(TlsError::Setup);
    const unsigned flags = (server_name ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NONBLOCK;
    if (gnutls_init(&out->session_, flags) < 0) {
        // A null session_ keeps the destructor from calling gnutls_deinit on a session that was
        // not set up.
        out->session_ = nullptr;
        return std::unexpected(TlsError::Setup);
    }
    // GnuTLS keeps a pointer to the credentials, not a copy; the shared credentials_ member holds
    // them until the session is gone.
    if (gnutls_priority_set_direct(out->session_, kPriorities, nullptr) < 0 ||
        gnutls_credentials_set(out->session_, GNUTLS_CRD_CERTIFICATE, out->credentials_->native()) < 0)
        return std::unexpected(TlsError::Setup);
    if (server_name) {
        // The name is stored in the object first because GnuTLS keeps the pointer given for the
        // host name check, which has to stay valid as long as the session.
        out->server_name_ = *server_name;
        if (gnutls_server_name_set(out->session_, GNUTLS_NAME_DNS, out->server_name_.data(),
                                   out->server_name_.size()) < 0)
            return std::unexpected(TlsError::Setup);
        // The chain and the host name are checked inside the handshake, which fails when either does not hold.
        gnutls_session_set_verify_cert(out->session_, out->server_name_.c_str(), 0);
    }
    // The session borrows the descriptor and the socket still owns it. The loops below therefore
    // test is_open() before calling GnuTLS: after close() the same number may belong to another
    // open file.
    gnutls_transport_set_int(out->session_, out->socket_.native_handle());
    gnutls_handshake_set_timeout(out->session_, 0);  // timeouts are the caller's, on its clock
    return out;
}

TlsStream::~TlsStream() {
    close();
    if (session_) gnutls_deinit(session_);
}

void TlsStream::close() noexcept {
    asio::error_code ec;
    socket_.cancel(ec);
    socket_.close(ec);
}

asio::ip::tcp::endpoint TlsStream::remote_endpoint() const {
    asio::error_code ec;
    return socket_.remote_endpoint(ec);
}

asio::awaitable<bool> TlsStream::wait(asio::socket_base::wait_type type) {
    if (!socket_.is_open()) co_return false;
    asio::error_code ec;
    co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, ec));
    // The socket is tested again because close() may run after the wait succeeded but before this
    // coroutine resumes.
    co_return !ec && socket_.is_open();
}

asio::awaitable<TlsResult<void>> TlsStream::handshake() {
    for (;;) {
        if (!socket_.is_open()) co_return std::unexpected(TlsError::Closed);
        int rc = gnutls_handshake(session_);
        if (rc == GNUTLS_E_SUCCESS) co_return TlsResult<void>{};
        if (rc != GNUTLS_E_AGAIN && rc != GNUTLS_E_INTERRUPTED) co_return std::unexpected(TlsError::Handshake);
        // A handshake alternates between sending and receiving, and direction 1 means it stopped
        // while writing. Waiting for the wrong kind could leave both peers waiting for each other.
        auto type = gnutls_record_get_direction(session_) == 1 ? asio::socket_base::wait_write
                                                               : asio::socket_base::wait_read;
        if (!co_await wait(type)) co_return std::unexpected(TlsError::Closed);
    }
}

asio::awaitable<TlsResult<std::size_t>> TlsStream::read_some(std::span<std::uint8_t> out) {
    for (;;) {
        if (!socket_.is_open()) co_return std::unexpected(TlsError::Closed);
        // Reading comes before waiting because the session may hold decrypted bytes the socket no
        // longer signals: a 16384-byte record read into 4096 bytes leaves 12288 inside. A return
        // of 0 is the peer's orderly end of the stream and passes as success.
        ssize_t n = gnutls_record_recv(session_, out.data(), out.size());
        if (n >= 0) co_return static_cast<std::size_t>(n);
        if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) co_return std::unexpected(TlsError::Closed);
        if (!co_await wait(asio::socket_base::wait_read)) co_return std::unexpected(TlsError::Closed);
    }
}

asio::awaitable<TlsResult<void>> TlsStream::write_all(std::span<const std::uint8_t> bytes) {
    // One call sends at most one record, so with the usual 16384-byte limit 40000 bytes go out as
    // 16384, 16384 and 7232. An error can therefore follow records already sent. Empty input
    // succeeds without touching the session.
    while (!bytes.empty()) {
        if (!socket_.is_open()) co_return std::unexpected(TlsError::Closed);
        ssize_t n = gnutls_record_send(session_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<std::size_t>(n));
            continue;
        }
        if (n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) co_return std::unexpected(TlsError::Closed);
        // GnuTLS keeps the record it could not send whole and finishes it when called again with the same
        // bytes.
        if (!co_await wait(asio::socket_base::wait_write)) co_return std::unexpected(TlsError::Closed);
    }
    co_return TlsResult<void>{};
}

}  // namespace qm::p2p
