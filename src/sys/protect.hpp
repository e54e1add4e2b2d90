#pragma once
// The per-user protection layer: small secrets sealed so that only this user on this machine can open them.
//
// A blob is "QMP1", the description's length (u16, big-endian) and bytes, a 24-byte random nonce and the
// XChaCha20-Poly1305 ciphertext of the data under the user's master key. The associated data binds the
// magic, the description, the caller's entropy label, the user id and the machine id, so a blob copied to
// another account (which has another master key) or another machine (another machine id, and no key)
// does not open. The master key is 32 random bytes in `<key folder>/master.key`; the folder must be owned
// by the effective user with no access for group or others, the file likewise (0600), and neither may be a
// link. The key is created on the first protect; it is never built into the program.
//
// Errors (ProtectError, with the errno where the kernel gave one):
//   KeyStoreUnusable  the key folder or file cannot be made, opened or read, or lets others in
//   KeyMissing        unprotect: there is no master key (never created here, or deleted)
//   RandomUnavailable the kernel's random source failed
//   NotForThisUser    unprotect: the blob does not open with this user's key, user id and machine id
//   NotABlob          unprotect: the bytes do not have the blob's form
//   MachineIdUnavailable  neither /etc/machine-id nor /var/lib/dbus/machine-id gave an id

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/random.hpp"
#include "proto/zeroizing.hpp"

namespace qm::sys {

enum class ProtectError : std::uint8_t {
    KeyStoreUnusable = 0,
    KeyMissing = 1,
    RandomUnavailable = 2,
    NotForThisUser = 3,
    NotABlob = 4,
    MachineIdUnavailable = 5,
};

const char* protect_error_text(ProtectError error) noexcept;

struct ProtectFailure {
    ProtectError kind{ProtectError::KeyStoreUnusable};
    int os_error{0};
    friend bool operator==(const ProtectFailure&, const ProtectFailure&) = default;
};

// Whose secrets: the folder of the master key, the user id and the machine id bound into every blob.
struct ProtectScope {
    std::filesystem::path key_folder;
    std::uint32_t uid{0};
    std::string machine_id;
};

// $XDG_DATA_HOME (or ~/.local/share)/quillmere-protect, the effective user id and the machine id.
std::expected<ProtectScope, ProtectFailure> current_protect_scope();

std::expected<std::vector<std::uint8_t>, ProtectFailure> protect_data(
    const ProtectScope& scope, std::span<const std::uint8_t> data, std::string_view description,
    std::span<const std::uint8_t> entropy, proto::RandomSource& random = proto::system_random());

// The data, in a buffer that wipes itself.
std::expected<proto::ZeroizingBytes, ProtectFailure> unprotect_data(const ProtectScope& scope,
                                                                    std::span<const std::uint8_t> blob,
                                                                    std::span<const std::uint8_t> entropy);

}  // namespace qm::sys
