#pragma once
// The identity key: this installation's Ed25519 seed, kept in "identity.dpapi" in the data folder, sealed
// by the per-user protection layer (sys/protect.hpp) so that another account or machine cannot open it.
//
// - No file: a new key is generated and written (origin Created).
// - A file larger than 4096 bytes, or one that does not open for this user on this machine, or opens to
//   other than 32 bytes: a new key replaces it (origin Replaced), after the old file was copied to the
//   first free name of ".bak", ".bak1", ".bak2" (none when all three exist).
// - A file that cannot be read, or a key store that cannot be used right now: an error, and nothing is
//   replaced, so that a passing problem never costs the user their identity.
// Every buffer that held the seed in the clear is wiped before it is released.
//
// Errors (StoreError): Io "read" (the key file), "generate identity for", "back up", the errors of
// write_tmp_and_replace; OsCall "protect_data" / "unprotect_data" with the protection layer's errno.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "portable/store/store_error.hpp"
#include "proto/ids.hpp"
#include "proto/random.hpp"
#include "proto/zeroizing.hpp"
#include "sys/protect.hpp"

namespace qm::portable {

inline constexpr std::string_view kIdentityFileName = "identity.dpapi";
inline constexpr std::uint64_t kIdentityReadLimit = 4096;
inline constexpr std::string_view kIdentityDescription = "Quillmere identity";

// The caller's entropy label bound into the identity's blob: fixed, used for nothing else, and no secret
// (the per-user master key is).
inline constexpr std::array<std::uint8_t, 20> kIdentityEntropyLabel = {
    'q', 'u', 'i', 'l', 'l', 'm', 'e', 'r', 'e', '/', 'i', 'd', 'e', 'n', 't', 'i', 't', 'y', '/', '1'};

using IdentityKey = proto::ZeroizingArray<32>;

enum class IdentityOrigin : std::uint8_t { Loaded = 0, Created = 1, Replaced = 2 };

struct LoadedIdentity {
    IdentityKey key;
    IdentityOrigin origin{IdentityOrigin::Loaded};
};

// Whose protection and which random source; tests give their own.
struct IdentityContext {
    sys::ProtectScope scope;
    proto::RandomSource* random{&proto::system_random()};
};

// The current user's scope; OsCall "protect scope" when the machine id or the key folder is unavailable.
store::StoreResult<IdentityContext> current_identity_context();

store::StoreResult<LoadedIdentity> load_identity_key(const std::filesystem::path& data_folder,
                                                     const IdentityContext& context);

struct GeneratedIdentity {
    IdentityKey key;
    std::vector<std::uint8_t> blob;
};
// The path only labels errors.
store::StoreResult<GeneratedIdentity> generate_identity_key(const std::filesystem::path& identity_path,
                                                            const IdentityContext& context);
store::StoreResult<IdentityKey> replace_identity_file(const std::filesystem::path& identity_path,
                                                      const IdentityContext& context);

// The Ed25519 public key of a seed: this installation's PeerId.
proto::PeerId identity_public_key(const IdentityKey& key);

}  // namespace qm::portable
