/*
 * Fetches small documents and release files over HTTPS with libcurl, on a blocking pool while the
 * caller's coroutine waits. Both kinds of request go through get_following_redirects, which checks
 * each URL and runs one_hop for it; curl's callbacks there share a HopState and pass the body of a
 * 200 answer to a BodySink. LimitedBody keeps that body in memory, while DownloadBody hashes it
 * and writes it to disk. A coroutine that ends sets a stop flag, which the progress callback turns
 * into an aborted transfer. Clients come from make_update_client, which prepares curl, libsodium
 * and the root certificates first.
 */
#include "portable/update/https_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "portable/update/root_store.hpp"
#include "portable/update/sha256_stream.hpp"
#include "portable/update/url_rules.hpp"
#include "sys/log.hpp"

namespace qm::portable::update {

namespace {

using Clock = std::chrono::steady_clock;

// Covers the whole connection phase, including name lookup and the TLS handshake.
constexpr auto kConnectLimit = std::chrono::seconds(10);
// The longest silence between two reads, not a limit on the whole transfer: a slow download may
// run for longer as long as bytes keep coming.
constexpr auto kReadLimit = std::chrono::seconds(30);
// Bigger pieces than curl's default 16 KiB: fewer write calls and callbacks for a 40 MiB release.
constexpr long kReceiveBuffer = 256 * 1024;

const sys::Log& download_log() {
    static const sys::Log log("portable::update::download");
    return log;
}

// A FetchFailure either says that the body was too large or carries an UpdateError; this builds
// the second kind.
FetchFailure failure(UpdateError error) {
    return FetchFailure{false, error};
}
FetchFailure unreachable() {
    return failure(UpdateError::of(UpdateErrorKind::Unreachable));
}

// The static runs curl_global_init once per process, even when several threads arrive together,
// and a failed first attempt is remembered.
bool curl_ready() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

std::string pem_of_der(const std::vector<std::uint8_t>& der) {
    // The encoded length includes the terminating NUL, which the resize below cuts off: 3 DER
    // bytes need 5 characters here and leave 4.
    std::string base64(sodium_base64_encoded_len(der.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(base64.data(), base64.size(), der.data(), der.size(), sodium_base64_VARIANT_ORIGINAL);
    base64.resize(std::strlen(base64.c_str()));
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    // PEM lines hold at most 64 characters, so 100 characters of base64 become one line of 64 and
    // one of 36.
    for (std::size_t at = 0; at < base64.size(); at += 64) pem += base64.substr(at, 64) + "\n";
    pem += "-----END CERTIFICATE-----\n";
    return pem;
}

// What the body of a 200 answer is handed to, on the transfer's thread.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Before any body byte; `length` is the announced length or -1.
    virtual std::optional<FetchFailure> head(curl_off_t length) = 0;
    // Called once for each piece, in order. The bytes lie in curl's buffer and are valid only
    // during the call; a returned failure aborts the transfer and becomes its result.
    virtual std::optional<FetchFailure> chunk(std::span<const std::uint8_t> bytes) = 0;
};

// What the curl callbacks and one_hop share during a single request. Each hop needs a fresh one,
// or the status, location and read clock of the previous answer would leak into the next.
struct HopState {
    BodySink* sink{nullptr};
    const std::atomic<bool>* stop{nullptr};
    // Borrowed from one_hop, which owns the handle; on_header asks it for the status and the
    // announced length.
    CURL* easy{nullptr};
    // Set by the blank line that ends the final head, not by an interim 1xx one; status means
    // nothing before that.
    bool head_seen{false};
    long status{0};
    std::optional<std::string> location;
    // Kept apart from curl's result, because curl reports a refusal by the sink merely as a write
    // error.
    std::optional<FetchFailure> sink_failure;
    bool read_timed_out{false};
    curl_off_t last_received{0};
    // Starts when the hop is created, so waiting for the first header counts towards kReadLimit as
    // well.
    Clock::time_point last_read{Clock::now()};
};

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const char a = static_cast<char>(text[i] >= 'A' && text[i] <= 'Z' ? text[i] + 32 : text[i]);
        if (a != prefix[i]) return false;
    }
    return true;
}

// curl calls this once per complete header line, including the status line and the blank line that
// ends a head. Returning anything but the line's length aborts the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<HopState*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    hop.last_read = Clock::now();
    if (line.starts_with("HTTP/")) {
        // A new status line starts a new head, so a location seen in an interim answer must not
        // survive into the final one.
        hop.location.reset();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status < 200) return length;  // an interim answer: the real one follows
        hop.head_seen = true;
        hop.status = status;
        // The abort makes curl report an error, which one_hop recognises as intended by head_seen
        // together with a status other than 200.
        if (status != 200) return 0;  // no body is read for a redirect or a failure
        // Stays -1 when the server announces no length; the sinks then rely on counting the bytes
        // that arrive.
        curl_off_t announced = -1;
        curl_easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        if (auto refused = hop.sink->head(announced)) {
            hop.sink_failure = refused;
            return 0;
        }
        return length;
    }
    // The first location line of a head wins and later ones are ignored. The 9 below is the length
    // of "location:", so "Location: /v2\r\n" ends up as "/v2".
    if (starts_with_ignoring_case(line, "location:") && !hop.location) {
        auto value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        if (value.ends_with("\r\n")) {
            value.remove_suffix(2);
        } else if (value.ends_with("\n")) {
            value.remove_suffix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        hop.location = std::string(value);
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& hop = *static_cast<HopState*>(user);
    const std::size_t length = size * count;
    // A sink must have had its head call before any chunk, so bytes outside a 200 answer end the
    // transfer.
    if (!hop.head_seen || hop.status != 200) return 0;
    if (auto refused = hop.sink->chunk({reinterpret_cast<const std::uint8_t*>(data), length})) {
        hop.sink_failure = refused;
        return 0;
    }
    return length;
}

// curl calls this regularly, also while no data arrives, which is what lets a stalled transfer
// notice the stop flag and the read limit. A non-zero result aborts it.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto& hop = *static_cast<HopState*>(user);
    if (hop.stop && hop.stop->load()) return 1;
    const auto now = Clock::now();
    // A changed byte count restarts the silence clock, as each header line does in on_header. With
    // the last byte at second 5, the transfer is given up at the first call after second 35.
    if (received != hop.last_received) {
        hop.last_received = received;
        hop.last_read = now;
    } else if (now - hop.last_read > kReadLimit) {
        hop.read_timed_out = true;
        return 1;
    }
    return 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Must be owned by a shared_ptr: both coroutines call shared_from_this so that the job on the pool
// keeps the client, its roots and its file operations alive.
class CurlClient final : public UpdateClient, public std::enable_shared_from_this<CurlClient> {
  public:
    CurlClient(UpdaterConfig config, std::string roots, std::shared_ptr<rt::BlockingPool> blocking,
               std::shared_ptr<sys::FsOps> files)
        : config_(std::move(config)),
          roots_(std::move(roots)),
          blocking_(std::move(blocking)),
          files_(std::move(files)) {}

    asio::awaitable<FetchOutcome> fetch_limited(std::string url, std::size_t limit) override;
    asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_release(DownloadJob job) override;

    // The redirect-following GET, on the transfer's thread.
    std::expected<void, FetchFailure> get_following_redirects(const std::string& url, BodySink& sink,
                                                              const std::atomic<bool>& stop) const;

    std::shared_ptr<sys::FsOps> files() const { return files_; }
    const UpdaterConfig& config() const { return config_; }

  private:
    std::expected<void, FetchFailure> one_hop(const std::string& url, HopState& hop) const;

    UpdaterConfig config_;
    // PEM text that curl reads in place during a transfer, so it must stay unchanged after
    // construction.
    std::string roots_;
    std::shared_ptr<rt::BlockingPool> blocking_;
    std::shared_ptr<sys::FsOps> files_;
};

// Sends one GET on its own curl handle and leaves the answer in `hop`. Success means that a final
// head arrived, with any status; the caller must look at hop.status. For a 200 it also means that
// the sink took the whole body.
std::expected<void, FetchFailure> CurlClient::one_hop(const std::string& url, HopState& hop) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(unreachable());
    CURL* e = easy.get();
    hop.easy = e;
    // Asks for the body without compression, so that the announced length and the checksum refer
    // to the file's own bytes. curl does not copy its lists, so both must live until the transfer
    // is over.
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, "accept-encoding: identity"));
    std::unique_ptr<curl_slist, ListDeleter> connect_to;
    if (!config_.test_connect_to.empty()) {
        // The empty host and port before the value match any request, so the connection goes to
        // the configured address while the certificate is still checked against the URL's host.
        connect_to.reset(curl_slist_append(nullptr, ("::" + config_.test_connect_to).c_str()));
    }
    // With NOCOPY curl keeps only the pointer, so both roots_ and its bytes must outlast the
    // transfer.
    curl_blob roots{const_cast<char*>(roots_.data()), roots_.size(), CURL_BLOB_NOCOPY};
    bool set = true;
    const auto opt = [&](auto option, auto value) {
        // One refused option makes `set` false for good and skips the rest, so a request never
        // goes out with a setting such as peer verification left unapplied.
        set = set && curl_easy_setopt(e, option, value) == CURLE_OK;
    };
    opt(CURLOPT_URL, url.c_str());
    opt(CURLOPT_HTTPGET, 1L);
    opt(CURLOPT_PROTOCOLS_STR, "https");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are followed by get_following_redirects, which checks each target before
    // connecting to it; curl would skip those checks.
    opt(CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals for its timeouts, which would not work on pool threads.
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_PROXY, "");
    // The star matches any host, so proxy settings from the environment do not apply.
    opt(CURLOPT_NOPROXY, "*");
    opt(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    opt(CURLOPT_SSL_VERIFYPEER, 1L);
    opt(CURLOPT_SSL_VERIFYHOST, 2L);
    // Clears curl's default certificate file and folder, leaving the blob below as the source of
    // roots.
    opt(CURLOPT_CAINFO, static_cast<char*>(nullptr));
    opt(CURLOPT_CAPATH, static_cast<char*>(nullptr));
    opt(CURLOPT_CAINFO_BLOB, &roots);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kConnectLimit).count()));
    opt(CURLOPT_USERAGENT, kUpdaterUserAgent);
    opt(CURLOPT_HTTPHEADER, headers.get());
    if (connect_to) opt(CURLOPT_CONNECT_TO, connect_to.get());
    opt(CURLOPT_HEADERFUNCTION, on_header);
    opt(CURLOPT_HEADERDATA, &hop);
    opt(CURLOPT_WRITEFUNCTION, on_body);
    opt(CURLOPT_WRITEDATA, &hop);
    opt(CURLOPT_BUFFERSIZE, kReceiveBuffer);
    // Without this curl never calls on_progress, and neither the stop flag nor the read limit
    // would have any effect.
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, on_progress);
    opt(CURLOPT_XFERINFODATA, &hop);
    if (!set) return std::unexpected(unreachable());
    const CURLcode done = curl_easy_perform(e);
    // Must come before the test of `done`: a refusal by the sink also ends in a curl error, and
    // its precise cause would be lost as Unreachable.
    if (hop.sink_failure) return std::unexpected(*hop.sink_failure);
    if (hop.head_seen && hop.status != 200) return {};  // aborted on purpose after the head
    if (done != CURLE_OK) return std::unexpected(unreachable());
    if (!hop.head_seen) return std::unexpected(unreachable());
    return {};
}

// The sink sees at most one body, because one_hop hands over only that of a 200 answer and the
// loop ends there. The same sink can therefore serve the whole chain.
std::expected<void, FetchFailure> CurlClient::get_following_redirects(const std::string& start,
                                                                      BodySink& sink,
                                                                      const std::atomic<bool>& stop) const {
    // Text that is no absolute URL gives UnexpectedLocation, while a well-formed URL that the
    // rules refuse gives a redirect refusal, even though nothing has been redirected yet.
    if (!parses_as_absolute_url(start))
        return std::unexpected(failure(UpdateError::of(UpdateErrorKind::UnexpectedLocation)));
    if (auto refused = check_update_url(start, config_); !refused)
        return std::unexpected(failure(UpdateError::redirect_refused(refused.error())));
    std::string current = start;
    std::uint8_t hops = 0;
    for (;;) {
        HopState hop;
        hop.sink = &sink;
        hop.stop = &stop;
        if (auto sent = one_hop(current, hop); !sent) return sent;
        if (hop.status == 200) return {};
        const long s = hop.status;
        // Other 3xx answers, such as 304, count as a bad status like any 4xx or 5xx. The clamp
        // keeps the number within the 16 bits of the error.
        if (s != 301 && s != 302 && s != 303 && s != 307 && s != 308)
            return std::unexpected(
                failure(UpdateError::bad_status(static_cast<std::uint16_t>(std::clamp(s, 0L, 65535L)))));
        if (!hop.location)
            return std::unexpected(failure(UpdateError::redirect_refused(RedirectRefusal::BadLocation)));
        // The text is checked on both sides of the hop limit to fix which error wins: a malformed
        // location comes before TooManyRedirects, but a traversal is reported only while hops
        // remain.
        if (auto text = check_location_text(*hop.location);
            !text && text.error() != RedirectRefusal::Traversal)
            return std::unexpected(failure(UpdateError::redirect_refused(text.error())));
        // `hops` counts the redirects already followed. The fifth arrives with hops at 4 and is
        // followed; the sixth finds 5 and is refused.
        if (hops > 4) return std::unexpected(failure(UpdateError::of(UpdateErrorKind::TooManyRedirects)));
        if (auto text = check_location_text(*hop.location); !text)
            return std::unexpected(failure(UpdateError::redirect_refused(text.error())));
        // A relative location is resolved against the URL that sent it, not against the first one,
        // and the result must pass the same check as the start URL.
        auto resolved = resolve_location(current, *hop.location);
        if (!resolved) return std::unexpected(failure(UpdateError::redirect_refused(resolved.error())));
        if (auto refused = check_update_url(*resolved, config_); !refused)
            return std::unexpected(failure(UpdateError::redirect_refused(refused.error())));
        hops = static_cast<std::uint8_t>(hops == 255 ? 255 : hops + 1);
        download_log().debug("update: redirect followed", sys::field("hop", static_cast<unsigned>(hops)));
        current = std::move(*resolved);
    }
}

// Sets the stop flag when the awaiting task goes, however it goes.
struct StopOnExit {
    // Shared with the job on the pool, which may still be running after the coroutine's frame is
    // gone.
    std::shared_ptr<std::atomic<bool>> stop;
    ~StopOnExit() { stop->store(true); }
};

class LimitedBody final : public BodySink {
  public:
    explicit LimitedBody(std::size_t limit) : limit_(limit) {}
    std::optional<FetchFailure> head(curl_off_t length) override {
        // An announced length over the limit is refused before any byte is stored; without one,
        // chunk enforces the limit.
        if (length >= 0 && static_cast<std::uint64_t>(length) > limit_) return FetchFailure{true, {}};
        return std::nullopt;
    }
    std::optional<FetchFailure> chunk(std::span<const std::uint8_t> bytes) override {
        // The subtraction cannot wrap, since body never grows past limit_. With a limit of 10 and
        // 8 bytes held, a piece of 3 is refused and nothing of it is kept.
        if (bytes.size() > limit_ - body.size()) return FetchFailure{true, {}};
        body.insert(body.end(), bytes.begin(), bytes.end());
        return std::nullopt;
    }
    std::vector<std::uint8_t> body;

  private:
    std::size_t limit_;
};

asio::awaitable<FetchOutcome> CurlClient::fetch_limited(std::string url, std::size_t limit) {
    auto self = shared_from_this();
    // Lives in the coroutine's frame, so abandoning the wait also sets the flag, and the transfer
    // stops at its next progress call.
    StopOnExit guard{std::make_shared<std::atomic<bool>>(false)};
    auto job =
        blocking_->spawn_blocking([self, url = std::move(url), limit, stop = guard.stop]() -> FetchOutcome {
            LimitedBody body(limit);
            if (auto got = self->get_following_redirects(url, body, *stop); !got)
                return std::unexpected(got.error());
            return std::move(body.body);
        });
    auto outcome = co_await job.result();
    // The outer result concerns the pool job itself; the fetch's own failure is inside the
    // outcome.
    if (!outcome) co_return std::unexpected(unreachable());
    co_return std::move(*outcome);
}

// The partial download: deleted through its handle unless disarmed.
class PartialDownload {
  public:
    PartialDownload(std::shared_ptr<sys::FsOps> files, std::filesystem::path path, sys::UniqueFd fd)
        : files_(std::move(files)), path_(std::move(path)), fd_(std::move(fd)) {}
    ~PartialDownload() {
        if (!armed_) return;
        // fd_ is still open here, because members are destroyed only after this body has run.
        if (auto deleted = files_->delete_opened(path_, fd_.get()); !deleted) {
            download_log().warn("update: partial download not deleted",
                                sys::field("kind", io_category_name(io_category_for(deleted.error()))));
        }
    }
    int fd() const { return fd_.get(); }
    // Called once the file is complete and flushed; closes the handle and leaves the file in
    // place.
    void disarm() {
        armed_ = false;
        fd_.reset();
    }

  private:
    std::shared_ptr<sys::FsOps> files_;
    std::filesystem::path path_;
    sys::UniqueFd fd_;
    bool armed_{true};
};

// Hashes and writes each piece as it arrives, so the file need not be read again for its checksum.
// It only borrows the job, the file operations and the descriptor, which must all outlive it.
class DownloadBody final : public BodySink {
  public:
    DownloadBody(const DownloadJob& job, sys::FsOps& files, int fd) : job_(job), files_(files), fd_(fd) {}
    std::optional<FetchFailure> head(curl_off_t length) override {
        if (cancelled()) return failure(UpdateError::of(UpdateErrorKind::Cancelled));
        if (length >= 0 && static_cast<std::uint64_t>(length) != job_.expected_size)
            return failure(UpdateError::of(UpdateErrorKind::WrongSize));
        report(0);
        return std::nullopt;
    }
    std::optional<FetchFailure> chunk(std::span<const std::uint8_t> bytes) override {
        if (cancelled()) return failure(UpdateError::of(UpdateErrorKind::Cancelled));
        received_ += bytes.size();
        // Checked before hashing and writing, so the file never grows past expected_size even when
        // no length was announced.
        if (received_ > job_.expected_size) return failure(UpdateError::of(UpdateErrorKind::WrongSize));
        hash_.update(bytes);
        bool wrote_zero = false;
        if (auto wrote = files_.write_all(fd_, bytes, &wrote_zero); !wrote) {
            return failure(wrote_zero ? UpdateError::io_error(IoCategory::WriteZero)
                                      : io_update_error_or_disk_full(wrote.error()));
        }
        report(received_);
        return std::nullopt;
    }
    // Call it once, after the transfer has succeeded. chunk has already refused a surplus, so a
    // size mismatch here means the body was too short.
    std::expected<Sha256, UpdateError> finish() {
        if (cancelled()) return std::unexpected(UpdateError::of(UpdateErrorKind::Cancelled));
        if (received_ != job_.expected_size)
            return std::unexpected(UpdateError::of(UpdateErrorKind::WrongSize));
        const auto digest = hash_.finish();
        if (digest != job_.expected_sha256)
            return std::unexpected(UpdateError::of(UpdateErrorKind::ChecksumMismatch));
        return digest;
    }

  private:
    // Separate from the stop flag: this one belongs to the job and is read at the head, at each
    // piece and at the end.
    bool cancelled() const { return job_.cancel && job_.cancel->load(); }
    // Runs on the pool's thread, so the callback must be fit to be called from there.
    void report(std::uint64_t count) {
        if (job_.progress) job_.progress(count);
    }
    const DownloadJob& job_;
    sys::FsOps& files_;
    int fd_;
    std::uint64_t received_{0};
    Sha256Stream hash_;
};

// A failure is only logged, so the caller still gets the error that ended the download.
void empty_after_failure(sys::FsOps& files, const std::filesystem::path& folder) {
    if (auto emptied = files.empty_folder(folder); !emptied) {
        download_log().warn("update: download folder not emptied (swept at next start)",
                            sys::field("kind", io_category_name(io_category_for(emptied.error()))));
    }
}

// Prepares an empty folder, downloads into a new file there and returns it only after size,
// checksum and flush have succeeded. Blocks throughout, so it belongs on the pool.
std::expected<DownloadedRelease, UpdateError> run_download(const CurlClient& client, const DownloadJob& job,
                                                           const std::atomic<bool>& stop) {
    auto& files = *client.files();
    const auto& folder = job.update_folder;
    if (auto facts = files.stat_nofollow(folder); !facts) {
        if (facts.error() != ENOENT) return std::unexpected(io_update_error(facts.error()));
        // Mode 0700 keeps other users out of the folder, as 0600 does for the file below.
        if (auto made = files.make_folder(folder, 0700); !made)
            return std::unexpected(io_update_error(made.error()));
    } else if (facts->is_link() || !facts->is_folder()) {
        // A link is refused rather than followed, since emptying the folder would otherwise delete
        // files wherever the link points.
        return std::unexpected(UpdateError::io_error(IoCategory::InvalidInput));
    } else if (auto emptied = files.empty_folder(folder); !emptied) {
        return std::unexpected(io_update_error(emptied.error()));
    }

    const auto target = folder / download_file_name(client.config().asset_name);
    // The lambda gives all failures one exit: by the time it returns, `partial` has deleted its
    // file and closed it, and only then is the folder emptied.
    auto result = [&]() -> std::expected<DownloadedRelease, UpdateError> {
        auto free = files.free_space(folder);
        if (!free) return std::unexpected(io_update_error(free.error()));
        // Free space equal to the expected size is enough; the disk can still fill up later, which
        // the write and the flush report.
        if (*free < job.expected_size) return std::unexpected(UpdateError::of(UpdateErrorKind::DiskFull));
        auto created = files.create_new(target, 0600);
        if (!created) return std::unexpected(io_update_error_or_disk_full(created.error()));
        PartialDownload partial(client.files(), target, std::move(*created));
        DownloadBody body(job, files, partial.fd());
        if (auto got = client.get_following_redirects(job.url, body, stop); !got) {
            return std::unexpected(got.error().too_large ? UpdateError::of(UpdateErrorKind::WrongSize)
                                                         : got.error().error);
        }
        auto digest = body.finish();
        if (!digest) return std::unexpected(digest.error());
        // The flush comes before disarm, so a file whose bytes could not be committed is still
        // deleted.
        if (auto flushed = files.flush(partial.fd()); !flushed)
            return std::unexpected(io_update_error_or_disk_full(flushed.error()));
        partial.disarm();
        return DownloadedRelease{target, *digest, job.expected_size};
    }();
    if (!result) empty_after_failure(files, folder);
    return result;
}

asio::awaitable<std::expected<DownloadedRelease, UpdateError>> CurlClient::download_release(DownloadJob job) {
    auto self = shared_from_this();
    StopOnExit guard{std::make_shared<std::atomic<bool>>(false)};
    // The job moves into the closure, which outlives run_download; DownloadBody can therefore hold
    // a reference to it.
    auto task = blocking_->spawn_blocking(
        [self, job = std::move(job), stop = guard.stop]() { return run_download(*self, job, *stop); });
    auto outcome = co_await task.result();
    if (!outcome) co_return std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    co_return std::move(*outcome);
}

}  // namespace

// Fails with Unreachable when a library does not start or when the pool or the file operations are
// null, so the client's methods need not test for that.
std::expected<std::unique_ptr<UpdateClient>, UpdateError> make_update_client(
    const UpdaterConfig& config, std::shared_ptr<rt::BlockingPool> blocking,
    std::shared_ptr<sys::FsOps> files) {
    if (!curl_ready() || !blocking || !files || sodium_init() < 0)
        return std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
    std::string roots(built_in_root_store());
    // The added certificate's BEGIN marker must start on a line of its own.
    if (!roots.ends_with('\n')) roots += '\n';
    if (config.extra_root_der) {
        // An extra root that is configured but empty is an error and is not silently ignored.
        if (config.extra_root_der->empty())
            return std::unexpected(UpdateError::of(UpdateErrorKind::Unreachable));
        roots += pem_of_der(*config.extra_root_der);
    }
    // A shared owner, so that a transfer still running on the pool keeps the client alive.
    std::shared_ptr<CurlClient> client =
        std::make_shared<CurlClient>(config, std::move(roots), std::move(blocking), std::move(files));
    // Lets the caller hold a unique_ptr while the client itself is shared. Destroying the holder
    // drops only its own share, so a running transfer keeps the client until it ends.
    struct Holder final : UpdateClient {
        std::shared_ptr<CurlClient> inner;
        asio::awaitable<FetchOutcome> fetch_limited(std::string url, std::size_t limit) override {
            co_return co_await inner->fetch_limited(std::move(url), limit);
        }
        asio::awaitable<std::expected<DownloadedRelease, UpdateError>> download_release(
            DownloadJob job) override {
            co_return co_await inner->download_release(std::move(job));
        }
    };
    auto holder = std::make_unique<Holder>();
    holder->inner = std::move(client);
    return holder;
}

}  // namespace qm::portable::update
