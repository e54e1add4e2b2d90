#pragma once
// TLS over a TCP socket with GnuTLS and X.509 certificates, for the relay protocol: the relay server's
// listening side and the relay client's side.
//
// Guarantees:
// - A client verifies the server's certificate chain against the system's trust store, or against the CA file
//   it was given instead, and the certificate's name against the host it dialled, during the handshake; there
//   is no way to turn verification off.
// - TLS 1.2 and 1.3 only.
// - Reads and writes wait on the socket through Asio, never block the thread; one read and one write may be
//   outstanding at the same time (a reader coroutine and a writer coroutine on the same strand).
// - Closing the stream cancels both; a failed or cancelled call leaves the stream unusable (close it).

#include <gnutls/gnutls.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

namespace qm::p2p {

enum class TlsError : std::uint8_t {
    Credentials = 0,  // a certificate, key or CA file could not be loaded
    Setup = 1,        // GnuTLS refused the session set-up
    Handshake = 2,    // the handshake failed (the certificate did not verify among the reasons)
    Closed = 3,       // the peer closed, the socket failed, or the stream was closed here
};

const char* tls_error_text(TlsError error) noexcept;

template <class T>
using TlsResult = std::expected<T, TlsError>;

// Certificates and keys shared by every session of one side.
class X509Credentials {
public:
    // A server's certificate chain and key, PEM files. Errors: Credentials.
    static TlsResult<std::shared_ptr<X509Credentials>> server(const std::filesystem::path& certificate_chain,
                                                             const std::filesystem::path& private_key);
    // A client's trust: the system's store, or only the CAs in `ca_file` when given. Errors: Credentials.
    static TlsResult<std::shared_ptr<X509Credentials>> client(const std::optional<std::filesystem::path>& ca_file);

    ~X509Credentials();
    X509Credentials(const X509Credentials&) = delete;
    X509Credentials& operator=(const X509Credentials&) = delete;
    gnutls_certificate_credentials_t native() const noexcept { return credentials_; }

private:
    X509Credentials() = default;
    gnutls_certificate_credentials_t credentials_{nullptr};
};

class TlsStream {
public:
    // Takes a connected socket. `server_name` is the host a client dialled (sent as SNI and checked against
    // the certificate); servers pass none. Errors: Setup.
    static TlsResult<std::unique_ptr<TlsStream>> make(asio::ip::tcp::socket socket,
                                                      std::shared_ptr<X509Credentials> credentials,
                                                      std::optional<std::string> server_name);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // Errors: Handshake; Closed when the stream was closed meanwhile.
    asio::awaitable<TlsResult<void>> handshake();
    // Some bytes, at most out.size(); 0 means the peer closed cleanly. Errors: Closed.
    asio::awaitable<TlsResult<std::size_t>> read_some(std::span<std::uint8_t> out);
    // All of `bytes`. Errors: Closed.
    asio::awaitable<TlsResult<void>> write_all(std::span<const std::uint8_t> bytes);
    // Cancels waits and closes the socket; safe to call more than once.
    void close() noexcept;
    bool is_open() const noexcept { return socket_.is_open(); }

    asio::ip::tcp::endpoint remote_endpoint() const;

private:
    TlsStream(asio::ip::tcp::socket socket, std::shared_ptr<X509Credentials> credentials);
    asio::awaitable<bool> wait(asio::socket_base::wait_type type);

    asio::ip::tcp::socket socket_;
    std::shared_ptr<X509Credentials> credentials_;
    gnutls_session_t session_{nullptr};
    std::string server_name_;
};

}  // namespace qm::p2p
