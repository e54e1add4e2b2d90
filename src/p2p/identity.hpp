#pragma once
// This endpoint's Ed25519 identity and the TLS 1.3 raw-public-key sessions built on it: both sides present
// their key, the server requires the client's, the dialler accepts only the key it dialled, and ALPN must
// match one protocol exactly.

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "p2p/error.hpp"
#include "proto/ids.hpp"
#include "proto/zeroizing.hpp"

namespace qm::p2p {

class SecretKey {
  public:
    // From the 32-byte seed of RFC 8032.
    static SecretKey from_seed(std::span<const std::uint8_t, 32> seed) noexcept;
    static P2pResult<SecretKey> generate() noexcept;

    const proto::PeerId& public_key() const noexcept { return public_key_; }
    std::span<const std::uint8_t, 32> seed() const noexcept { return seed_.span(); }

  private:
    SecretKey() = default;
    proto::ZeroizingArray<32> seed_;
    proto::PeerId public_key_{};
};

// Checks that a peer's raw key is a usable Ed25519 key; used by the verify callback and by dial.
bool is_valid_peer_key(const proto::PeerId& key) noexcept;

// GnuTLS credentials holding this endpoint's raw key.
class TlsCredentials {
  public:
    static P2pResult<std::shared_ptr<TlsCredentials>> create(const SecretKey& key);
    ~TlsCredentials();
    TlsCredentials(const TlsCredentials&) = delete;
    TlsCredentials& operator=(const TlsCredentials&) = delete;
    gnutls_certificate_credentials_t get() const noexcept { return credentials_; }

  private:
    TlsCredentials() = default;
    gnutls_certificate_credentials_t credentials_{nullptr};
};

// What the verify callback and the ALPN hook read and fill for one session.
struct TlsPeerCheck {
    bool server{false};
    std::optional<proto::PeerId> expected_peer;  // the dialled key (client side)
    std::vector<std::vector<std::uint8_t>> protocols;
    std::optional<proto::PeerId> verified_peer;  // set once the peer's key passed
};

// Reaches the TlsPeerCheck from the session pointer that ngtcp2's crypto helpers use.
using PeerCheckLookup = TlsPeerCheck* (*)(gnutls_session_t session);

class TlsSession {
  public:
    // `conn_ref` must already be filled (ngtcp2 reaches the connection through it during the handshake).
    static P2pResult<TlsSession> create(bool server, const TlsCredentials& credentials, void* conn_ref,
                                        PeerCheckLookup lookup, const TlsPeerCheck& check);
    TlsSession(TlsSession&& other) noexcept : session_(other.session_) { other.session_ = nullptr; }
    TlsSession& operator=(TlsSession&& other) noexcept;
    ~TlsSession();
    gnutls_session_t get() const noexcept { return session_; }
    std::optional<std::vector<std::uint8_t>> selected_protocol() const;

  private:
    explicit TlsSession(gnutls_session_t session) : session_(session) {}
    gnutls_session_t session_{nullptr};
};

}  // namespace qm::p2p
