/*
 * Turns a 32-byte seed into a signing key pair, wraps it as a GnuTLS raw-public-key credential and
 * sets up TLS sessions in which both sides authenticate by key. A SecretKey goes into
 * TlsCredentials::create, and the resulting credentials into TlsSession::create. During the
 * handshake GnuTLS calls back into verify_peer, which finds the connection's TlsPeerCheck through
 * a process-wide lookup and records the peer's key there. A session refers to the credentials
 * without copying them, so they must outlive it.
 */
#include "p2p/identity.hpp"

#include <gnutls/abstract.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "proto/random.hpp"
#include "proto/sodium_init.hpp"

namespace qm::p2p {
namespace {

// TLS 1.3 only, raw public keys both ways, no middlebox compatibility mode (QUIC forbids it). AES-128-GCM
// comes first: every packet is sealed and opened with it, and it takes fewer rounds than AES-256.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:%DISABLE_TLS13_COMPAT_MODE";

// Stands in front of the raw 32-byte public key, 12 + 32 = 44 bytes in all, both in the key
// presented and in the one verify_peer accepts.
constexpr std::array<std::uint8_t, 12> kSpkiPrefix{0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                                   0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr std::array<std::uint8_t, 16> kPkcs8Prefix{0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                                    0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};

// Production builds never write session secrets anywhere: this replaces GnuTLS's default hook, which
// would honour SSLKEYLOGFILE. Test builds keep that default so that captures can be decrypted.
[[maybe_unused]] int discard_keylog(gnutls_session_t, const char*, const gnutls_datum_t*) {
    return 0;
}

PeerCheckLookup g_lookup = nullptr;  // one lookup for the whole process (set by the first session)

// Zero lets the handshake go on, anything else ends it. verified_peer is written only once every
// check has passed.
int verify_peer(gnutls_session_t session) {
    TlsPeerCheck* check = g_lookup ? g_lookup(session) : nullptr;
    if (!check) return -1;
    if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    // The size test has to come before the comparison and the memcpy, which read 12 and then 32
    // bytes without checking bounds themselves.
    if (!peers || count != 1 || peers[0].size != kSpkiPrefix.size() + 32) return -1;
    if (!std::equal(kSpkiPrefix.begin(), kSpkiPrefix.end(), peers[0].data)) return -1;
    proto::PeerId key;
    std::memcpy(key.bytes.data(), peers[0].data + kSpkiPrefix.size(), 32);
    if (!is_valid_peer_key(key)) return -1;
    // Without an expected_peer any valid key is accepted, and verified_peer tells whose it was.
    if (check->expected_peer && *check->expected_peer != key) return -1;
    check->verified_peer = key;
    return 0;
}

// GNUTLS_ALPN_MANDATORY lets a ClientHello without any ALPN through; refuse it here.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) < 0 || selected.size == 0)
        return GNUTLS_E_NO_APPLICATION_PROTOCOL;
    return 0;
}

}  // namespace

// Only the seed and the public key are kept; the 64-byte expanded secret is scratch space that the
// key derivation has to write somewhere.
SecretKey SecretKey::from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
    proto::ensure_sodium();
    SecretKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.data());
    proto::ZeroizingArray<64> expanded;
    crypto_sign_seed_keypair(key.public_key_.bytes.data(), expanded.data(), key.seed_.data());
    return key;
}

P2pResult<SecretKey> SecretKey::generate() noexcept {
    proto::ZeroizingArray<32> seed;
    if (!proto::system_random().fill(seed.span())) return std::unexpected(P2pError::TlsSetup);
    return from_seed(seed.span());
}

bool is_valid_peer_key(const proto::PeerId& key) noexcept {
    return proto::parse_public_key(key).has_value();
}

P2pResult<std::shared_ptr<TlsCredentials>> TlsCredentials::create(const SecretKey& key) {
    // Owned from the start, so an error return below also frees the GnuTLS credentials through the
    // destructor.
    std::shared_ptr<TlsCredentials> result(new TlsCredentials());
    if (gnutls_certificate_allocate_credentials(&result->credentials_) < 0)
        return std::unexpected(P2pError::TlsSetup);
    std::array<std::uint8_t, 44> spki{};
    std::copy(kSpkiPrefix.begin(), kSpkiPrefix.end(), spki.begin());
    std::copy(key.public_key().bytes.begin(), key.public_key().bytes.end(), spki.begin() + 12);
    proto::ZeroizingArray<48> pkcs8;
    std::copy(kPkcs8Prefix.begin(), kPkcs8Prefix.end(), pkcs8.data());
    std::copy(key.seed().begin(), key.seed().end(), pkcs8.data() + 16);
    gnutls_datum_t pub{spki.data(), static_cast<unsigned>(spki.size())};
    gnutls_datum_t priv{pkcs8.data(), static_cast<unsigned>(pkcs8.size())};
    // GnuTLS imports both keys during this call, so the buffers may be locals.
    if (gnutls_certificate_set_rawpk_key_mem(result->credentials_, &pub, &priv, GNUTLS_X509_FMT_DER, nullptr,
                                             0, nullptr, 0, 0) < 0)
        return std::unexpected(P2pError::TlsSetup);
    return result;
}

TlsCredentials::~TlsCredentials() {
    if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

P2pResult<TlsSession> TlsSession::create(bool server, const TlsCredentials& credentials, void* conn_ref,
                                         PeerCheckLookup lookup, const TlsPeerCheck& check) {
    // Every call stores the lookup again, so all callers must pass the same one: another would
    // also take over for sessions already open.
    g_lookup = lookup;
    gnutls_session_t raw = nullptr;
    // Without tickets no session is resumed, so every connection makes a full handshake and passes
    // through verify_peer. Raw public keys must be enabled here for the certificate types in
    // kPriority to be usable.
    unsigned flags = (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT) |
                     GNUTLS_ENABLE_RAWPK | GNUTLS_NO_TICKETS;
    if (gnutls_init(&raw, flags) < 0) return std::unexpected(P2pError::TlsSetup);
    // Takes ownership at once, so each error return below releases the session.
    TlsSession session(raw);
    if (gnutls_priority_set_direct(raw, kPriority, nullptr) < 0) return std::unexpected(P2pError::TlsSetup);
    int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(raw)
                            : ngtcp2_crypto_gnutls_configure_client_session(raw);
    if (configured != 0) return std::unexpected(P2pError::TlsSetup);
    // ngtcp2's GnuTLS callbacks read this pointer as their connection reference, so it has to stay
    // valid while the session is in use.
    gnutls_session_set_ptr(raw, conn_ref);
    if (gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, credentials.get()) < 0)
        return std::unexpected(P2pError::TlsSetup);
    gnutls_session_set_verify_function(raw, verify_peer);
    std::vector<gnutls_datum_t> protocols;
    for (const auto& p : check.protocols)
        protocols.push_back({const_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    // An empty protocol list is an error, since each connection has to agree on one.
    if (protocols.empty() ||
        gnutls_alpn_set_protocols(raw, protocols.data(), static_cast<unsigned>(protocols.size()),
                                  GNUTLS_ALPN_MANDATORY) < 0)
        return std::unexpected(P2pError::TlsSetup);
    if (server) {
        // A client sends its key only when asked; REQUIRE makes the handshake fail if it sends
        // none.
        gnutls_certificate_server_set_request(raw, GNUTLS_CERT_REQUIRE);
        gnutls_handshake_set_hook_function(raw, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                           require_alpn);
    }
#ifndef QM_P2P_TEST_KEYLOG
    gnutls_session_set_keylog_function(raw, discard_keylog);
#endif
    return session;
}

TlsSession& TlsSession::operator=(TlsSession&& other) noexcept {
    if (this != &other) {
        if (session_) gnutls_deinit(session_);
        session_ = other.session_;
        // Leaves the source empty, so the session is released once only.
        other.session_ = nullptr;
    }
    return *this;
}

TlsSession::~TlsSession() {
    if (session_) gnutls_deinit(session_);
}

std::optional<std::vector<std::uint8_t>> TlsSession::selected_protocol() const {
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session_, &selected) < 0 || selected.size == 0) return std::nullopt;
    // Copied because the selected name points into memory owned by the session.
    return std::vector<std::uint8_t>(selected.data, selected.data + selected.size);
}

}  // namespace qm::p2p
