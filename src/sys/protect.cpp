/*
 * Seals small byte strings with an authenticated cipher under a per-user master key, and opens
 * them again. Both directions open the key folder, check it, and reach the key file through that
 * folder's descriptor; only sealing may create the folder or the key. The scope, the caller's
 * entropy and the description are fed to the cipher as associated data, so opening needs the same
 * values as sealing. The blob carries only the description and the nonce in clear; the caller must
 * supply the rest again.
 */
#include "sys/protect.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "proto/sodium_init.hpp"
#include "sys/unique_fd.hpp"

namespace qm::sys {

namespace {

// Its length of 4 is built into the fixed offsets 4, 5 and 6 that unprotect_data reads.
constexpr std::string_view kMagic = "QMP1";
// Views a string literal, so data() ends in a null byte, as openat and linkat need.
constexpr std::string_view kKeyName = "master.key";
constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Key = proto::ZeroizingArray<kKeySize>;

using Fd = UniqueFd;

std::unexpected<ProtectFailure> failure(ProtectError kind, int os_error = 0) {
    return std::unexpected(ProtectFailure{kind, os_error});
}

// Owned by us, and nothing for group or others.
bool is_private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Returns a raw descriptor that the caller must own and close. Ownership and mode are checked on
// the open descriptor and not on the path, so the folder checked is the folder used.
std::expected<int, ProtectFailure> open_key_folder(const std::filesystem::path& folder, bool create) {
    if (create) {
        std::error_code ignored;
        // A failure here can be ignored because the mkdir below then fails too and reports its
        // errno.
        if (!folder.parent_path().empty()) std::filesystem::create_directories(folder.parent_path(), ignored);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failure(ProtectError::KeyStoreUnusable, errno);
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        // O_DIRECTORY answers ENOTDIR for a link as well: only a name that does not exist is a missing key.
        struct stat st {};
        // A missing folder means no key was made, which only the opening side reports as
        // KeyMissing. ENOTDIR has two causes that lstat tells apart: if it finds the name, a link
        // or a plain file sits there and the store is unusable; if it fails, the name cannot be
        // reached, for instance because a parent is a file.
        if (!create && error == ENOENT) return failure(ProtectError::KeyMissing, error);
        if (!create && error == ENOTDIR && ::lstat(folder.c_str(), &st) != 0) return failure(ProtectError::KeyMissing, error);
        return failure(ProtectError::KeyStoreUnusable, error);
    }
    struct stat st {};
    // Mode 0700 masked with 077 gives 0 and passes; 0750 gives 050 and is refused. A folder that
    // already existed goes through the same test as a new one.
    if (::fstat(fd, &st) != 0 || !is_private(st)) {
        ::close(fd);
        return failure(ProtectError::KeyStoreUnusable, EPERM);
    }
    return fd;
}

// Reads the key at `folder_fd`; KeyMissing when there is none.
std::expected<Key, ProtectFailure> read_key(int folder_fd) {
    // O_NONBLOCK keeps the open from hanging if the name is a FIFO; the regular-file test below
    // then refuses it.
    Fd fd(::openat(folder_fd, kKeyName.data(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return failure(ProtectError::KeyMissing, errno);
        return failure(ProtectError::KeyStoreUnusable, errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return failure(ProtectError::KeyStoreUnusable, errno);
    if (!S_ISREG(st.st_mode) || !is_private(st) || st.st_size != static_cast<off_t>(kKeySize))
        return failure(ProtectError::KeyStoreUnusable, EPERM);
    Key key;
    std::size_t got = 0;
    while (got < kKeySize) {
        const ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes means the file shrank after its size was checked. It has no errno, so EIO
        // stands in.
        if (n <= 0) return failure(ProtectError::KeyStoreUnusable, n < 0 ? errno : EIO);
        got += static_cast<std::size_t>(n);
    }
    return key;
}

// Makes a new key and puts it in place without ever replacing one that another process made meanwhile.
std::expected<Key, ProtectFailure> create_key(int folder_fd, proto::RandomSource& random) {
    Key key;
    if (!random.fill(key.span())) return failure(ProtectError::RandomUnavailable);
    // A random suffix keeps processes that create a key at the same time off each other's
    // temporary file. Each byte becomes a letter: 200 % 26 is 18, which gives 's'.
    std::array<std::uint8_t, 8> suffix{};
    if (!random.fill(suffix)) return failure(ProtectError::RandomUnavailable);
    std::string tmp = std::string(kKeyName) + ".new-";
    for (const auto b : suffix) tmp += static_cast<char>('a' + (b % 26));
    {
        // O_EXCL refuses a name that exists already, and mode 0600 is what read_key's privacy test
        // accepts later.
        Fd fd(::openat(folder_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return failure(ProtectError::KeyStoreUnusable, errno);
        // The bytes are synced before the file gets its final name, so a crash should not leave
        // master.key with partial content.
        if (::write(fd.get(), key.data(), kKeySize) != static_cast<ssize_t>(kKeySize) || ::fsync(fd.get()) != 0) {
            const int error = errno;
            ::unlinkat(folder_fd, tmp.c_str(), 0);
            return failure(ProtectError::KeyStoreUnusable, error);
        }
    }
    // A link fails with EEXIST when the name is taken, whereas a rename would replace the other
    // process's key and make every blob sealed under it impossible to open.
    const int linked = ::linkat(folder_fd, tmp.c_str(), folder_fd, kKeyName.data(), 0);
    const int link_error = errno;
    ::unlinkat(folder_fd, tmp.c_str(), 0);
    if (linked != 0) {
        // The process that lost the race drops its own key and uses the winner's, so both seal
        // under the same one.
        if (link_error == EEXIST) return read_key(folder_fd);
        return failure(ProtectError::KeyStoreUnusable, link_error);
    }
    ::fsync(folder_fd);
    return key;
}

// Builds the bytes that are authenticated but not encrypted. Each part follows its two-byte
// length; without the lengths, description "ab" with entropy "c" would give the same bytes as "a"
// with "bc". The order and form of the parts belong to the blob format: changing either stops
// existing blobs from opening.
std::vector<std::uint8_t> associated_data(const ProtectScope& scope, std::string_view description,
                                          std::span<const std::uint8_t> entropy) {
    std::vector<std::uint8_t> ad;
    auto put = [&](std::string_view part) {
        ad.push_back(static_cast<std::uint8_t>(part.size() >> 8));
        ad.push_back(static_cast<std::uint8_t>(part.size()));
        ad.insert(ad.end(), part.begin(), part.end());
    };
    put(kMagic);
    put(description);
    put({reinterpret_cast<const char*>(entropy.data()), entropy.size()});
    put(std::to_string(scope.uid));
    put(scope.machine_id);
    return ad;
}

// Takes the first line without trailing spaces or carriage returns. A file that cannot be read
// gives an empty string, which the caller takes as the sign to try the next path.
std::string read_machine_id(const char* path) {
    std::ifstream in(path);
    std::string id;
    std::getline(in, id);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\r')) id.pop_back();
    return id;
}

}  // namespace

const char* protect_error_text(ProtectError error) noexcept {
    switch (error) {
        case ProtectError::KeyStoreUnusable: return "the per-user key store cannot be used";
        case ProtectError::KeyMissing: return "there is no per-user key";
        case ProtectError::RandomUnavailable: return "the random source failed";
        case ProtectError::NotForThisUser: return "the data was not protected for this user on this machine";
        case ProtectError::NotABlob: return "the data is not a protected blob";
        case ProtectError::MachineIdUnavailable: return "the machine id is not available";
    }
    // Reached only by a value outside the enumeration, such as one cast from an integer.
    return "protection failed";
}

std::expected<ProtectScope, ProtectFailure> current_protect_scope() {
    ProtectScope scope;
    const char* data_home = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    // Only an absolute path counts. A relative or empty XDG_DATA_HOME falls through to HOME, so
    // the key folder does not depend on the working directory.
    if (data_home && data_home[0] == '/') {
        scope.key_folder = std::filesystem::path(data_home) / "quillmere-protect";
    } else if (home && home[0] == '/') {
        scope.key_folder = std::filesystem::path(home) / ".local" / "share" / "quillmere-protect";
    } else {
        return failure(ProtectError::KeyStoreUnusable, ENOENT);
    }
    scope.uid = ::geteuid();
    scope.machine_id = read_machine_id("/etc/machine-id");
    if (scope.machine_id.empty()) scope.machine_id = read_machine_id("/var/lib/dbus/machine-id");
    if (scope.machine_id.empty()) return failure(ProtectError::MachineIdUnavailable);
    return scope;
}

std::expected<std::vector<std::uint8_t>, ProtectFailure> protect_data(const ProtectScope& scope,
                                                                     std::span<const std::uint8_t> data,
                                                                     std::string_view description,
                                                                     std::span<const std::uint8_t> entropy,
                                                                     proto::RandomSource& random) {
    proto::ensure_sodium();
    // The length field has two bytes, so 65535 is the longest description it can hold.
    if (description.size() > 0xFFFF) return failure(ProtectError::NotABlob, EINVAL);
    auto folder = open_key_folder(scope.key_folder, true);
    if (!folder) return std::unexpected(folder.error());
    Fd folder_fd(*folder);
    auto key = read_key(folder_fd.get());
    // Only a missing key leads to a new one. A key file that is unreadable, of the wrong size or
    // open to others is reported and left alone, since a new key could not open the older blobs.
    if (!key && key.error().kind == ProtectError::KeyMissing) key = create_key(folder_fd.get(), random);
    if (!key) return std::unexpected(key.error());

    // Fresh for each call, because two messages under the same key and nonce would break the
    // cipher's secrecy.
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (!random.fill(nonce)) return failure(ProtectError::RandomUnavailable);
    std::vector<std::uint8_t> blob(kMagic.begin(), kMagic.end());
    blob.push_back(static_cast<std::uint8_t>(description.size() >> 8));
    blob.push_back(static_cast<std::uint8_t>(description.size()));
    blob.insert(blob.end(), description.begin(), description.end());
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    // With a 5-byte description the header is 4 + 2 + 5 + 24 = 35 bytes; 10 bytes of data then
    // make a blob of 35 + 10 + 16 = 61.
    const std::size_t header = blob.size();
    blob.resize(header + data.size() + kTagSize);
    const auto ad = associated_data(scope, description, entropy);
    unsigned long long written = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + header, &written, data.data(), data.size(), ad.data(),
                                               ad.size(), nullptr, nonce.data(), key->data());
    blob.resize(header + written);
    return blob;
}

std::expected<proto::ZeroizingBytes, ProtectFailure> unprotect_data(const ProtectScope& scope,
                                                                    std::span<const std::uint8_t> blob,
                                                                    std::span<const std::uint8_t> entropy) {
    proto::ensure_sodium();
    // The size test comes first, so that the magic and both length bytes can be read.
    if (blob.size() < kMagic.size() + 2 || !std::equal(kMagic.begin(), kMagic.end(), blob.begin()))
        return failure(ProtectError::NotABlob);
    // Big-endian: bytes 1 and 2 give 256 + 2 = 258.
    const std::size_t description_size = std::size_t{blob[4]} << 8 | blob[5];
    const std::size_t header = kMagic.size() + 2 + description_size + kNonceSize;
    // Must hold before the description is viewed and before the plaintext size is computed below,
    // where an unsigned subtraction would otherwise wrap to a huge number.
    if (blob.size() < header + kTagSize) return failure(ProtectError::NotABlob);
    const std::string_view description(reinterpret_cast<const char*>(blob.data() + 6), description_size);

    // Nothing is created here, as a new key could not open an existing blob.
    auto folder = open_key_folder(scope.key_folder, false);
    if (!folder) return std::unexpected(folder.error());
    Fd folder_fd(*folder);
    auto key = read_key(folder_fd.get());
    if (!key) return std::unexpected(key.error());

    // The description comes from the blob itself and is not yet verified at this point; a changed
    // one alters these bytes and makes the decryption fail.
    const auto ad = associated_data(scope, description, entropy);
    proto::ZeroizingBytes data(blob.size() - header - kTagSize);
    unsigned long long got = 0;
    // The nonce is the last part of the header, hence header - kNonceSize: 35 - 24 = 11 for a
    // 5-byte description.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(data.data(), &got, nullptr, blob.data() + header,
                                                   blob.size() - header, ad.data(), ad.size(),
                                                   blob.data() + header - kNonceSize, key->data()) != 0) {
        // The cipher gives one answer for another key, uid, machine id or entropy and for altered
        // bytes, so these cases cannot be told apart here.
        return failure(ProtectError::NotForThisUser);
    }
    data.resize(got);
    return data;
}

}  // namespace qm::sys
