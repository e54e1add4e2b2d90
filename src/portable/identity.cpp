/*
 * Obtains the identity key from its sealed file, or makes a new one when the file is absent or its
 * content can never be used. load_identity_key reads and unseals the file and turns each outcome
 * into a loaded, created or replaced key, or an error. It hands out a new key only after the
 * sealed blob was written, so that the next start can find the same key. The public id is computed
 * from the key on demand.
 */
#include "portable/identity.hpp"

#include <sodium.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "portable/store/store_file.hpp"
#include "proto/sodium_init.hpp"

namespace qm::portable {

namespace {

using store::StoreError;
using store::StoreResult;

// Uses the errno when there is one; otherwise the code is 0x100 plus the failure's kind, so kind 2
// is reported as 0x102.
StoreError protect_error(const char* op, const sys::ProtectFailure& failure, const std::filesystem::path& path) {
    const auto code = failure.os_error != 0 ? static_cast<std::uint32_t>(failure.os_error)
                                            : 0x100u + static_cast<std::uint32_t>(failure.kind);
    return {store::OsCallError{code, op, path}};
}

// Whether an unprotect failure says that the blob can never open for us (replace it), rather than that
// the key store cannot be used just now (stop the start and keep the file).
bool blob_is_not_ours(const sys::ProtectFailure& failure) {
    return failure.kind == sys::ProtectError::NotForThisUser || failure.kind == sys::ProtectError::NotABlob ||
           failure.kind == sys::ProtectError::KeyMissing;
}

}  // namespace

StoreResult<IdentityContext> current_identity_context() {
    auto scope = sys::current_protect_scope();
    // The path stays empty because no file is involved yet. On success only the scope is given, so
    // `random` keeps its default, the system's source.
    if (!scope) return std::unexpected(protect_error("protect scope", scope.error(), {}));
    return IdentityContext{std::move(*scope)};
}

// Writes nothing to disk: the caller has to store the blob before it relies on the key, or the key
// is lost with the process.
StoreResult<GeneratedIdentity> generate_identity_key(const std::filesystem::path& identity_path,
                                                     const IdentityContext& context) {
    GeneratedIdentity out;
    if (!context.random->fill(out.key.span())) {
        return std::unexpected(StoreError::io(
            "generate identity for",
            store::SystemError::of_kind(store::IoKind::Other, "the system's random source failed"), identity_path));
    }
    // The label must equal the one load_identity_key passes to unprotect_data, since it is bound
    // into the blob.
    auto blob = sys::protect_data(context.scope, out.key.span(), kIdentityDescription, kIdentityEntropyLabel, *context.random);
    if (!blob) return std::unexpected(protect_error("protect_data", blob.error(), identity_path));
    out.blob = std::move(*blob);
    return out;
}

// The order matters: the new key is made first, so a failure there touches no file, then the old
// file is copied, and only then is it overwritten.
StoreResult<IdentityKey> replace_identity_file(const std::filesystem::path& identity_path,
                                               const IdentityContext& context) {
    auto generated = generate_identity_key(identity_path, context);
    if (!generated) return std::unexpected(std::move(generated.error()));

    std::optional<std::filesystem::path> backup;
    for (const char* suffix : {".bak", ".bak1", ".bak2"}) {
        const auto candidate = store::sibling_path_with_suffix(identity_path, suffix);
        struct stat st {};
        // lstat does not follow links, so even a dangling symbolic link counts as a taken name.
        if (::lstat(candidate.c_str(), &st) == 0) continue;
        // Without its backup the old blob would be lost for good, so a failed copy ends the
        // replacement before the write.
        if (auto copied = store::copy_file_exclusive(identity_path, candidate); !copied)
            return std::unexpected(StoreError::io_errno("back up", copied.error(), identity_path));
        backup = candidate;
        break;
    }
    if (auto written = store::write_tmp_and_replace(identity_path, {reinterpret_cast<const char*>(generated->blob.data()),
                                                                    generated->blob.size()});
        !written) {
        // Removes only the copy made by this call; otherwise repeated failures would use up the
        // three backup names.
        if (backup) ::unlink(backup->c_str());
        return std::unexpected(std::move(written.error()));
    }
    return std::move(generated->key);
}

StoreResult<LoadedIdentity> load_identity_key(const std::filesystem::path& data_folder, const IdentityContext& context) {
    const auto path = data_folder / kIdentityFileName;
    store::FileRead read = store::read_store_file(path, kIdentityReadLimit);
    auto replaced = [&]() -> StoreResult<LoadedIdentity> {
        auto key = replace_identity_file(path, context);
        if (!key) return std::unexpected(std::move(key.error()));
        return LoadedIdentity{std::move(*key), IdentityOrigin::Replaced};
    };
    if (std::holds_alternative<store::NoFile>(read)) {
        auto generated = generate_identity_key(path, context);
        if (!generated) return std::unexpected(std::move(generated.error()));
        if (auto written = store::write_tmp_and_replace(
                path, {reinterpret_cast<const char*>(generated->blob.data()), generated->blob.size()});
            !written)
            return std::unexpected(std::move(written.error()));
        return LoadedIdentity{std::move(generated->key), IdentityOrigin::Created};
    }
    if (const auto* problem = std::get_if<store::LoadProblem>(&read)) {
        // An oversized file is replaced like a foreign blob, while an unreadable one may still
        // hold a good key and therefore ends in an error.
        if (std::holds_alternative<store::TooLarge>(*problem)) return replaced();
        const auto kind = std::get<store::Unreadable>(*problem).kind;
        return std::unexpected(StoreError::io("read", store::SystemError::of_kind(kind), path));
    }
    const std::string& blob = std::get<std::string>(read);
    auto opened = sys::unprotect_data(context.scope, {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()},
                                      kIdentityEntropyLabel);
    if (!opened) {
        if (blob_is_not_ours(opened.error())) return replaced();
        return std::unexpected(protect_error("unprotect_data", opened.error(), path));
    }
    // The copy below fills a fixed 32-byte key, so a longer result would run past its end and a
    // shorter one would leave part of the key unset.
    if (opened->size() != IdentityKey::size()) return replaced();  // the buffer wipes itself
    LoadedIdentity loaded;
    std::copy(opened->begin(), opened->end(), loaded.key.data());
    loaded.origin = IdentityOrigin::Loaded;
    return loaded;
}

// The same seed gives the same id each time. libsodium also produces the expanded secret key,
// which is not needed here and is held in a wiping buffer.
proto::PeerId identity_public_key(const IdentityKey& key) {
    proto::ensure_sodium();
    proto::PeerId id;
    proto::ZeroizingArray<crypto_sign_SECRETKEYBYTES> secret;
    crypto_sign_seed_keypair(id.bytes.data(), secret.data(), key.data());
    return id;
}

}  // namespace qm::portable
