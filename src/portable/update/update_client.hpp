#pragma once
// What the check and the install ask of the updater's HTTPS client: a bounded fetch of a small file and the
// streamed download of a release. The real client is `make_update_client` (https_client.hpp); tests of the
// check and the install may put their own behind the same interface.
//
// Guarantees every implementation keeps:
// - `fetch_limited` gives the whole body of a 200 answer, at most `limit` bytes (exactly `limit` is
//   accepted), or TooLarge (announced or received beyond the limit), or the transfer's UpdateError.
// - `download_release` writes the release into the update folder as it arrives and gives its path, SHA-256
//   and size; on any failure no partial file is left there (but when deleting fails).
// - Dropping either operation (its task aborted, a deadline) ends the transfer and cleans up as a failure.

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "portable/update/manifest.hpp"
#include "portable/update/update_error.hpp"

namespace qm::portable::update {

struct FetchFailure {
    bool too_large{false};  // no error kind of its own: the caller decides what it means
    UpdateError error;      // when not too large
    friend bool operator==(const FetchFailure&, const FetchFailure&) = default;
};
using FetchOutcome = std::expected<std::vector<std::uint8_t>, FetchFailure>;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct DownloadJob {
    std::string url;
    std::uint32_t expected_size{0};
    Sha256 expected_sha256{};
    std::filesystem::path update_folder;
    CancelFlag cancel;
    // Called with the received count after each chunk (and with 0 before the first); may be empty.
    std::function<void(std::uint64_t)> progress;
};

struct DownloadedRelease {
    std::filesystem::path path;
    Sha256 sha256{};
    std::uint32_t size{0};
};

class UpdateClient {
  public:
    virtual ~UpdateClient() = default;
    virtual asio::awaitable<FetchOutcome> fetch_limited(std::string url, std::size_t limit) = 0;
    virtual asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_release(
        DownloadJob job) = 0;
};

// Builds a client for one check or one install. Errors: Unreachable.
using UpdateClientFactory = std::function<std::expected<std::unique_ptr<UpdateClient>, UpdateError>()>;

// The download's file name inside the update folder: the release asset's name and ".download".
inline std::string download_file_name(const std::string& asset_name) {
    return asset_name + ".download";
}

}  // namespace qm::portable::update
