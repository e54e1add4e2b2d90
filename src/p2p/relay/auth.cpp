/*
 * Signs and checks the statement that proves a relay client's key. Both sides build their byte
 * ranges through one helper, so the signed and the verified layout cannot drift apart. The ranges
 * only borrow the label, length byte, host and challenge.
 */
#include "p2p/relay/auth.hpp"

#include "proto/envelope.hpp"

namespace qm::p2p::relay {
namespace {

// The statement's parts; `length` holds the host name's length byte and must outlive the parts.
std::array<std::span<const std::uint8_t>, 4> statement_parts(std::string_view host,
                                                             std::span<const std::uint8_t, kChallengeSize> challenge,
                                                             std::array<std::uint8_t, 1>& length) {
    // The cast loses nothing because both callers first bound the host to kMaxHostName: 253 fits a
    // byte, whereas 256 would become 0.
    length[0] = static_cast<std::uint8_t>(host.size());
    return {std::span<const std::uint8_t>(kAuthLabel), std::span<const std::uint8_t>(length),
            std::span(reinterpret_cast<const std::uint8_t*>(host.data()), host.size()),
            std::span<const std::uint8_t>(challenge)};
}

}  // namespace

ClientAuth sign_relay_login(const proto::Signer& signer, std::string_view host,
                            std::span<const std::uint8_t, kChallengeSize> challenge) {
    if (host.size() > kMaxHostName) host = host.substr(0, kMaxHostName);  // never verifies; kept total
    std::array<std::uint8_t, 1> length{};
    auto parts = statement_parts(host, challenge, length);
    return ClientAuth{signer.public_key(), signer.sign_parts(parts)};
}

ProtoResult<void> verify_relay_login(const ClientAuth& login, std::string_view host,
                                     std::span<const std::uint8_t, kChallengeSize> challenge) noexcept {
    if (host.size() > kMaxHostName)
        return std::unexpected(proto::ProtoError::length_out_of_range(host.size(), "relay host name"));
    // The claimed key must parse before a signature can be checked against it; its error is passed
    // on unchanged.
    auto key = proto::parse_public_key(std::span<const std::uint8_t, proto::kPublicKeySize>(login.key.bytes));
    if (!key) return std::unexpected(key.error());
    std::array<std::uint8_t, 1> length{};
    // The login carries neither host nor challenge, so one signed for other values meets different
    // bytes here and fails.
    auto parts = statement_parts(host, challenge, length);
    return proto::verify_signed_parts(*key, parts, login.signature);
}

}  // namespace qm::p2p::relay
